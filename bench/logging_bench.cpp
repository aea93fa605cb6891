// Cost of logging on the emitting thread, and how fast the writer empties its queue.
//
// The process-wide facility is set up once, by default with the directives
// "info,quillon::cgp_cli=trace": because they name a target, every event below info pays
// the per-target lookup, the slower of the two filter paths. Run with QUILLON_LOG=info to
// measure the level-only path. Lines go to a file in a fresh temporary directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "logging.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace quillon;
using namespace quillon::logging;

std::filesystem::path g_dir;

int open_for_append(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0666);
#else
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
#endif
}

// An event the filter refuses: a DEBUG event of a module the directives leave at info.
void BM_FilteredOutEvent(benchmark::State& state) {
  std::string domain = "mail.example.com";
  int64_t n = 0;
  for (auto _ : state) {
    LOG_DEBUG("quillon::renewal", "domain not due", plain("domain", domain), plain("days_left", n));
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_FilteredOutEvent);

// An event that passes: filtered, formatted with its fields, and queued for the writer.
void BM_WrittenEvent(benchmark::State& state) {
  std::string domain = "mail.example.com";
  uint64_t dropped_before = dropped_lines();
  int64_t n = 0;
  for (auto _ : state) {
    LOG_INFO("quillon::renewal", "renewal pass finished", plain("domain", domain), plain("renewed", n),
             plain("ok", true));
    ++n;
  }
  // Lines the writer could not keep up with would make the figure look cheaper than it is.
  state.counters["dropped"] = static_cast<double>(dropped_lines() - dropped_before);
}
BENCHMARK(BM_WrittenEvent);

// The line format alone, for comparison with the written event.
void BM_FormatLine(benchmark::State& state) {
  std::string line;
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    line.clear();
    format_line(line, now, Level::Info, "quillon::renewal", "renewal pass finished",
                {plain("domain", "mail.example.com"), plain("renewed", 3), plain("ok", true)});
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLine);

// Lines per second through a writer of its own: a burst queued from one thread, then the
// stop, which returns once every line is in the file.
void BM_WriterThroughput(benchmark::State& state) {
  const size_t kLines = static_cast<size_t>(state.range(0));
  const std::string line =
      "2026-05-04T08:15:02.123456Z  INFO quillon::renewal: renewal pass finished domain=mail.example.com "
      "renewed=3\n";
  auto path = g_dir / "throughput.log";
  // A writer slower than 10 s for the burst is a figure (a slow disk), not a fault.
  int64_t late_stops = 0;
  for (auto _ : state) {
    int fd = open_for_append(path);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      return;
    }
    auto writer = LogWriter::start(fd);
    size_t taken = 0;
    for (size_t i = 0; i < kLines; ++i) taken += writer->push(line);
    if (!writer->stop(std::chrono::milliseconds(100), std::chrono::seconds(10))) ++late_stops;
    // The queue has room for the whole burst: a line it refused is a fault.
    if (taken != kLines) state.SkipWithError("lines were dropped");
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.counters["stops_past_10s"] = static_cast<double>(late_stops);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * line.size()));
}
BENCHMARK(BM_WriterThroughput)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::random_device rd;
  g_dir = std::filesystem::temp_directory_path() / ("quillon-logging-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(g_dir);
  int status = 0;
  {
    auto guard = init_logging(g_dir.string(), "bench.log", "info,quillon::cgp_cli=trace",
                              std::chrono::system_clock::now());
    benchmark::RunSpecifiedBenchmarks();
    guard.release();
    std::printf("lines dropped by the process-wide writer: %llu\n",
                static_cast<unsigned long long>(dropped_lines()));
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return status;
}
