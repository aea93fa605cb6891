// A real ACME CA for tests: Debian's pebble and pebble-challtestsrv on loopback, on free
// ports, with pebble's HTTPS front signed by the tests' CA (TestCa), a small static server
// answering HTTP-01 validation requests from a challenge directory, and challtestsrv's DNS
// answering DNS-01 validation from the TXT records set through it.
//
// Constructing it clears the proxy variables of the test process and points SSL_CERT_FILE
// at the tests' CA, so the program's HTTP client trusts pebble (and the other test peers
// that CA signs) and nothing else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quillon::test {

class Pebble {
 public:
  struct Options {
    int nonce_reject_percent = 0;
  };
  Pebble() : Pebble(Options{}) {}
  explicit Pebble(Options options);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string directory_url() const;
  // The directory whose files the validation server answers with.
  const std::filesystem::path& challenge_dir() const { return challenge_dir_; }
  // The port of the validation server; it also answers proxy-form requests, so a program
  // whose HTTP_PROXY names it reaches the challenge files under any host name.
  int http01_port() const;
  // The PEM of pebble's issuing root (management API /roots/0).
  std::string root_pem() const;
  // Makes `host` resolve (for pebble's validation) to `address` instead of 127.0.0.1.
  void add_a(const std::string& host, const std::string& address) const;
  // Sets or removes the TXT value that pebble's DNS-01 validation finds for `host` (a name
  // with or without its final dot).
  void set_txt(const std::string& host, const std::string& value) const;
  void clear_txt(const std::string& host) const;
  // challtestsrv's management base, "http://127.0.0.1:PORT".
  std::string challtestsrv_url() const;
  // Every path the validation server was asked for, in order.
  std::vector<std::string> validation_requests() const;
  // The logs of both processes, for a failing test's report.
  std::string logs() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  struct Child;
  struct StaticServer;
  // Starts both processes on newly chosen ports; false if either is not up and serving.
  bool launch(const Options& options);
  TempDir tmp_;
  std::filesystem::path challenge_dir_;
  std::filesystem::path ca_file_;
  int acme_port_ = 0;
  int management_port_ = 0;
  int challtest_management_port_ = 0;
  std::unique_ptr<StaticServer> server_;
  std::unique_ptr<Child> challtestsrv_;
  std::unique_ptr<Child> pebble_;
};

}  // namespace quillon::test
