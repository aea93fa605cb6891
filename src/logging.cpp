#include "logging.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "path_text.hpp"
#include "timefmt.hpp"
#include "utf8.hpp"

namespace quillon::logging {

namespace {

constexpr int kOff = 5;  // a threshold no level reaches
constexpr std::string_view kFilterVariable = "QUILLON_LOG";
constexpr std::string_view kBadLevel =
    "invalid level; expected off, error, warn, info, debug, trace (any letter case) or 0 to 5";
constexpr std::string_view kShutdownNotSent = "Failed to send shutdown signal to logging worker. Error: {}\n";
// The stop message's name, as the line above shows it.
constexpr std::string_view kShutdownMessage = "Shutdown";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

// The threshold a level text sets; numbers count up from off (0) to trace (5).
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i <= kOff; ++i)
    if (iequals(text, kNames[i])) return i;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kOff - (text[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':';
  });
}

// A bare word that is not a level is taken for a target only inside the program's own
// namespace, so a misspelt level ("infoo") is reported instead of silently selecting a
// target that never logs.
bool own_target(std::string_view text) { return text == "quillon" || text.starts_with("quillon::"); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void put2(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

// ---- Filter ----

Filter::Filter(std::vector<Directive> directives) {
  // The most specific directive decides: a longer target before a shorter one, any target
  // before none; among directives naming the same target the last one given wins.
  std::reverse(directives.begin(), directives.end());
  std::stable_sort(directives.begin(), directives.end(), [](const Directive& a, const Directive& b) {
    size_t la = a.target ? a.target->size() + 1 : 0;
    size_t lb = b.target ? b.target->size() + 1 : 0;
    return la > lb;
  });
  for (auto& d : directives) {
    bool shadowed = std::any_of(directives_.begin(), directives_.end(),
                                [&](const Directive& kept) { return kept.target == d.target; });
    if (shadowed) continue;
    floor_ = std::min(floor_, d.threshold);
    names_targets_ = names_targets_ || d.target.has_value();
    directives_.push_back(std::move(d));
  }
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_)
    if (!d.target || target.starts_with(*d.target)) return static_cast<int>(level) >= d.threshold;
  return false;
}

Filter::Directive parse_directive(std::string_view text) {
  text = trim(text);
  if (text.find_first_of("[]{}") != std::string_view::npos)
    throw Error("span and field conditions are not supported");
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto threshold = parse_level(text)) return {std::nullopt, *threshold};
    if (valid_target(text) && own_target(text)) return {std::string(text), 0};
    throw Error(std::string(kBadLevel));
  }
  auto target = text.substr(0, eq);
  auto level = text.substr(eq + 1);
  if (target.empty()) throw Error("missing target before `=`");
  if (!valid_target(target)) throw Error("invalid target; expected letters, digits, `_`, `-` and `::`");
  if (level.find('=') != std::string_view::npos) throw Error("more than one `=`");
  auto threshold = parse_level(level);
  if (!threshold) throw Error(std::string(kBadLevel));
  return {std::string(target), *threshold};
}

std::optional<Filter> parse_filter(std::string_view text, std::string* complaints) {
  std::vector<Filter::Directive> directives;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = std::min(text.find(',', start), text.size());
    auto piece = text.substr(start, comma - start);
    start = comma + 1;
    if (trim(piece).empty()) continue;
    try {
      directives.push_back(parse_directive(piece));
    } catch (const Error& e) {
      if (!complaints) return std::nullopt;
      *complaints += fmt::format("ignoring `{}`: {}\n", piece, e.render());
    }
  }
  return Filter(std::move(directives));
}

Filter select_filter(const char* env_value, std::string_view level_text, std::string& complaints) {
  if (env_value && is_valid_utf8(env_value)) {
    if (auto filter = parse_filter(env_value, nullptr)) return std::move(*filter);
  }
  return std::move(*parse_filter(level_text, &complaints));
}

// ---- Line format ----

void format_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  static constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  auto c = to_civil(when);
  if (c.year >= 0 && c.year <= 9999) {
    char year[4];
    put2(year, static_cast<unsigned>(c.year / 100));
    put2(year + 2, static_cast<unsigned>(c.year % 100));
    out.append(year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  }
  // "-MM-DDTHH:MM:SS.uuuuuuZ "
  char rest[] = "-00-00T00:00:00.000000Z ";
  put2(rest + 1, c.month);
  put2(rest + 4, c.day);
  put2(rest + 7, c.hour);
  put2(rest + 10, c.minute);
  put2(rest + 13, c.second);
  put2(rest + 16, c.micros / 10000);
  put2(rest + 18, c.micros / 100 % 100);
  put2(rest + 20, c.micros % 100);
  out.append(rest, sizeof rest - 1);
  out += kLevels[static_cast<size_t>(level) % 5];
  out += ' ';
  out += target;
  out += ": ";
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '\n';
}

// ---- Writer ----

namespace {
// Queued lines are packed into chunks of this size, so a line costs no allocation of its
// own and the queue holds memory only for lines actually waiting.
constexpr size_t kChunkBytes = 64 * 1024;
// Emptied chunks kept for reuse; more are freed, so a burst's memory goes back.
constexpr size_t kSpareChunks = 2;
}  // namespace

struct LogWriter::State {
  std::mutex mutex;
  std::condition_variable wake_writer;   // lines or the stop queued, or the hand-over
  std::condition_variable wake_stopper;  // room freed, or the stop reached
  std::vector<std::string> chunks;       // waiting lines, oldest first
  std::vector<std::string> spare;
  size_t queued = 0;  // lines in `chunks`
  size_t capacity = kQueueCapacity;
  bool writer_idle = false;
  bool closing = false;       // a stop was asked for: no more lines are taken
  bool stop_queued = false;   // the stop stands behind the waiting lines
  bool stop_reached = false;  // every line before the stop is written
  bool handed_over = false;
  bool closed = false;  // the writer closed the file and is ending
  std::atomic<uint64_t> dropped{0};
  int fd = -1;
  std::thread thread;
};

namespace {

// Straight to the descriptor, without a stdio buffer: nothing else in the process (an exit
// flushing every stream, say) can then wait on the writer's lock while the disk hangs.
void write_all(int fd, const std::string& bytes) {
  const char* at = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
#ifdef _WIN32
    auto n = ::_write(fd, at, static_cast<unsigned>(std::min<size_t>(left, 1u << 30)));
#else
    auto n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
#endif
    // A failed write loses the rest of its lines; the next batch is tried again.
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void close_fd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

void run_writer(const std::shared_ptr<LogWriter::State>& state) {
  auto& s = *state;
  std::vector<std::string> batch;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.chunks.empty()) {
      if (s.stop_queued) break;
      s.writer_idle = true;
      s.wake_writer.wait(lock, [&] { return !s.chunks.empty() || s.stop_queued; });
      s.writer_idle = false;
      continue;
    }
    batch.swap(s.chunks);
    s.queued = 0;
    lock.unlock();
    s.wake_stopper.notify_all();
    for (const auto& chunk : batch) write_all(s.fd, chunk);
    lock.lock();
    for (auto& chunk : batch) {
      if (s.spare.size() < kSpareChunks && chunk.capacity() <= kChunkBytes) {
        chunk.clear();
        s.spare.push_back(std::move(chunk));
      }
    }
    batch.clear();
  }
  s.stop_reached = true;
  s.wake_stopper.notify_all();
  s.wake_writer.wait(lock, [&] { return s.handed_over; });
  lock.unlock();
  close_fd(s.fd);
  lock.lock();
  s.closed = true;
  lock.unlock();
  s.wake_stopper.notify_all();
}

}  // namespace

std::shared_ptr<LogWriter> LogWriter::start(int fd, size_t capacity) {
  std::shared_ptr<LogWriter> writer(new LogWriter());
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->capacity = capacity;
  try {
    state->thread = std::thread([state] { run_writer(state); });
  } catch (const std::exception& e) {
    close_fd(fd);
    throw Error("failed to start the log writer thread", e.what());
  }
  writer->state_ = std::move(state);
  return writer;
}

LogWriter::~LogWriter() { stop(); }

bool LogWriter::push(std::string_view line) noexcept {
  auto& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.closing) return false;
    if (s.queued >= s.capacity) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    try {
      if (s.chunks.empty() || s.chunks.back().size() + line.size() > s.chunks.back().capacity()) {
        if (!s.spare.empty() && line.size() <= kChunkBytes) {
          s.chunks.push_back(std::move(s.spare.back()));
          s.spare.pop_back();
        } else {
          s.chunks.emplace_back().reserve(std::max(kChunkBytes, line.size()));
        }
      }
      s.chunks.back().append(line);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++s.queued;
    std::swap(wake, s.writer_idle);
  }
  if (wake) s.wake_writer.notify_one();
  return true;
}

uint64_t LogWriter::dropped() const noexcept { return state_->dropped.load(std::memory_order_relaxed); }

bool LogWriter::stop(std::chrono::milliseconds hand_over, std::chrono::milliseconds finish) noexcept {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closing) return false;
  s.closing = true;
  // The stop takes a place in the queue like a line does.
  if (!s.wake_stopper.wait_for(lock, hand_over, [&] { return s.queued < s.capacity; })) {
    // The writer still writes what is queued when it can, and then ends by itself.
    s.stop_queued = true;
    s.handed_over = true;
    lock.unlock();
    s.wake_writer.notify_one();
    // Standard output belongs to the helper protocol, so this goes to standard error.
    ignore_failure([] {
      std::fputs(fmt::format(kShutdownNotSent, kShutdownMessage).c_str(), stderr);
      std::fflush(stderr);
    });
    s.thread.detach();
    return false;
  }
  s.stop_queued = true;
  lock.unlock();
  s.wake_writer.notify_one();
  lock.lock();
  const auto deadline = std::chrono::steady_clock::now() + finish;
  bool reached = s.wake_stopper.wait_until(lock, deadline, [&] { return s.stop_reached; });
  s.handed_over = true;
  s.wake_writer.notify_one();
  // A writer that reached the stop has nothing left but closing the file; that close can
  // hang on a network file system, so it is waited for only within the same limit.
  bool closed = reached && s.wake_stopper.wait_until(lock, deadline, [&] { return s.closed; });
  lock.unlock();
  if (closed)
    s.thread.join();
  else
    s.thread.detach();
  return reached;
}

bool LogWriter::wait_closed(std::chrono::milliseconds limit) const noexcept {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.closing) return false;
  return s.wake_stopper.wait_for(lock, limit, [&] { return s.closed; });
}

// ---- The process-wide facility ----

namespace detail {
std::atomic<uint8_t> g_gate{kOff};
}  // namespace detail

namespace {
std::atomic<bool> g_installed{false};
// Set once and never freed: emitters on any thread may still hold them at exit.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<LogWriter*> g_writer{nullptr};
std::shared_ptr<LogWriter>* g_writer_owner = nullptr;

int open_append(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
#endif
}

int open_log_file(const std::filesystem::path& path) {
  if (int fd = open_append(path); fd >= 0) return fd;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error("failed to create log directory", os_error_text(ec));
  }
  if (int fd = open_append(path); fd >= 0) return fd;
  throw Error("failed to create log file", errno_text(errno));
}
}  // namespace

bool detail::enabled_by_target(Level level, std::string_view target) noexcept {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  return filter && filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  LogWriter* writer = g_writer.load(std::memory_order_acquire);
  if (!writer) return;
  ignore_failure([&] {
    thread_local std::string line;
    line.clear();
    format_line(line, std::chrono::system_clock::now(), level, target, message, fields);
    writer->push(line);
    if (line.capacity() > kChunkBytes) std::string().swap(line);
  });
}

uint64_t dropped_lines() noexcept {
  LogWriter* writer = g_writer.load(std::memory_order_acquire);
  return writer ? writer->dropped() : 0;
}

bool wait_for_log_writer(std::chrono::milliseconds limit) noexcept {
  LogWriter* writer = g_writer.load(std::memory_order_acquire);
  return writer && writer->wait_closed(limit);
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void LogGuard::release() noexcept {
  if (!writer_) return;
  // Events after the release are lost anyway; closing the gate spares their formatting.
  if (g_writer.load(std::memory_order_acquire) == writer_.get())
    detail::g_gate.store(kOff, std::memory_order_relaxed);
  writer_->stop();
  writer_.reset();
}

LogGuard init_logging(std::string_view dir, std::string_view file, std::string_view level,
                      std::chrono::system_clock::time_point start) {
  std::string name(file);
  if (name.empty()) {
    auto c = to_civil(start);
    name = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  }
  int fd = open_log_file(path_from_utf8(dir) / path_from_utf8(name));
  auto writer = LogWriter::start(fd);

  std::string complaints;
  Filter filter = select_filter(std::getenv(kFilterVariable.data()), level, complaints);
  if (!complaints.empty()) {
    std::fputs(complaints.c_str(), stderr);
    std::fflush(stderr);
  }

  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    writer->stop();
    throw Error("failed to install the logging facility",
                "a global default trace dispatcher has already been set");
  }
  auto* installed = new Filter(std::move(filter));
  g_filter.store(installed, std::memory_order_release);
  g_writer_owner = new std::shared_ptr<LogWriter>(writer);
  g_writer.store(writer.get(), std::memory_order_release);
  uint8_t gate = static_cast<uint8_t>(installed->floor());
  if (installed->names_targets()) gate |= detail::kNamesTargets;
  detail::g_gate.store(gate, std::memory_order_release);
  return LogGuard(std::move(writer));
}

}  // namespace quillon::logging
