// A fake Cloudflare API v4 for tests: HTTPS on 127.0.0.1 (a port the system picks) with a
// certificate from the tests' CA (TestCa) for 127.0.0.1, localhost and api.cloudflare.com.
// It creates TXT records (POST /client/v4/zones/{zone}/dns_records), deletes them (DELETE
// .../dns_records/{id}, the id percent-decoded), and answers the token check (GET
// /client/v4/user/tokens/verify) and the zone read (GET /client/v4/zones/{zone}) as the
// real API does, in its envelope. It records every request it reads, and the answer to
// any request can be scripted instead (`CfAnswer`). Every answer closes its connection.
//
// Modes, which combine:
// - bridge: each TXT record created or deleted is set or cleared in pebble-challtestsrv, so
//   pebble's DNS-01 validation finds it;
// - proxy: a second, plain port answers CONNECT for api.cloudflare.com:443 and serves the
//   same API over TLS inside the tunnel, so a client using the production API base
//   reaches the fake through HTTPS_PROXY=proxy_url().
//
// It runs on threads of its own (one per connection), so a slow or silent answer holds
// nothing else up.
//
//   FakeCloudflare fake({.zone_id = "z1", .token = "tok"});
//   fake.script("POST", CfAnswer::reply(200, R"({"success":false})"));
//   CloudflareDns dns({"tok", "z1"}, {.api_base = fake.api_base(), .propagation_wait = 0s});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::test {

// How the fake answers one request instead of its normal answer.
struct CfAnswer {
  enum class Kind {
    Reply,        // `status` and `body` (Content-Type application/json)
    Silence,      // no answer at all; the connection stays open until the client leaves
    HeadersOnly,  // the status line and headers announcing `body`, then nothing more
    Close,        // the connection is closed without an answer
  };
  Kind kind = Kind::Reply;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};                        // waited before the answer (or the fault)
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides the usual ones

  static CfAnswer reply(int status, std::string body);
  static CfAnswer silence();
  static CfAnswer headers_only(int status, std::string body);
  static CfAnswer close();
  CfAnswer after(std::chrono::milliseconds d) const;
  CfAnswer with_header(std::string name, std::string value) const;
};

struct CfRequest {
  std::string method;
  std::string target;  // as sent, percent-encoding kept
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool through_proxy = false;  // came through a CONNECT tunnel
  // The last header of that name, compared without regard to letter case.
  std::optional<std::string> header(const std::string& name) const;
};

struct CfRecord {
  std::string id;
  std::string name;
  std::string content;
};

class FakeCloudflare {
 public:
  struct Options {
    std::string zone_id = "zone-1";
    // The token requests must carry as "Bearer <token>"; empty accepts any.
    std::string token = {};
    // challtestsrv's management base ("http://127.0.0.1:PORT"); empty: no bridge.
    std::string bridge_url = {};
    bool proxy = false;
    // The CA that signs the fake's certificate: a directory with ca.pem and ca.key; empty:
    // TestCa::instance().
    std::filesystem::path ca_dir = {};
    uint16_t port = 0;
    uint16_t proxy_port = 0;
  };

  FakeCloudflare() : FakeCloudflare(Options{}) {}
  explicit FakeCloudflare(Options options);
  ~FakeCloudflare();
  FakeCloudflare(const FakeCloudflare&) = delete;
  FakeCloudflare& operator=(const FakeCloudflare&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:PORT/client/v4"
  std::string api_base() const;
  // 0 unless the proxy mode is on.
  uint16_t proxy_port() const;
  // "http://127.0.0.1:PORT"
  std::string proxy_url() const;
  // The file trusting the fake's certificate.
  std::filesystem::path ca_file() const;

  // The next `times` requests of `method` (every one for times -1) whose target starts with
  // `target_prefix` get `answer` instead of the normal one; scripts are used in the order given.
  void script(const std::string& method, CfAnswer answer, int times = 1,
              const std::string& target_prefix = "");
  // Every request read so far, in order of arrival.
  std::vector<CfRequest> requests() const;
  // Waits until at least `n` requests were read; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // The TXT records the fake holds now, in order of creation.
  std::vector<CfRecord> records() const;
  // The next record created gets this id instead of a generated one.
  void next_record_id(std::string id);
  // Appends each request as one JSON line to `path` from now on.
  void log_to_file(const std::filesystem::path& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::test
