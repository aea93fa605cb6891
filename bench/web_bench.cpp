// The dashboard under load: GET /api/state over 10,000 domains on one keep-alive
// connection to the real binary (arg 1: rows with certificate, key and chain PEMs, as
// db_bench's BM_ListDomains10k; arg 0: without), beside list_domains alone on the same
// database; the resident memory of an idle daemon with and without the dashboard; how
// long the helper's INTF and GET / wait while clients poll the state; and the peak memory
// of the helper's listManaged over 10,000 rows.
// Run:
//   build/bench/web_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <map>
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
// `pipe_stdout`: the helper's replies come back to the benchmark.
struct Daemon {
  explicit Daemon(const TempDir& dir, bool dashboard = true, bool pipe_stdout = false) {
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
      process.emplace(argv, dir.path(), std::map<std::string, std::string>{}, pipe_stdout);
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

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}
long rss_kib(int pid) { return status_kib(pid, "VmRSS"); }

// Sets the process's peak resident figure (VmHWM) back to its present one.
bool reset_peak_rss(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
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

// The p-th quantile (0..1) of the samples, nearest rank.
double quantile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// While `arg` clients poll GET /api/state over 10,000 rows with PEMs, each asking again as
// soon as its reply is in, the round trips of the helper's INTF (standard input to
// standard output) and of GET / on a connection of its own, taken in turn a few
// milliseconds apart. Arg 0 gives the figures of an otherwise idle daemon.
void BM_PeersWhileStatePolled10k(benchmark::State& state) {
  TempDir dir;
  seed(dir / "quillon.sqlite", true);
  Daemon daemon(dir, true, true);
  const auto clients = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<long> polls{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < clients; ++i) {
    pollers.emplace_back([&] {
      test::RawHttpConnection conn(daemon.port);
      while (!stop) {
        if (!conn.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) break;
        auto reply = conn.read_reply(false, 60s);
        if (!reply || reply->status != 200) break;
        ++polls;
      }
    });
  }
  // Every poller has had a reply: the rows are in the page cache and polling is steady.
  test::wait_until([&] { return polls >= clients; }, 60s);
  test::RawHttpConnection page(daemon.port);
  std::vector<double> intf_ms, page_ms;
  int seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      const std::string want = fmt::format("{} INTF 1\r\n", ++seq);
      auto t0 = std::chrono::steady_clock::now();
      daemon.process->write_stdin(fmt::format("{} INTF\n", seq));
      auto line = daemon.process->read_line(60s);
      intf_ms.push_back(ms_since(t0));
      if (line != want) {
        state.SkipWithError("no INTF reply");
        break;
      }
      std::this_thread::sleep_for(3ms);
      t0 = std::chrono::steady_clock::now();
      page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      auto reply = page.read_reply(false, 60s);
      page_ms.push_back(ms_since(t0));
      if (!reply || reply->status != 200) {
        state.SkipWithError("GET / failed");
        break;
      }
      std::this_thread::sleep_for(3ms);
    }
  }
  stop = true;
  for (auto& t : pollers) t.join();
  state.counters["intf_p50_ms"] = quantile(intf_ms, 0.50);
  state.counters["intf_p99_ms"] = quantile(intf_ms, 0.99);
  state.counters["page_p50_ms"] = quantile(page_ms, 0.50);
  state.counters["page_p99_ms"] = quantile(page_ms, 0.99);
  state.counters["state_polls"] = static_cast<double>(polls);
  state.counters["rss_kib"] = static_cast<double>(rss_kib(daemon.process->pid()));
}
BENCHMARK(BM_PeersWhileStatePolled10k)
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// listManaged over 10,000 managed rows with PEMs, asked on the standard input of a daemon
// doing nothing else (no dashboard, no scheduler): its resident memory idle, then the
// peak during each of two requests (the peak figure is reset before each). The first
// request also fills SQLite's page cache, which stays: the second one's peak over the
// resident memory before it is what one reply costs.
void BM_ListManagedPeakRss10k(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    seed(dir / "quillon.sqlite", true);
    Daemon daemon(dir, false, true);
    const int pid = daemon.process->pid();
    // Let start-up work settle into the idle state.
    std::this_thread::sleep_for(300ms);
    size_t reply_bytes = 0;
    std::array<long, 2> before{}, peak{};
    for (int i = 0; i < 2; ++i) {
      before[i] = rss_kib(pid);
      if (!reset_peak_rss(pid)) state.SkipWithError("cannot reset VmHWM");
      daemon.process->write_stdin(fmt::format("{} REQ {{command=listManaged;}}\n", i + 1));
      auto line = daemon.process->read_line(120s);
      if (!line || !line->starts_with(fmt::format("{} RESP {{data=", i + 1))) {
        state.SkipWithError("no listManaged reply");
        break;
      }
      peak[i] = status_kib(pid, "VmHWM");
      reply_bytes = line->size();
    }
    state.counters["reply_kib"] = static_cast<double>(reply_bytes) / 1024;
    state.counters["idle_rss_kib"] = static_cast<double>(before[0]);
    state.counters["first_peak_kib"] = static_cast<double>(peak[0]);
    state.counters["second_before_kib"] = static_cast<double>(before[1]);
    state.counters["second_peak_kib"] = static_cast<double>(peak[1]);
    // The goal: a peak within twice the reply over the resident memory before it.
    state.counters["first_over_idle_per_reply"] =
        static_cast<double>(peak[0] - before[0]) * 1024 / static_cast<double>(reply_bytes);
    state.counters["second_over_before_per_reply"] =
        static_cast<double>(peak[1] - before[1]) * 1024 / static_cast<double>(reply_bytes);
  }
}
BENCHMARK(BM_ListManagedPeakRss10k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
