// The project's one error type: a message with a chain of causes, outermost first,
// plus the two renderings people see (the ": " chain and the exit report) and the
// quoted `{:?}` form that many messages use.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillon {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string context, const Error& cause);
  Error(std::string context, std::string cause) : chain_{std::move(context), std::move(cause)} {}

  // Outermost text first, innermost last.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& message() const noexcept { return chain_.front(); }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // The whole chain joined by ": ", the form used in rows, replies and log fields.
  std::string render() const;

  // Wraps this error in one more context text.
  Error context(std::string text) const { return Error(std::move(text), *this); }

 private:
  std::vector<std::string> chain_;
};

// Converts whatever is being handled in a catch block into an Error (a foreign
// exception keeps its what() text).
Error current_error();

// Inside a catch block: throws the current exception wrapped in `text`.
[[noreturn]] void rethrow_with_context(std::string text);

// Runs f(); any exception it throws comes out wrapped in `text`.
template <class F>
auto with_context(std::string text, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    rethrow_with_context(std::move(text));
  }
}

// A failure while recording a failure is dropped: runs f() and swallows what it throws.
template <class F>
void ignore_failure(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// The report printed when a failure ends the program: "Error: ...", then the causes.
std::string exit_report(const Error& error);

// A system error as people read it: "Address already in use (os error 98)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
// The same for an errno value from the C library (on Windows these are not system codes).
std::string errno_text(int code);

// The quoted form: a text in double quotes with backslash escapes.
std::string quote(std::string_view text);
// Appends `text` with its control characters (C0 but the tab, DEL, and C1 as UTF-8) in the
// quoted form's escapes (\n, \r, \0, \u{1b}...), without quotes; every other byte,
// backslashes and invalid UTF-8 included, goes out unchanged.
void append_controls_escaped(std::string& out, std::string_view text);
// A single character in single quotes.
std::string quote_char(char32_t c);
// None or Some("...").
std::string quote_opt(const std::optional<std::string>& text);

}  // namespace quillon
