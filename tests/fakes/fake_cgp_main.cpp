// The fake CLI server as a program, for tests that drive the real binary:
//
//   fake_cgp_server FIXTURE.json [--port N] [--log FILE]
//
// Listens on 127.0.0.1 (port 0 unless --port: the system picks), prints the bound port
// alone on the first line of standard output, appends each received line to FILE when
// given, and runs until SIGTERM or SIGINT, or until its standard input ends when that is
// a pipe. The fixture is a JSON object; every member is optional:
//
//   {
//     "accounts": {"admin": "secret"},                 // replaces the default admin/secret
//     "banner": "200 ready",
//     "user_reply": {"code": 300, "text": "password required"},
//     "multi_line_blocks": false,
//     "server_settings": {"DomainName": "mail.example"},
//     "default_domain_settings": {"CertificateType": "Disabled"},
//     "domains": {"a.example": {"CertificateType": "Enabled"}},   // listed in this order
//     "certificates": {"a.example": {"cert_pem": "...", "key_pem": "...", "chain_pem": "..."}},
//     "faults": [{"verb": "GETDOMAINEFFECTIVESETTINGS", "arg": "a.example", "times": 1,
//                 "kind": "error", "code": 512, "text": "no such domain",
//                 "delay_ms": 0, "apply": false, "multi_line": false, "close_after": false,
//                 "overlay": {"SecureCertificate": "\"...\""}}]
//   }
//
// Settings values are raw value texts ("\"quoted\"" or a bare word). Fault kinds: normal,
// error, silence, close, close_mid_block, ignore, raw (with "bytes", "hex" or "lines"),
// stream (with "bytes" first, then "fill" repeated, once every "every_ms" when given);
// "times" -1 means every time.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_cgp.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
  std::string fixture_path, log_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (fixture_path.empty()) {
      fixture_path = a;
    } else {
      std::cerr << "usage: fake_cgp_server FIXTURE.json [--port N] [--log FILE]\n";
      return 2;
    }
  }

  // The signals are taken by sigwait below, on this thread only.
  quillon::test::StopSignals stop_signals;

  try {
    quillon::test::FakeCgpServer server(static_cast<uint16_t>(port));
    if (!fixture_path.empty()) {
      std::ifstream in(fixture_path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + fixture_path);
      std::stringstream text;
      text << in.rdbuf();
      server.load_fixture(text.str());
    }
    if (!log_path.empty()) server.log_to_file(log_path);
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    stop_signals.wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_cgp_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
