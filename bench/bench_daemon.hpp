// What the benchmarks that drive the real binary share: the daemon started on a free
// dashboard port, and its memory figures read from /proc.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace quillon::bench {

inline bool log_has(const test::TempDir& dir, const char* text) {
  return test::read_file(dir / "quillon.log").find(text) != std::string::npos;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}
inline long rss_kib(int pid) { return status_kib(pid, "VmRSS"); }

// Sets the process's peak resident figure (VmHWM) back to its present one.
inline bool reset_peak_rss(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The daemon on `dir`/quillon.toml, written first from `config`, with its dashboard (when
// asked for) on a free port, tried again while a process alongside takes the port first.
// `prefix` goes before the binary on its command line (taskset).
struct Daemon {
  Daemon(const test::TempDir& dir, const std::string& config, bool dashboard, bool pipe_stdout,
         const std::vector<std::string>& prefix = {}) {
    using namespace std::chrono_literals;
    test::write_file(dir / "quillon.toml", config);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = test::free_tcp_port();
      process.reset();
      std::filesystem::remove(dir / "quillon.log");
      std::vector<std::string> argv = prefix;
      for (std::string a :
           {test::quillon_binary().string(), std::string("--config"), std::string("quillon.toml")})
        argv.push_back(std::move(a));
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
    using namespace std::chrono_literals;
    process->signal(SIGINT);
    process->wait(10s);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int port = 0;
  std::optional<test::ChildProcess> process;
};

}  // namespace quillon::bench
