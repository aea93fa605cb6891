// The dashboard under load: GET /api/state over 10,000 domains on one keep-alive
// connection to the real binary (arg 1: rows with certificate, key and chain PEMs, as
// db_bench's BM_ListDomains10k; arg 0: without), beside list_domains alone on the same
// database; the resident memory of an idle daemon with and without the dashboard; how
// long the helper's INTF and GET / wait, and the daemon's peak memory, while 0, 1 or 16
// clients poll the state; the memory left and INTF's wait after a flood of readiness-probe
// posts; and the peak memory of the helper's listManaged over 10,000 rows.
// Run:
//   build/bench/web_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
// The latency goals are judged on two loaded cores, each with a busy loop beside it:
//   for c in 0 1; do taskset -c $c sh -c 'while :; do :; done' & done
//   taskset -c 0,1 build/bench/web_bench --benchmark_filter='PeersWhileStatePolled10k/1/'
// (ten runs; then kill the two loops). Another binary is measured with QUILLON_BINARY=path.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "app_state.hpp"
#include "bench_daemon.hpp"
#include "db.hpp"
#include "test_support.hpp"
#include "web_api.hpp"

namespace {

using namespace quillon;
using namespace std::chrono_literals;
using bench::reset_peak_rss;
using bench::rss_kib;
using bench::status_kib;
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

// The daemon with its dashboard on a free port, the scheduler off (every seeded row is due).
// `pipe_stdout`: the helper's replies come back to the benchmark.
struct Daemon : bench::Daemon {
  explicit Daemon(const TempDir& dir, bool dashboard = true, bool pipe_stdout = false)
      : bench::Daemon(dir, "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n",
                      dashboard, pipe_stdout) {}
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
    if (rows.size() != 10000) {
      state.SkipWithError("wrong row count");
      break;
    }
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
    if (reply.body.size() < 1000000) {
      state.SkipWithError("short reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetStateHandler10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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

// Reports a fault of the program: the first one found stands.
void report_fault(benchmark::State& state, const std::string& fault) {
  if (!fault.empty() && !state.error_occurred()) state.SkipWithError(fault.c_str());
}

// Clients that poll GET /api/state, each asking again as soon as its reply is in.
class StatePollers {
 public:
  StatePollers(int port, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port] {
        test::RawHttpConnection conn(port);
        while (!stop_) {
          auto reply = conn.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                           ? conn.read_reply(false, 60s)
                           : std::nullopt;
          if (!reply || reply->status != 200 || reply->body.size() < 1000000) {
            failed_ = true;
            break;
          }
          ++polls_;
        }
      });
    }
    // Every poller has had a reply: the rows are in the page cache and polling is steady.
    test::wait_until([&] { return failed_ || polls_ >= clients; }, 120s);
  }
  ~StatePollers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  long polls() const { return polls_; }
  // A poll that got no whole reply: a fault of the program.
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<long> polls_{0};
  std::vector<std::thread> threads_;
};

struct PeerTimes {
  std::vector<double> intf_ms, page_ms;
  std::string fault;  // empty unless a peer got no reply
};

// The round trips of the helper's INTF (standard input to standard output) and of GET / on
// a connection of its own, taken in turn a few milliseconds apart, `samples` of each.
PeerTimes time_peers(Daemon& daemon, int samples, int& seq) {
  PeerTimes out;
  test::RawHttpConnection page(daemon.port);
  for (int i = 0; i < samples; ++i) {
    const std::string want = fmt::format("{} INTF 1\r\n", ++seq);
    auto t0 = std::chrono::steady_clock::now();
    daemon.process->write_stdin(fmt::format("{} INTF\n", seq));
    auto line = daemon.process->read_line(60s);
    out.intf_ms.push_back(ms_since(t0));
    if (line != want) {
      out.fault = "no INTF reply";
      break;
    }
    std::this_thread::sleep_for(3ms);
    t0 = std::chrono::steady_clock::now();
    page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto reply = page.read_reply(false, 60s);
    out.page_ms.push_back(ms_since(t0));
    if (!reply || reply->status != 200) {
      out.fault = "GET / failed";
      break;
    }
    std::this_thread::sleep_for(3ms);
  }
  return out;
}

// The daemon's resident memory at rest: after start and one GET /, before any state reply.
long idle_rss_after_page(benchmark::State& state, const Daemon& daemon) {
  auto reply = test::raw_http_exchange(daemon.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!reply || reply->status != 200) report_fault(state, "GET / failed");
  std::this_thread::sleep_for(300ms);
  return rss_kib(daemon.process->pid());
}

// While `arg` clients poll GET /api/state over 10,000 rows with PEMs, the round trips of
// INTF and GET / and the daemon's peak resident memory (VmHWM, reset when polling starts).
// Arg 0 gives the figures of an otherwise idle daemon. The goals: a peak within idle +
// 30 MB with 16 clients; INTF and GET / p99 within 20 ms with one.
void BM_PeersWhileStatePolled10k(benchmark::State& state) {
  TempDir dir;
  seed(dir / "quillon.sqlite", true);
  Daemon daemon(dir, true, true);
  const int pid = daemon.process->pid();
  const long idle = idle_rss_after_page(state, daemon);
  const bool peak_reset = reset_peak_rss(pid);
  StatePollers pollers(daemon.port, static_cast<int>(state.range(0)));
  int seq = 0;
  PeerTimes times;
  for (auto _ : state) times = time_peers(daemon, 500, seq);
  const long peak = status_kib(pid, "VmHWM");
  pollers.stop();
  if (pollers.failed()) report_fault(state, "no whole state reply");
  report_fault(state, times.fault);
  state.counters["intf_p50_ms"] = quantile(times.intf_ms, 0.50);
  state.counters["intf_p99_ms"] = quantile(times.intf_ms, 0.99);
  state.counters["page_p50_ms"] = quantile(times.page_ms, 0.50);
  state.counters["page_p99_ms"] = quantile(times.page_ms, 0.99);
  state.counters["state_polls"] = static_cast<double>(pollers.polls());
  state.counters["idle_rss_kib"] = static_cast<double>(idle);
  // Without a reset (a kernel that refuses it) the peak is that of the whole run so far.
  state.counters["peak_reset"] = peak_reset ? 1 : 0;
  state.counters["peak_kib"] = static_cast<double>(peak);
  state.counters["peak_over_idle_kib"] = static_cast<double>(peak - idle);
}
BENCHMARK(BM_PeersWhileStatePolled10k)
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `arg` test-renewal posts of short names that are no plain host (each probe ends at once
// and leaves its result), on four keep-alive connections, 64 requests in flight on each.
// Empty when every one was answered 200, else what went wrong.
std::string post_probes(int port, int posts) {
  constexpr int kConnections = 4, kBatch = 64;
  std::atomic<int> next{0};
  std::vector<std::string> faults(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      test::RawHttpConnection conn(port);
      while (true) {
        const int first = next.fetch_add(kBatch);
        if (first >= posts) return;
        const int count = std::min(kBatch, posts - first);
        std::string requests;
        for (int i = first; i < first + count; ++i)
          requests +=
              fmt::format("POST /api/domain/h%3A{}/test-renewal HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", i);
        if (!conn.send(requests)) {
          faults[c] = "test-renewal post refused";
          return;
        }
        for (int i = 0; i < count; ++i) {
          auto reply = conn.read_reply(false, 60s);
          if (!reply || reply->status != 200) {
            faults[c] = "no test-renewal reply";
            return;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : faults)
    if (!f.empty()) return f;
  return {};
}

// INTF and GET / timed with one client polling the state over 10,000 rows, before and
// after `arg` test-renewal posts of short names; the resident memory at rest, at the peak
// of the flood and after it (the flood and that reading without the poller, whose reply
// alone is 5 MB). The goals: after the flood, VmRSS within idle + 10 MB, and INTF p99 no
// worse than before it.
void BM_ProbeFloodWhileStatePolled10k(benchmark::State& state) {
  TempDir dir;
  seed(dir / "quillon.sqlite", true);
  Daemon daemon(dir, true, true);
  const int pid = daemon.process->pid();
  const long idle = idle_rss_after_page(state, daemon);
  int seq = 0;
  PeerTimes before, after;
  long flood_peak = 0, flood_rss = 0;
  bool peak_reset = false, polls_failed = false;
  std::string fault;
  double posts_per_s = 0;
  for (auto _ : state) {
    {
      StatePollers poller(daemon.port, 1);
      before = time_peers(daemon, 500, seq);
      poller.stop();
      polls_failed = poller.failed();
    }
    std::this_thread::sleep_for(300ms);
    peak_reset = reset_peak_rss(pid);
    const auto t0 = std::chrono::steady_clock::now();
    fault = post_probes(daemon.port, static_cast<int>(state.range(0)));
    posts_per_s = static_cast<double>(state.range(0)) * 1000 / ms_since(t0);
    std::this_thread::sleep_for(300ms);
    flood_peak = status_kib(pid, "VmHWM");
    flood_rss = rss_kib(pid);
    {
      StatePollers poller(daemon.port, 1);
      after = time_peers(daemon, 500, seq);
      poller.stop();
      polls_failed = polls_failed || poller.failed();
    }
  }
  if (polls_failed) report_fault(state, "no whole state reply");
  for (const std::string* f : {&fault, &before.fault, &after.fault}) report_fault(state, *f);
  state.counters["idle_rss_kib"] = static_cast<double>(idle);
  state.counters["flood_posts_per_s"] = posts_per_s;
  state.counters["peak_reset"] = peak_reset ? 1 : 0;
  state.counters["flood_peak_kib"] = static_cast<double>(flood_peak);
  state.counters["after_rss_kib"] = static_cast<double>(flood_rss);
  state.counters["after_over_idle_kib"] = static_cast<double>(flood_rss - idle);
  state.counters["intf_p99_before_ms"] = quantile(before.intf_ms, 0.99);
  state.counters["intf_p99_after_ms"] = quantile(after.intf_ms, 0.99);
  state.counters["page_p99_before_ms"] = quantile(before.page_ms, 0.99);
  state.counters["page_p99_after_ms"] = quantile(after.page_ms, 0.99);
}
BENCHMARK(BM_ProbeFloodWhileStatePolled10k)
    ->Arg(200000)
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
    bool peak_reset = true;
    for (int i = 0; i < 2; ++i) {
      before[i] = rss_kib(pid);
      peak_reset = reset_peak_rss(pid) && peak_reset;
      daemon.process->write_stdin(fmt::format("{} REQ {{command=listManaged;}}\n", i + 1));
      auto line = daemon.process->read_line(120s);
      if (!line || !line->starts_with(fmt::format("{} RESP {{data=", i + 1))) {
        state.SkipWithError("no listManaged reply");
        break;
      }
      peak[i] = status_kib(pid, "VmHWM");
      reply_bytes = line->size();
    }
    // Without a reset (a kernel that refuses it) each peak is that of the run so far.
    state.counters["peak_reset"] = peak_reset ? 1 : 0;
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
