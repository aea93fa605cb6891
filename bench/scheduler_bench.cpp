// One scheduler pass over 10,000 domains whose rows hold realistic PEMs (a real certificate,
// key and chain): with none due (the due query alone), and with all due and a renewal that
// returns at once (the query, the stored certificate's parse and the bookkeeping per row).
// The heap the pass's snapshot of the due rows holds is reported as `snapshot_bytes`.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "cert_factory.hpp"
#include "db.hpp"
#include "renewal.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon;

constexpr int kRows = 10'000;

struct Fixture {
  test::TempDir dir;
  AppState state;
  std::string cert_pem;

  explicit Fixture(bool due) {
    test::CertRequest request;
    request.common_name = "bench.example";
    request.dns_names = {"bench.example", "www.bench.example", "mail.bench.example"};
    cert_pem = test::make_cert_pem(request);
    auto config = std::make_shared<Config>();
    config->renewal.threshold_days = 30;
    state.config = config;
    state.smtp = std::make_shared<SmtpConfig>();
    auto conn = open_store((dir / "bench.sqlite").string());
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    conn.execute_batch("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      DomainRecord r;
      r.domain = "d" + std::to_string(i) + ".example.com";
      r.status = DomainStatus::Active;
      r.cert_pem = cert_pem;
      r.key_pem = std::string(1704, 'k');  // an RSA-2048 PKCS#8 PEM's length
      r.chain_pem = std::string(1826, 'h');
      r.serial = "03:1f:2a:9b:44:10:ee:01";
      r.issuer = "CN=R3, O=Let's Encrypt, C=US";
      r.not_before = now - std::chrono::days(80);
      r.not_after = due ? now + std::chrono::days(10) : now + std::chrono::days(80);
      r.fingerprint = std::string(64, 'f');
      r.created_at = now - std::chrono::days(200);
      r.updated_at = r.created_at;
      r.cgp_cert_type = "Enabled";
      upsert_domain(conn, r);
    }
    conn.execute_batch("COMMIT");
    state.db = std::make_shared<Store>(std::move(conn));
  }
};

Task<RenewOutcome> renew_at_once(AppState, std::string) {
  co_return RenewOutcome{"ab:cd", {"bench.example", "www.bench.example", "mail.bench.example"}, {}};
}
Task<void> no_mail(const SmtpConfig&, NotifyEvent) { co_return; }

SchedulerEnvironment environment() {
  SchedulerEnvironment env;
  env.renew = renew_at_once;
  env.notify = no_mail;
  return env;
}

void run_pass(benchmark::State& state, bool due) {
  Fixture fixture(due);
  Runtime rt;
  for (auto _ : state) rt.block_on(renewal_pass(fixture.state, environment()));
  state.counters["rows"] = kRows;
  if (due) {
    state.counters["per_row"] =
        benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    // The snapshot is the due query's result, held for the whole pass.
    const auto before = mallinfo2().uordblks;
    auto snapshot = rt.block_on([&]() -> Task<std::vector<DomainRecord>> {
      auto db = co_await fixture.state.db->lock();
      co_return renewal_candidates(db.conn(), 30);
    }());
    state.counters["snapshot_bytes"] = static_cast<double>(mallinfo2().uordblks - before);
    state.counters["snapshot_rows"] = static_cast<double>(snapshot.size());
  }
}

void BM_PassNoneDue(benchmark::State& state) { run_pass(state, false); }
BENCHMARK(BM_PassNoneDue)->Unit(benchmark::kMillisecond);

void BM_PassAllDueRenewAtOnce(benchmark::State& state) { run_pass(state, true); }
BENCHMARK(BM_PassAllDueRenewAtOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
