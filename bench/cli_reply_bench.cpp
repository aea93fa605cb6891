// What a large CLI reply costs once parsed: the real binary's helper `discover` against
// the fake CLI server answering with one large reply, while GET / is asked every 2 s on
// the dashboard. Each case reports the daemon's peak resident memory during the request
// (VmHWM, reset just before it), how long the answer took and the slowest GET / meanwhile.
// A request not answered within 300 s is reported as answered=0 and the daemon is stopped.
// Names are "localhost" and IPv4 literals, so that no name resolution leaves the machine.
//
// Run (the daemon pinned to two cores that a busy loop each keeps loaded):
//   taskset -c 0 sh -c 'while :; do :; done' & taskset -c 1 sh -c 'while :; do :; done' &
//   QUILLON_BENCH_DAEMON_CPUS=0,1 build/bench/cli_reply_bench
//   kill %1 %2
// QUILLON_BINARY runs another build of the daemon against the same cases.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "bench_daemon.hpp"
#include "fakes/fake_cgp.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::bench::log_has;
using quillon::bench::reset_peak_rss;
using quillon::bench::status_kib;
using quillon::test::CgpFault;
using quillon::test::ChildProcess;
using quillon::test::FakeCgpServer;
using quillon::test::TempDir;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr auto kAnswerCap = 300s;
constexpr auto kPagePeriod = 2s;
constexpr auto kPageCap = 60s;

std::string data_reply(const std::string& block) { return "200 data follow\r\n" + block + "\r\n"; }

// "127.a.b.c," for the n-th address: distinct for the first 16,777,216.
void append_address(std::string& out, std::size_t n) {
  fmt::format_to(std::back_inserter(out), "127.{}.{}.{},", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
}

// The fake as each case scripts it; "localhost" is the one domain where a case needs one.
void script(FakeCgpServer& fake, int reply) {
  fake.set_server_setting("DomainName", "localhost");
  switch (reply) {
    case 0: {  // a listing of short names
      std::string list = "(";
      list.reserve(60 * kMiB + 2);
      while (list.size() < 60 * kMiB) list += "a,";
      fake.fault("LISTDOMAINS", CgpFault::raw(data_reply(list + ")")));
      break;
    }
    case 1: {  // a settings dictionary of distinct keys
      fake.add_domain("localhost");
      std::string dict = "{";
      dict.reserve(60 * kMiB + 16);
      for (std::size_t i = 0; dict.size() < 60 * kMiB; ++i)
        fmt::format_to(std::back_inserter(dict), "K{}=1;", i);
      fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "localhost", CgpFault::raw(data_reply(dict + "}")),
                     FakeCgpServer::kAlways);
      break;
    }
    case 2:    // a DomainAliases value of distinct names
    case 3: {  // a DomainAliases value of three names, repeated
      fake.add_domain("localhost");
      std::string aliases = "{DomainAliases=(";
      aliases.reserve(60 * kMiB + 32);
      for (std::size_t i = 0; aliases.size() < 60 * kMiB; ++i)
        append_address(aliases, reply == 2 ? i : i % 3);
      fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "localhost", CgpFault::raw(data_reply(aliases + ");}")),
                     FakeCgpServer::kAlways);
      break;
    }
    default:  // one listed name of 20 MiB
      fake.fault("LISTDOMAINS", CgpFault::raw(data_reply("(" + std::string(20 * kMiB, 'a') + ")")));
      break;
  }
}

const char* const kReplyNames[] = {"60 MiB LISTDOMAINS of short names", "60 MiB settings of distinct keys",
                                   "60 MiB DomainAliases of distinct names",
                                   "60 MiB DomainAliases of three names repeated", "20 MiB listed name"};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The daemon with its dashboard on a free port and the scheduler off, its standard output
// piped back; pinned to QUILLON_BENCH_DAEMON_CPUS when that is set.
std::vector<std::string> pinning() {
  const char* cpus = std::getenv("QUILLON_BENCH_DAEMON_CPUS");
  if (!cpus || !*cpus) return {};
  return {"/usr/bin/taskset", "-c", cpus};
}

struct Daemon : quillon::bench::Daemon {
  Daemon(const TempDir& dir, uint16_t cgp_port)
      : quillon::bench::Daemon(
            dir,
            fmt::format(
                "[cgp]\nhost = \"127.0.0.1\"\nport = {}\nadmin_user = \"admin\"\nadmin_pass = \"secret\"\n\n"
                "[policy]\nmode = \"allow_all_except\"\n\n"
                "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n",
                cgp_port),
            true, true, pinning()) {}
};

void BM_DiscoverLargeReply(benchmark::State& state) {
  const int reply = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FakeCgpServer fake;
    script(fake, reply);
    TempDir dir;
    Daemon daemon(dir, fake.port());
    if (!daemon.process->running()) {
      state.SkipWithError("the daemon did not start");
      break;
    }
    const int pid = daemon.process->pid();
    const long idle_kib = status_kib(pid, "VmRSS");
    if (!reset_peak_rss(pid)) state.SkipWithError("cannot reset VmHWM");

    std::atomic<bool> stop{false};
    double worst_page_s = 0;
    int pages = 0, pages_failed = 0;
    std::thread pager([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        if (std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        next += kPagePeriod;
        const auto t0 = std::chrono::steady_clock::now();
        quillon::test::RawHttpConnection conn(daemon.port);
        conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto page = conn.read_reply(false, kPageCap);
        worst_page_s = std::max(worst_page_s, seconds_since(t0));
        ++pages;
        if (!page || page->status != 200) ++pages_failed;
      }
    });

    const auto t0 = std::chrono::steady_clock::now();
    daemon.process->write_stdin("1 REQ {command=discover;}\n");
    auto line = daemon.process->read_line(kAnswerCap);
    const double answer_s = seconds_since(t0);
    const long peak_kib = status_kib(pid, "VmHWM");
    stop = true;
    pager.join();

    state.counters["answered"] = line ? 1 : 0;
    state.counters["answer_s"] = answer_s;
    state.counters["peak_rss_mb"] = static_cast<double>(peak_kib) / 1024;
    state.counters["idle_rss_mb"] = static_cast<double>(idle_kib) / 1024;
    state.counters["worst_get_s"] = worst_page_s;
    state.counters["gets"] = pages;
    state.counters["gets_failed"] = pages_failed;
    std::string answer = line ? line->substr(0, 160) : std::string("no answer");
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    state.SetLabel(fmt::format("{}: {}", kReplyNames[reply], answer));
  }
}
BENCHMARK(BM_DiscoverLargeReply)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A daemon that died must show as a case's figures, not end the run on a write to its pipe.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
