// One renewal of a domain with one alias, end to end: pebble as the CA (HTTP-01), the fake
// CLI server as the mail server, a store in a temporary directory and a map resolver.
//
// The issuance inside it (order, validation, RSA key, finalize, download) is timed in the
// same run through the issuer seam, so each repetition also reports the renewal's own
// overhead: everything else the call does (CLI session, settings, eligibility, the account
// restored from the store with its directory fetch, installation with read-back, row and
// log writes). Wall and CPU are both reported; CPU is the runtime thread's, which is where
// issuance, key generation and the renewal's own work run. The account is created by a
// warm-up renewal first, as it is once in the program's life.
//
// Key generation varies a lot from one key to the next, so read the medians of the
// repetitions.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "db.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/pebble.hpp"
#include "path_text.hpp"
#include "renewal.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr const char* kDomain = "bench.quillon.test";
constexpr const char* kAlias = "mail.bench.quillon.test";

struct Fixture {
  test::Pebble pebble;
  test::TempDir dir;
  test::FakeCgpServer fake;
  AppState state;
  IpAddr local = *parse_ip("127.0.0.1");

  // Time spent inside issuance by the last renewal.
  double issue_wall_ms = 0;
  double issue_cpu_ms = 0;

  Fixture() {
    Config config;
    config.cgp = fake.config();
    config.policy.mode = PolicyMode::AllowAllExcept;
    config.policy.local_ips = {local};
    config.acme.directory_url = pebble.directory_url();
    config.acme.contact_email = "admin@quillon.test";
    config.acme.http01_dir = path_to_utf8(pebble.challenge_dir());
    config.db.path = path_to_utf8(dir / "bench.sqlite");
    state = AppState{
        std::make_shared<const Config>(config), std::make_shared<Store>(open_store(config.db.path)),
        std::make_shared<const SmtpConfig>(config.smtp), std::make_shared<Guarded<std::vector<IpAddr>>>(),
        std::make_shared<ProbeResults>()};
    fake.add_domain(kDomain, {{"DomainAliases", std::string("(") + kAlias + ")"}});
    DomainRecord row;
    row.domain = kDomain;
    row.status = DomainStatus::Active;
    auto conn = open_store(config.db.path);
    upsert_domain(conn, row);
  }

  RenewOptions options() {
    RenewOptions o;
    o.resolver = [this](std::string_view) -> Task<std::vector<IpAddr>> {
      co_return std::vector<IpAddr>{local};
    };
    o.issuer = [this](acme::Account& account, const std::vector<std::string>& names,
                      std::shared_ptr<acme::ChallengeProvider> provider) {
      return timed_issue(this, account, names, std::move(provider));
    };
    return o;
  }

  static Task<acme::IssuedCertificate> timed_issue(Fixture* self, acme::Account& account,
                                                   const std::vector<std::string>& names,
                                                   std::shared_ptr<acme::ChallengeProvider> provider) {
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    acme::IssuedCertificate cert = co_await acme::issue_certificate(account, names, std::move(provider));
    self->issue_wall_ms += ms_since(start);
    self->issue_cpu_ms += thread_cpu_ms() - cpu;
    co_return cert;
  }

  void renew_once() {
    Runtime rt;
    rt.block_on(renew_domain(state, kDomain, options()));
  }
};

// One fixture for every repetition; main ends it once the runs are done.
std::unique_ptr<Fixture>& shared_fixture() {
  static std::unique_ptr<Fixture> fixture;
  return fixture;
}

void BM_RenewOneDomain(benchmark::State& st) {
  auto& fixture = shared_fixture();
  try {
    if (!fixture) {
      fixture = std::make_unique<Fixture>();
      fixture->renew_once();  // creates the account
    }
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  Fixture& f = *fixture;
  double wall = 0, cpu = 0, issue_wall = 0, issue_cpu = 0;
  for (auto _ : st) {
    f.issue_wall_ms = f.issue_cpu_ms = 0;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    try {
      f.renew_once();
    } catch (const Error& e) {
      st.SkipWithError(e.render().c_str());
      break;
    }
    wall += ms_since(start);
    cpu += thread_cpu_ms() - cpu_start;
    issue_wall += f.issue_wall_ms;
    issue_cpu += f.issue_cpu_ms;
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["wall_ms"] = wall / n;
  st.counters["cpu_ms"] = cpu / n;
  st.counters["issue_wall_ms"] = issue_wall / n;
  st.counters["issue_cpu_ms"] = issue_cpu / n;
  st.counters["overhead_wall_ms"] = (wall - issue_wall) / n;
  st.counters["overhead_cpu_ms"] = (cpu - issue_cpu) / n;
  st.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_RenewOneDomain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // pebble, its DNS server, the fake mail server and the temporary folders end here, in
  // order, rather than being left to the end of the process.
  shared_fixture().reset();
  benchmark::Shutdown();
  return 0;
}
