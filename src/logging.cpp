// Interim synchronous writer; replaced by the queued writer thread.
#include "logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "timefmt.hpp"

namespace quillon::logging {

struct LogGuard::Writer {
  std::FILE* file = nullptr;
  std::mutex mutex;
};

namespace {
std::atomic<LogGuard::Writer*> g_writer{nullptr};
std::atomic<int> g_min_level{static_cast<int>(Level::Info)};
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
}  // namespace

Field debug(std::string_view name, std::string_view value) { return {name, quote(value)}; }

Field debug(std::string_view name, const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += quote(values[i]);
  }
  out += "]";
  return {name, out};
}

bool enabled(Level level, std::string_view) noexcept {
  return g_writer.load(std::memory_order_relaxed) != nullptr &&
         static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  auto* w = g_writer.load();
  if (!w) return;
  try {
    std::string line = fmt::format("{} {:>5} {}: {}", format_rfc3339_micros(std::chrono::system_clock::now()),
                                   kLevelNames[static_cast<int>(level)], target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    std::lock_guard lock(w->mutex);
    std::fwrite(line.data(), 1, line.size(), w->file);
    std::fflush(w->file);
  } catch (...) {
  }
}

LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() { release(); }

void LogGuard::release() noexcept {
  if (!writer_) return;
  g_writer.store(nullptr);
  std::fclose(writer_->file);
  writer_.reset();
}

LogGuard init_logging(const std::filesystem::path& dir, const std::string& file,
                      const std::string&) {
  auto path = dir / file;
  std::FILE* f = std::fopen(path.string().c_str(), "a");
  if (!f) throw Error(fmt::format("open log file {}", path.string()));
  LogGuard guard;
  guard.writer_ = std::make_shared<LogGuard::Writer>();
  guard.writer_->file = f;
  g_writer.store(guard.writer_.get());
  return guard;
}

}  // namespace quillon::logging
