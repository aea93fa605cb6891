// The log events a piece of test code causes, as "LEVEL message fields" lines. Logging is
// installed once per process (every quillon target at debug) into a file of its own; each
// capture reads what was written between two markers of its own, so tests stay independent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "logging.hpp"
#include "test_support.hpp"

namespace quillon::test {

class EventLog {
 public:
  static EventLog& instance() {
    static EventLog log;
    return log;
  }

  // The events under `target` that `f` caused.
  template <class F>
  std::vector<std::string> capture(const std::string& target, F&& f) {
    const std::string id = std::to_string(++counter_);
    LOG_WARN(target, "test marker", logging::plain("begin", id));
    f();
    LOG_WARN(target, "test marker", logging::plain("end", id));
    const std::string begin = "test marker begin=" + id + "\n", end = "test marker end=" + id + "\n";
    std::string text;
    wait_until(
        [&] {
          text = read_file(dir_ / "events.log");
          return text.find(end) != std::string::npos;
        },
        std::chrono::seconds(30));
    auto b = text.find(begin), e = text.find(end);
    if (b == std::string::npos || e == std::string::npos) return {};
    b = text.find('\n', b) + 1;
    e = text.rfind('\n', e) + 1;
    const std::string marker = " " + target + ": ";
    std::vector<std::string> out;
    for (std::size_t pos = b; pos < e;) {
      const std::size_t nl = text.find('\n', pos);
      const std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      // "<time> <LEVEL> <target>: <message> <fields>"
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      const auto level_start = line.find_first_not_of(' ', line.find(' '));
      out.push_back(line.substr(level_start, at - level_start) + " " + line.substr(at + marker.size()));
    }
    return out;
  }

 private:
  EventLog() {
    ::unsetenv("QUILLON_LOG");
    guard_ = logging::init_logging(dir_.path().string(), "events.log", "quillon=debug",
                                   std::chrono::system_clock::now());
  }
  TempDir dir_;
  logging::LogGuard guard_;
  std::atomic<int> counter_{0};
};

}  // namespace quillon::test
