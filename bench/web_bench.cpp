// The dashboard under load: GET /api/state over 10,000 domains on one keep-alive
// connection to the real binary (arg 1: rows with certificate, key and chain PEMs, as
// db_bench's BM_ListDomains10k; arg 0: without), beside list_domains alone on the same
// database; and the resident memory of an idle daemon with and without the dashboard.
// Run:
//   build/bench/web_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "app_state.hpp"
#include "db.hpp"
#include "web_api.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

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

void seed(const std::filesystem::path& db_path, bool with_pems) {
  auto conn = open_store(db_path.string());
  conn.execute_batch("BEGIN");
  for (int i = 0; i < 10000; ++i) {
    DomainRecord r = issued_record("d" + std::to_string(i) + ".example.com");
    if (!with_pems) r.cert_pem = r.key_pem = r.chain_pem = std::nullopt;
    upsert_domain(conn, r);
  }
  conn.execute_batch("COMMIT");
}

bool log_has(const TempDir& dir, const char* text) {
  return test::read_file(dir / "quillon.log").find(text) != std::string::npos;
}

// The daemon with its dashboard on a free port, the scheduler off (every seeded row is due).
struct Daemon {
  explicit Daemon(const TempDir& dir, bool dashboard = true) {
    test::write_file(dir / "quillon.toml", "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = test::free_tcp_port();
      process.reset();
      std::filesystem::remove(dir / "quillon.log");
      std::vector<std::string> argv{test::quillon_binary().string(), "--config", "quillon.toml"};
      if (dashboard) {
        argv.push_back("--web");
        argv.push_back(fmt::format("127.0.0.1:{}", port));
      }
      process.emplace(argv, dir.path());
      const char* ready = dashboard ? "web ui listening" : "renewal scheduler disabled";
      test::wait_until([&] { return log_has(dir, ready) || log_has(dir, "web dashboard exited"); }, 10s);
      if (!log_has(dir, "Address already in use")) break;
    }
  }
  ~Daemon() {
    process->signal(SIGINT);
    process->wait(10s);
  }
  int port = 0;
  std::optional<ChildProcess> process;
};

void BM_GetState10k(benchmark::State& state) {
  TempDir dir;
  seed(dir / "quillon.sqlite", state.range(0) != 0);
  Daemon daemon(dir);
  test::RawHttpConnection conn(daemon.port);
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  size_t bytes = 0;
  // The first reply reads the database file into the page cache; the figure is the steady state.
  conn.send(request);
  if (!conn.read_reply(false, 60s)) state.SkipWithError("no warm-up reply");
  for (auto _ : state) {
    conn.send(request);
    auto reply = conn.read_reply(false, 60s);
    if (!reply || reply->status != 200) {
      state.SkipWithError("no 200 reply");
      break;
    }
    bytes = reply->body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetState10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows read by list_domains alone, in this process: what the reply adds to it.
void BM_ListDomains10k(benchmark::State& state) {
  TempDir dir;
  seed(dir / "quillon.sqlite", state.range(0) != 0);
  auto conn = open_store((dir / "quillon.sqlite").string());
  for (auto _ : state) {
    auto rows = list_domains(conn);
    if (rows.size() != 10000) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListDomains10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The handler alone, in this process: the store read and the JSON, without HTTP.
void BM_GetStateHandler10k(benchmark::State& state) {
  TempDir dir;
  seed(dir / "quillon.sqlite", state.range(0) != 0);
  AppState app;
  app.config = std::make_shared<const Config>();
  app.db = std::make_shared<Store>(open_store((dir / "quillon.sqlite").string()));
  app.auto_local_ips = std::make_shared<Guarded<std::vector<IpAddr>>>();
  app.probes = std::make_shared<ProbeResults>();
  Runtime runtime;
  for (auto _ : state) {
    auto reply = runtime.block_on(web::get_state(app));
    if (reply.body.size() < 1000000) state.SkipWithError("short reply");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetStateHandler10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Arg 1: the dashboard on, after one GET /; arg 0: no dashboard.
void BM_IdleRss(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    const bool dashboard = state.range(0) != 0;
    Daemon daemon(dir, dashboard);
    if (dashboard) {
      auto reply = test::raw_http_exchange(daemon.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (!reply || reply->status != 200) state.SkipWithError("GET / failed");
    }
    // Let start-up work settle into the idle state.
    std::this_thread::sleep_for(300ms);
    state.counters["rss_kib"] = static_cast<double>(rss_kib(daemon.process->pid()));
  }
}
BENCHMARK(BM_IdleRss)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
