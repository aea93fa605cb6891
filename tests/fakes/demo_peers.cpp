// The peers of scripts/demo.sh, as one program: a real ACME CA (pebble and challtestsrv,
// through test::Pebble, whose validation server also answers as an HTTP proxy) and the
// fake mail-server CLI with three domains: one whose certificate expires in nine days
// (made now), one without a certificate, and one the demo's policy list refuses.
//
//   demo_peers
//
// Prints NAME=value lines for the script (ports, the CA file, the challenge directory, the
// names to put in a hosts file, a free port for the dashboard), then the line READY, and
// runs until SIGINT or SIGTERM, or until its standard input ends when that is a pipe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <netinet/in.h>

#include "cert_factory.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/pebble.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Days = std::chrono::days;

constexpr const char* kServerName = "mail.demo.test";
constexpr const char* kDueDomain = "renew.demo.test";
constexpr const char* kNewDomain = "new.demo.test";
constexpr const char* kRefusedDomain = "blocked.demo.test";

using quillon::test::free_tcp_port;

// A certificate of an older CA for the due domain, so the dashboard has something to renew.
std::string due_certificate(const std::string& key_pem) {
  quillon::test::CertRequest req;
  req.common_name = kDueDomain;
  req.dns_names = {kDueDomain};
  req.issuer_cn = "Demo Old CA";
  req.serial = 7;
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  req.not_before = now - Days(81);
  req.not_after = now + Days(9);
  req.key_pem = key_pem;
  return quillon::test::make_cert_pem(req);
}

}  // namespace

int main() {
  // The signals are taken by sigwait below, on this thread only.
  quillon::test::StopSignals stop_signals;

  try {
    quillon::test::Pebble pebble;
    quillon::test::FakeCgpServer cgp;
    cgp.set_server_setting("DomainName", kServerName);
    const std::string key = quillon::test::rsa_key_pkcs8_pem();
    cgp.add_domain(kDueDomain);
    cgp.set_certificate(kDueDomain, due_certificate(key), key);
    cgp.add_domain(kNewDomain, {{"CertificateType", "Disabled"}});
    cgp.add_domain(kRefusedDomain, {{"CertificateType", "Disabled"}});
    const auto account = cgp.config();

    std::printf("CGP_PORT=%u\n", static_cast<unsigned>(cgp.port()));
    std::printf("CGP_USER=%s\nCGP_PASS=%s\n", account.admin_user.c_str(), account.admin_pass.c_str());
    std::printf("ACME_DIRECTORY=%s\n", pebble.directory_url().c_str());
    std::printf("CA_FILE=%s\n", pebble.ca_file().c_str());
    std::printf("CHALLENGE_DIR=%s\n", pebble.challenge_dir().c_str());
    std::printf("HTTP01_PORT=%d\n", pebble.http01_port());
    std::printf("WEB_PORT=%d\n", free_tcp_port());
    std::printf("HOST_NAMES=\"%s %s %s %s\"\n", kServerName, kDueDomain, kNewDomain, kRefusedDomain);
    std::printf("DUE_DOMAIN=%s\nREFUSED_DOMAIN=%s\n", kDueDomain, kRefusedDomain);
    std::printf("READY\n");
    std::fflush(stdout);

    stop_signals.wait();
  } catch (const std::exception& e) {
    std::cerr << "demo_peers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
