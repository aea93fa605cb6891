// DNS-01 through the Cloudflare API v4: the API base and response envelope (shared with the
// readiness probe), the cut that keeps a peer's body short in error texts, and
// `CloudflareDns`, the challenge provider that creates "_acme-challenge.<domain>" TXT
// records in the configured zone and deletes them again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme.hpp"
#include "config.hpp"
#include "runtime.hpp"

namespace quillon {

// Resource paths ("/zones/...") are appended to it as they are.
inline constexpr std::string_view CLOUDFLARE_API_BASE = "https://api.cloudflare.com/client/v4";

// One entry of an envelope's `errors`.
struct ApiError {
  int64_t code = 0;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

// The result of a record creation.
struct RecordResult {
  std::string id;
  bool operator==(const RecordResult&) const = default;
};

// A result of any JSON value that nobody reads (a deletion's).
struct AnyResult {
  bool operator==(const AnyResult&) const = default;
};

// The body of every API v4 response. Members other than these are ignored.
template <class Result>
struct ApiEnvelope {
  bool success = false;
  std::vector<ApiError> errors;  // absent: empty
  std::optional<Result> result;  // absent or null: none

  // Throws json::ReadError (syntax or shape) with the reader's description.
  static ApiEnvelope parse(std::string_view text);
};

extern template struct ApiEnvelope<RecordResult>;
extern template struct ApiEnvelope<AnyResult>;

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_text(int status);

// What tests change; the defaults are the production values.
struct CloudflareOptions {
  std::string api_base{CLOUDFLARE_API_BASE};
  // Fixed; no DNS query checks the record.
  std::chrono::milliseconds propagation_wait{std::chrono::seconds(45)};
  // Each request as a whole, reading the body included.
  std::chrono::milliseconds request_limit{std::chrono::seconds(15)};
};

// One per renewal. Records it created and never cleaned up stay in the zone.
class CloudflareDns : public acme::ChallengeProvider {
 public:
  explicit CloudflareDns(CloudflareConfig cloudflare, CloudflareOptions options = {});

  std::string challenge_type() const override { return "dns-01"; }
  // Creates the TXT record, remembers its id under `token`, then waits the propagation time.
  Task<void> present(std::string domain, std::string token, std::string value) override;
  // Deletes the record remembered for `token` (forgotten whatever the outcome); a token with
  // no record is a success without a request. `domain` is not used.
  Task<void> cleanup(std::string domain, std::string token) override;

  // "_acme-challenge." and the domain without its trailing dots.
  static std::string record_name(std::string_view domain);
  // The compact creation body: type, name, content, ttl 60, in that order.
  static std::string creation_body(std::string_view name, std::string_view content);
  // `text` as one URL path segment: everything but RFC 3986's unreserved characters
  // percent-encoded.
  static std::string path_segment(std::string_view text);

 private:
  CloudflareConfig cloudflare_;
  CloudflareOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::string> record_ids_;
};

}  // namespace quillon
