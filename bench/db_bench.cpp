// Cost of the store's hot paths on a real file in WAL mode: recording one domain the way
// discovery does (upsert plus log row, each its own transaction), and reading the whole
// domains table for the dashboard.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon;

// A row as renewal leaves it: certificate, key and chain PEMs of realistic size.
DomainRecord issued_record(std::string domain) {
  DomainRecord r;
  r.domain = std::move(domain);
  r.status = DomainStatus::Active;
  r.cert_pem = std::string(1900, 'c');
  r.key_pem = std::string(1700, 'k');
  r.chain_pem = std::string(1800, 'h');
  r.serial = "03:1f:2a:9b:44:10:ee:01";
  r.issuer = "CN=R3, O=Let's Encrypt, C=US";
  r.not_before = parse_timestamp("2024-01-01 00:00:00");
  r.not_after = parse_timestamp("2024-03-31 00:00:00");
  r.fingerprint = std::string(64, 'f');
  r.created_at = parse_timestamp("2023-06-01 12:00:00");
  r.installed_at = parse_timestamp("2024-01-01 00:05:00");
  r.cgp_cert_type = "Enabled";
  return r;
}

// Inserts new domains: one upsert_domain and one log_event per iteration.
void BM_UpsertAndLogNewDomain(benchmark::State& state) {
  quillon::test::TempDir dir;
  auto conn = open_store((dir / "bench.sqlite").string());
  int64_t n = 0;
  for (auto _ : state) {
    std::string name = "d" + std::to_string(n++) + ".example.com";
    upsert_domain(conn, issued_record(name));
    log_event(conn, name, "discover", std::string("status=active"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertAndLogNewDomain);

// Rewrites existing rows, as every discovery pass after the first does.
void BM_UpsertAndLogExistingDomain(benchmark::State& state) {
  quillon::test::TempDir dir;
  auto conn = open_store((dir / "bench.sqlite").string());
  constexpr int kDomains = 1000;
  for (int i = 0; i < kDomains; ++i) upsert_domain(conn, issued_record("d" + std::to_string(i) + ".example.com"));
  int64_t n = 0;
  for (auto _ : state) {
    std::string name = "d" + std::to_string(n++ % kDomains) + ".example.com";
    upsert_domain(conn, issued_record(name));
    log_event(conn, name, "discover", std::string("status=active"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertAndLogExistingDomain);

// list_domains over 10,000 rows; arg 1 fills the PEM columns, arg 0 leaves them NULL.
void BM_ListDomains10k(benchmark::State& state) {
  quillon::test::TempDir dir;
  auto conn = open_store((dir / "bench.sqlite").string());
  const bool with_pems = state.range(0) != 0;
  conn.execute_batch("BEGIN");
  for (int i = 0; i < 10000; ++i) {
    DomainRecord r = issued_record("d" + std::to_string(i) + ".example.com");
    if (!with_pems) r.cert_pem = r.key_pem = r.chain_pem = std::nullopt;
    upsert_domain(conn, r);
  }
  conn.execute_batch("COMMIT");
  for (auto _ : state) {
    auto rows = list_domains(conn);
    if (rows.size() != 10000) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListDomains10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
