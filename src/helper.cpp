#include "helper.hpp"

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "logging.hpp"

namespace quillon {

namespace {

// Reads standard input a line at a time on the blocking pool. Lines end at LF; a CR
// before it is kept for the protocol layer to judge.
class StdinLines {
 public:
  // The next line without its LF, or nullopt at the end of input.
  Task<std::optional<std::string>> next() {
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        co_return line;
      }
      if (eof_) {
        if (buffer_.empty()) co_return std::nullopt;
        co_return std::exchange(buffer_, {});
      }
      auto chunk = co_await run_blocking([] {
        std::string data(4096, '\0');
#ifdef _WIN32
        int n = ::_read(0, data.data(), static_cast<unsigned>(data.size()));
#else
        ssize_t n;
        do {
          n = ::read(0, data.data(), data.size());
        } while (n < 0 && errno == EINTR);
#endif
        // No standard input at all (a service has none) reads as an empty one.
        if (n < 0 && errno == EBADF) n = 0;
        if (n < 0) throw Error("read stdin", errno_text(errno));
        data.resize(static_cast<size_t>(n));
        return data;
      });
      if (chunk.empty())
        eof_ = true;
      else
        buffer_ += chunk;
    }
  }

 private:
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace

Task<void> run_helper_loop(AppState state) {
  StdinLines lines;
  try {
    while (auto line = co_await lines.next()) {
      // Requests are answered once the protocol's commands land.
    }
  } catch (...) {
    LOG_WARN("quillon", "helper loop exited", logging::plain("error", current_error().render()));
  }
}

}  // namespace quillon
