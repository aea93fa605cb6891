// A small strict JSON reader that knows where it is: every failure carries the member
// path reached ("smtp.port", "policy.local_ips[1]"), the line and column where reading
// stopped, and whether the text was malformed (syntax) or well-formed but unwanted
// (data). Repeated member names are caught where the caller cares about them. Boost.JSON
// cannot report either, so documents that must be read this way go through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "error.hpp"

namespace quillon::json {

enum class ErrorCategory { Syntax, Data };

// A failed read. Its text (what(), render()) is "{path}: {message} at line {line} column {column}",
// without the path part when the path is empty.
class ReadError : public Error {
 public:
  ReadError(ErrorCategory category, std::string path, std::string message, size_t line, size_t column);

  ErrorCategory category() const { return category_; }
  const std::string& path() const { return path_; }
  // The message alone, without path and position.
  const std::string& bare_message() const { return bare_message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  ErrorCategory category_;
  std::string path_;
  std::string bare_message_;
  size_t line_;
  size_t column_;
};

// Reads `text` as one JSON value followed by nothing but whitespace. Throws ReadError on
// malformed text and on an object that names a member twice.
boost::json::value parse_strict(std::string_view text);

enum class Kind { Null, Bool, Number, String, Object, Array };

// A number as written: an integer when it has neither fraction nor exponent and fits 64 bits
// (negative ones in int64, others in uint64), else a double.
struct Number {
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A cursor over one JSON text. Callers pull values in document order; objects and arrays
// are walked with begin_*/next_*. Paths are kept by the caller through PathSegment guards.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // Skips whitespace and tells what comes next; a syntax error at the end of the text or at
  // a character that starts no value.
  Kind peek();

  void read_null();
  bool read_bool();
  Number read_number();
  std::string read_string();

  // Objects: begin_object(), then next_member() gives each name (the ':' consumed) until it
  // gives nullopt after the closing brace.
  void begin_object();
  std::optional<std::string> next_member();

  // Arrays: begin_array(), then next_element() is true before each element and false after ']'.
  void begin_array();
  bool next_element();

  // Consumes one whole value of any kind.
  void skip_value();

  // Only whitespace may follow the last value.
  void finish();

  // The serde-style description of the value ahead, for an "invalid type" message:
  // "string \"x\"", "integer `1`", "map", ... Scalars are consumed; an object or array is not.
  std::string describe_unexpected();

  // Path bookkeeping: a segment lives as long as its guard.
  class PathSegment {
   public:
    PathSegment(Reader& reader, std::string_view name);
    PathSegment(Reader& reader, size_t index);
    ~PathSegment();
    PathSegment(const PathSegment&) = delete;
    PathSegment& operator=(const PathSegment&) = delete;

   private:
    Reader& reader_;
    size_t saved_size_;
  };
  const std::string& path() const { return path_; }

  // Failure at the last consumed character.
  [[noreturn]] void fail_data(std::string message) const;
  [[noreturn]] void fail_syntax(std::string message) const;
  // Failure at the next, not yet consumed character.
  [[noreturn]] void fail_syntax_ahead(std::string message) const;

 private:
  [[noreturn]] void fail_at(ErrorCategory category, std::string message, size_t index) const;
  void skip_ws();
  void expect_literal(std::string_view word);
  void enter();
  void leave() { --depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  // A member name was read; its ':' is consumed with the value.
  bool pending_colon_ = false;
  std::string path_;
  // After begin_object/begin_array: no member/element read yet.
  std::vector<bool> first_;
};

// Reads the value at the reader's cursor as parse_strict reads a whole text (a member
// named twice in one of its objects is refused).
boost::json::value read_value(Reader& reader);

// Appends `text` as a JSON string: quote and backslash escaped, control characters as
// \b \f \n \r \t or \u00XX, everything else (non-ASCII included) unchanged.
void append_string(std::string& out, std::string_view text);

// The serde-style texts of found values used in "invalid type"/"invalid value" messages.
std::string describe_float(double value);  // "floating point `25.0`"

}  // namespace quillon::json
