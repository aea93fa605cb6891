// The daemon as a whole: time from exec to the "quillon starting" log line, and the
// resident memory of an idle daemon. Run:
//   build/bench/daemon_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::test::ChildProcess;
using quillon::test::TempDir;

bool log_has(const TempDir& dir, const char* text) {
  return quillon::test::read_file(dir / "quillon.log").find(text) != std::string::npos;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_ExecToStarting(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    ChildProcess daemon({quillon::test::quillon_binary().string()}, dir.path());
    while (!log_has(dir, "quillon starting")) std::this_thread::sleep_for(20us);
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    daemon.signal(SIGINT);
    daemon.wait(10s);
  }
}
BENCHMARK(BM_ExecToStarting)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleRss(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    ChildProcess daemon({quillon::test::quillon_binary().string()}, dir.path());
    quillon::test::wait_until([&] { return log_has(dir, "renewal scheduler started"); }, 10s);
    // Let start-up work settle into the idle state.
    std::this_thread::sleep_for(300ms);
    state.counters["rss_kib"] = static_cast<double>(rss_kib(daemon.pid()));
    daemon.signal(SIGINT);
    daemon.wait(10s);
  }
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
