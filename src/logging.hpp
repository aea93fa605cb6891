// Structured logging: events with a level, a target ("quillon" or "quillon::<module>"),
// a message and ordered name=value fields, filtered by directives and written to one
// file by a background thread. Emitting never blocks on the disk and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"

namespace quillon::logging {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One field of an event, already in its written form.
struct Field {
  std::string_view name;
  std::string value;
};

// A field in plain form: texts unquoted, numbers and flags as themselves.
template <class T>
Field plain(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {name, value ? "true" : "false"};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {name, std::string(std::string_view(value))};
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return {name, value.string()};
  } else {
    return {name, fmt::format("{}", value)};
  }
}

// A field in debug form: texts quoted, lists as [a, b] with quoted texts.
Field debug(std::string_view name, std::string_view value);
Field debug(std::string_view name, const std::vector<std::string>& values);

// True when an event at `level` for `target` would pass the active filter. Cheap: the
// event macros call it before any field is formatted.
bool enabled(Level level, std::string_view target) noexcept;

// Queues one event (already known to pass the filter). Never blocks, never throws.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

// Held for the whole run; releasing it stops the writer after what is queued.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();
  void release() noexcept;

 struct Writer;

 private:
  friend LogGuard init_logging(const std::filesystem::path&, const std::string&, const std::string&);
  std::shared_ptr<Writer> writer_;
};

// Sets up the process-wide facility: the log file `file` in `dir` (appended), the filter
// from QUILLON_LOG or `level_directives`, and the writer thread.
LogGuard init_logging(const std::filesystem::path& dir, const std::string& file,
                      const std::string& level_directives);

}  // namespace quillon::logging

#define QUILLON_LOG_EVENT(lvl, target, message, ...)                                    \
  do {                                                                                  \
    if (::quillon::logging::enabled((lvl), (target)))                                   \
      ::quillon::logging::emit((lvl), (target), (message), {__VA_ARGS__});              \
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
