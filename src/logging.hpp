// Structured logging: events with a level, a target ("quillon" or "quillon::<module>"),
// a message and ordered name=value fields, filtered by directives and written to one
// file by a background thread. Emitting never blocks on the disk and never fails.
//
//   LOG_INFO("quillon::renewal", "renewal pass finished", logging::plain("renewed", n),
//            logging::debug("names", names));
//
// The macros test the filter before any field is built, so an event that does not pass
// costs one atomic load and a compare (plus a short directive scan when directives
// name targets).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "path_text.hpp"

namespace quillon::logging {

// Least to most severe.
enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One field of an event, already in its written form.
struct Field {
  std::string_view name;
  std::string value;
};

namespace detail {

template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept ListLike = !TextLike<T> && requires(const T& v) {
  v.begin();
  v.end();
};

// Plain values carry peers' and posters' texts, so their control characters are escaped:
// one event stays one line.
template <class T>
void append_plain(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (TextLike<T>) {
    append_controls_escaped(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    append_controls_escaped(out, path_to_utf8(value));
  } else if constexpr (std::is_same_v<T, ::quillon::Error>) {
    append_controls_escaped(out, value.render());
  } else if constexpr (HasToString<T>) {
    append_controls_escaped(out, value.to_string());
  } else {
    append_controls_escaped(out, fmt::format("{}", value));
  }
}

template <class T>
void append_debug(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += quote_char(static_cast<unsigned char>(value));
  } else if constexpr (TextLike<T>) {
    out += quote(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += quote(path_to_utf8(value));
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *value);
      out += ')';
    }
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, element);
    }
    out += ']';
  } else if constexpr (HasToString<T>) {
    out += value.to_string();
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace detail

// A field in plain form: texts unquoted, numbers in decimal, flags as true/false,
// addresses and paths as their usual text, errors as their whole chain.
template <class T>
Field plain(std::string_view name, const T& value) {
  Field field{name, {}};
  detail::append_plain(field.value, value);
  return field;
}

// A field in debug form: texts quoted with backslash escapes, lists as [a, b] with their
// elements in debug form, optionals as None or Some(...).
template <class T>
Field debug(std::string_view name, const T& value) {
  Field field{name, {}};
  detail::append_debug(field.value, value);
  return field;
}

// The room of the writer's queue, in lines.
inline constexpr size_t kQueueCapacity = 128'000;

// A parsed filter: which events pass, by level and target.
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: every target
    int threshold;                      // lowest level index that passes; 5 passes nothing
  };

  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const noexcept;
  bool empty() const noexcept { return directives_.empty(); }
  // Below this level nothing passes, whatever the target.
  int floor() const noexcept { return floor_; }
  // False when the floor alone decides every event.
  bool names_targets() const noexcept { return names_targets_; }

 private:
  std::vector<Directive> directives_;  // most specific first
  int floor_ = 5;
  bool names_targets_ = false;
};

// One directive: "level", "target", or "target=level". Levels are off, error, warn, info,
// debug, trace in any letter case, or 0 (off) to 5 (trace). Throws Error with the reason.
Filter::Directive parse_directive(std::string_view text);

// Comma-separated directives, empty pieces skipped. A piece that does not parse is left
// out and its complaint appended to `complaints` as "ignoring `{}`: {}\n"; when
// `complaints` is null, the first bad piece makes the result nullopt instead.
std::optional<Filter> parse_filter(std::string_view text, std::string* complaints);

// The filter of a run: `env_value` (the QUILLON_LOG variable, null when unset) when it is
// valid UTF-8 and every piece parses, else `level_text` with complaints for bad pieces.
Filter select_filter(const char* env_value, std::string_view level_text, std::string& complaints);

// Appends one finished log line, line feed included.
void format_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// The background writer: a bounded queue of lines and the one thread that writes them
// to the file descriptor `fd`, which it owns and closes at the stop.
class LogWriter {
 public:
  // Starts the thread; throws Error when it cannot.
  static std::shared_ptr<LogWriter> start(int fd, size_t capacity = kQueueCapacity);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one whole line without waiting; false when it was dropped (queue full, or the
  // writer was stopped).
  bool push(std::string_view line) noexcept;
  // Lines dropped because the queue was full.
  uint64_t dropped() const noexcept;
  // Queues the stop behind the waiting lines (waiting at most `hand_over` for room), then
  // waits at most `finish` for the writer to write them; returns whether it did. Only
  // the first call does anything.
  bool stop(std::chrono::milliseconds hand_over = std::chrono::milliseconds(100),
            std::chrono::milliseconds finish = std::chrono::seconds(1)) noexcept;
  // After a stop, waits at most `limit` for the writer to write what was queued before it
  // and close the file, however long the stop itself waited; returns whether it has. Before
  // any stop it returns false at once: the writer would never end.
  bool wait_closed(std::chrono::milliseconds limit) const noexcept;

  struct State;

 private:
  LogWriter() = default;
  std::shared_ptr<State> state_;
};

// Held for the whole run; releasing it stops the writer after what is queued (at most
// 100 ms to hand the stop over, then at most 1 s).
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard() { release(); }
  void release() noexcept;

 private:
  std::shared_ptr<LogWriter> writer_;
};

// Sets up the process-wide facility once, from the configuration's log section: the log
// file (`file` in `dir`, appended; an empty `file` is named after the UTC date of `start`),
// the writer, and the filter from QUILLON_LOG or the `level` directives. Throws Error on
// failure.
LogGuard init_logging(std::string_view dir, std::string_view file, std::string_view level,
                      std::chrono::system_clock::time_point start);

// Lines dropped so far by the process-wide writer because its queue was full.
uint64_t dropped_lines() noexcept;

// wait_closed for the process-wide writer; false at once when none was set up. A process
// that must not lose the lines of a release that gave up waits here before it ends, as the
// service stand-in of the tests does.
bool wait_for_log_writer(std::chrono::milliseconds limit) noexcept;

namespace detail {
// Low three bits: the floor of the installed filter (5 before set-up and after the stop);
// bit 3: directives name targets, so events at or above the floor need the full check.
inline constexpr uint8_t kNamesTargets = 8;
extern std::atomic<uint8_t> g_gate;
bool enabled_by_target(Level level, std::string_view target) noexcept;
}  // namespace detail

// True when an event at `level` for `target` would pass the active filter.
inline bool enabled(Level level, std::string_view target) noexcept {
  uint8_t gate = detail::g_gate.load(std::memory_order_relaxed);
  if (static_cast<uint8_t>(level) < (gate & 7)) return false;
  if (!(gate & detail::kNamesTargets)) return true;
  return detail::enabled_by_target(level, target);
}

// Formats and queues one event (already known to pass the filter). Never blocks on the
// disk, never throws.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

}  // namespace quillon::logging

#define QUILLON_LOG_EVENT(lvl, target, message, ...)                       \
  do {                                                                     \
    if (::quillon::logging::enabled((lvl), (target)))                      \
      ::quillon::logging::emit((lvl), (target), (message), {__VA_ARGS__}); \
  } while (0)

#define LOG_TRACE(target, message, ...) \
  QUILLON_LOG_EVENT(::quillon::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
  QUILLON_LOG_EVENT(::quillon::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  QUILLON_LOG_EVENT(::quillon::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  QUILLON_LOG_EVENT(::quillon::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(target, message, ...) \
  QUILLON_LOG_EVENT(::quillon::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
