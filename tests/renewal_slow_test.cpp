// Runs of the real program that take long by their nature (a DNS-01 renewal waits 45 s for
// the record to spread). CTest labels them "slow"; the sanitizer run leaves them out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>

#include "certinfo.hpp"
#include "db.hpp"
#include "error.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "fakes/pebble.hpp"
#include "path_text.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

#ifdef __linux__
// Renews one DNS-01 domain that expires in two days. The program calls the Cloudflare API through
// an HTTPS proxy that leads to the fake, which passes the records on to pebble's challenge server
// through bridge_url. Success is a "renew-ok" entry in the store's log.
TEST(ScheduledPassOfTheProgramSlow, RenewsByDns01ThroughTheCloudflareApiBehindAProxy) {
  QUILLON_WITH_HOSTS_FILE(hosts, "127.0.0.1 localhost\n127.0.0.1 dns.quillon.test\n");
  // The token and zone only need to agree between the fake and the config.
  constexpr const char* kToken = "cf-token-slow-7Qe";
  constexpr const char* kZone = "zone-slow";
  test::Pebble pebble;
  // The program talks to the production API base; the proxy takes it to the fake.
  test::FakeCloudflare cloudflare(
      {.zone_id = kZone, .token = kToken, .bridge_url = pebble.challtestsrv_url(), .proxy = true});
  test::FakeCgpServer fake;
  fake.add_domain("dns.quillon.test");
  test::TempDir dir;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  test::or_fail([&] {
    auto conn = open_store((dir / "q.sqlite").string());
    DomainRecord r;
    r.domain = "dns.quillon.test";
    r.status = DomainStatus::Active;
    // DNS-01, so pebble should make no HTTP validation requests; this is checked at the end.
    r.challenge_type = ChallengeType::Dns01;
    r.not_after = now + std::chrono::days(2);
    r.created_at = now - std::chrono::days(80);
    r.updated_at = r.created_at;
    upsert_domain(conn, r);
  });
  const CgpConfig cgp = fake.config();
  test::write_file(dir / "quillon.toml",
                   fmt::format("[cgp]\nhost = {}\nport = {}\nadmin_user = {}\nadmin_pass = {}\n"
                               "[db]\npath = {}\n"
                               "[log]\ndir = {}\nfile = \"quillon.log\"\nlevel = \"info\"\n"
                               "[policy]\nmode = \"allow_all_except\"\nlocal_ips = [\"127.0.0.1\"]\n"
                               "[acme]\ndirectory_url = {}\ncontact_email = \"admin@quillon.test\"\n"
                               "http01_dir = {}\n"
                               "[renewal]\nenabled = true\ninterval_seconds = 86400\nthreshold_days = 30\n"
                               "[cloudflare]\napi_token = {}\nzone_id = {}\n",
                               quote(cgp.host), cgp.port, quote(cgp.admin_user), quote(cgp.admin_pass),
                               quote(path_to_utf8(dir / "q.sqlite")), quote(path_to_utf8(dir.path())),
                               quote(pebble.directory_url()), quote(path_to_utf8(dir / "unused-challenges")),
                               quote(kToken), quote(kZone)));
  // One trust file for pebble and the fake (both signed by the tests' CA); only the
  // Cloudflare host goes through the proxy.
  test::ChildProcess daemon({test::quillon_binary().string(), "--config", path_to_utf8(dir / "quillon.toml")},
                            dir.path(),
                            {{"SSL_CERT_FILE", pebble.ca_file().string()},
                             {"HTTPS_PROXY", cloudflare.proxy_url()},
                             {"NO_PROXY", "127.0.0.1,localhost"}});
  // The store is read while the program writes it.
  auto renewed = [&] {
    // Opens a fresh connection on each poll, since the daemon keeps writing the file.
    auto conn = open_store((dir / "q.sqlite").string());
    for (const auto& e : query_recent_log(conn, 50))
      if (e.action == "renew-ok") return true;
    return false;
  };
  // Allows 180 s, which leaves room for the renewal's wait for the record to spread.
  const bool done = test::wait_until([&] { return renewed() || !daemon.running(); }, 180s);
  daemon.signal(SIGTERM);
  daemon.wait(20s);
  ASSERT_TRUE(done) << test::read_file(dir / "quillon.log") << pebble.logs();
  // Checked again after the daemon has stopped, because done is also true when the daemon exited
  // early.
  ASSERT_TRUE(test::or_fail(renewed)) << test::read_file(dir / "quillon.log");

  auto conn = test::or_fail([&] { return open_store((dir / "q.sqlite").string()); });
  auto row = test::or_fail([&] { return get_domain(conn, "dns.quillon.test"); }).value();
  ASSERT_TRUE(row.cert_pem.has_value());
  EXPECT_EQ(parse_cert_pem(*row.cert_pem).sans, std::vector<std::string>{"dns.quillon.test"});
  EXPECT_TRUE(fake.domain_setting("dns.quillon.test", "SecureCertificate").has_value());
  // No requests reached pebble's validation record, so validation went through DNS only.
  EXPECT_TRUE(pebble.validation_requests().empty());
  auto requests = cloudflare.requests();
  // At least the record's creation and its removal.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests[0].through_proxy);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, std::string("/client/v4/zones/") + kZone + "/dns_records");
  EXPECT_EQ(requests.back().method, "DELETE");
  // The TXT record was cleaned up after validation.
  EXPECT_TRUE(cloudflare.records().empty());
}
#endif

}  // namespace
}  // namespace quillon
