/*
 * Reads JSON text strictly through a pull interface. Callers ask peek for the kind of the next
 * value and call the matching read_ or begin_ method. They walk objects with next_member and
 * arrays with next_element until those report the end. Reader keeps a position, a nesting depth,
 * one "first item" flag per open container, a pending-colon flag, and a dotted path that
 * PathSegment objects extend and restore. Every failure throws ReadError with a line and column
 * derived from the offset. build_value drives the reader into a boost::json value and refuses
 * duplicate member names. parse_strict also refuses trailing text, and append_string and
 * describe_float format text for output and messages.
 */
#include "json_reader.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utf8.hpp"

namespace quillon::json {

namespace {

// Deeper documents are refused rather than risking the stack on hostile input.
constexpr size_t kMaxDepth = 128;

// A string value quoted in a message: a peer's 1 MiB value must not become a 1 MiB error.
constexpr size_t kQuotedStringLimit = 256;

std::string quote_cut(std::string_view text) {
  // Strings of up to 256 bytes are quoted whole. Longer ones are cut at utf8_cut_point's offset
  // and followed by an ellipsis and the count of dropped bytes, e.g. a 1000-byte string cut at 256
  // ends in "… (744 more bytes)".
  if (text.size() <= kQuotedStringLimit) return quote(text);
  const size_t cut = utf8_cut_point(text, kQuotedStringLimit);
  return fmt::format("{}\u2026 ({} more bytes)", quote(text.substr(0, cut)), text.size() - cut);
}

std::string error_text(const std::string& path, const std::string& message, size_t line, size_t column) {
  // At the top level the path is empty, so no prefix is written.
  if (path.empty()) return fmt::format("{} at line {} column {}", message, line, column);
  return fmt::format("{}: {} at line {} column {}", path, message, line, column);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0.
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are refused because they could only encode ASCII again.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // An E0 lead needs a second byte of at least A0, and an F0 lead one of at least 90; both rules
    // refuse overlong forms.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    // An F4 lead with a second byte of at most 8F keeps the code point at or below U+10FFFF.
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  return len;
}

}  // namespace

ReadError::ReadError(ErrorCategory category, std::string path, std::string message, size_t line,
                     size_t column)
    : Error(error_text(path, message, line, column)),
      category_(category),
      path_(std::move(path)),
      bare_message_(std::move(message)),
      line_(line),
      column_(column) {}

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::fail_at(ErrorCategory category, std::string message, size_t index) const {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Member names on the path are a peer's text and may be of any length.
  throw ReadError(category, cut_body_text(path_), std::move(message), line, index - line_start);
}

void Reader::fail_data(std::string message) const { fail_at(ErrorCategory::Data, std::move(message), pos_); }

void Reader::fail_syntax(std::string message) const {
  fail_at(ErrorCategory::Syntax, std::move(message), pos_);
}

void Reader::fail_syntax_ahead(std::string message) const {
  // Points one past the current character, clamped to the text's end, so the column covers the
  // offending character as if it had been read.
  fail_at(ErrorCategory::Syntax, std::move(message), std::min(pos_ + 1, text_.size()));
}

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

void Reader::enter() {
  // The depth is raised before it is checked, so the 129th nested container fails.
  if (++depth_ > kMaxDepth) fail_syntax("recursion limit exceeded");
}

Kind Reader::peek() {
  // The colon left pending by next_member is consumed here, when the member's value is asked for.
  // read_ methods call peek again, but by then the flag is already cleared.
  if (pending_colon_) {
    pending_colon_ = false;
    skip_ws();
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
    if (text_[pos_] != ':') fail_syntax_ahead("expected `:`");
    ++pos_;
  }
  skip_ws();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '-':
      return Kind::Number;
    default:
      if (text_[pos_] >= '0' && text_[pos_] <= '9') return Kind::Number;
      fail_syntax_ahead("expected value");
  }
}

// A literal cut short at the end reports EOF; a wrong character, as in "nulx", reports "expected
// ident".
void Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    if (text_[pos_] != c) fail_syntax_ahead("expected ident");
    ++pos_;
  }
}

void Reader::read_null() {
  if (peek() != Kind::Null) fail_syntax_ahead("expected value");
  expect_literal("null");
}

bool Reader::read_bool() {
  if (peek() != Kind::Bool) fail_syntax_ahead("expected value");
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

Number Reader::read_number() {
  if (peek() != Kind::Number) fail_syntax_ahead("expected value");
  const size_t start = pos_;
  auto at_digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  auto need_digit = [&] {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    if (!at_digit()) fail_syntax_ahead("invalid number");
  };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  need_digit();
  const size_t int_start = pos_;
  // A leading zero may not be followed by a digit: "0.5" is accepted, "01" is refused.
  if (text_[pos_] == '0') {
    ++pos_;
    if (at_digit()) fail_syntax_ahead("invalid number");
  } else {
    while (at_digit()) ++pos_;
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    // A '.' must be followed by a digit, so "1." is refused; the exponent likewise needs a digit
    // after its optional sign.
    need_digit();
    while (at_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    need_digit();
    while (at_digit()) ++pos_;
  }
  Number out;
  if (!is_float) {
    uint64_t magnitude = 0;
    // Only the integer digits are converted; the sign is applied separately below.
    auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (ec == std::errc{}) {
      // "-0" has neither fraction nor exponent: it is the integer zero, in range wherever 0 is.
      if (!negative || magnitude == 0) {
        out.type = Number::Type::Unsigned;
        out.u = magnitude;
        return out;
      }
      // Negative values go down to 2^63. Exactly 2^63 becomes INT64_MIN directly, because negating
      // it as int64_t would overflow.
      if (magnitude <= uint64_t{1} << 63) {
        out.type = Number::Type::Signed;
        out.i = magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return out;
      }
    }
    // Too large for 64 bits: read as a floating-point number, as the grammar allows.
  }
  // This path is also reached when from_chars overflows on an integer: "18446744073709551616"
  // becomes a Float.
  out.type = Number::Type::Float;
  // The slice includes the sign, fraction and exponent.
  std::string_view digits = text_.substr(start, pos_ - start);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; only overflow is refused.
    std::string copy(digits);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) fail_syntax("number out of range");
    out.f = v;
  } else if (ec != std::errc{}) {
    fail_syntax("invalid number");
  }
  return out;
}

std::string Reader::read_string() {
  if (peek() != Kind::String) fail_syntax_ahead("expected value");
  // Steps past the opening quote.
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      // The position is advanced first so that the column covers the control character.
      ++pos_;
      fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // Non-ASCII bytes are copied only as whole well-formed sequences.
      size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) {
        ++pos_;
        fail_syntax("invalid unicode code point");
      }
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto read_hex4 = [&]() -> uint32_t {
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string");
            int h = hex_digit(text_[pos_++]);
            if (h < 0) fail_syntax("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return v;
        };
        uint32_t cp = read_hex4();
        // A low surrogate with no high surrogate before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail_syntax("unexpected end of hex escape");
          }
          pos_ += 2;
          uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail_syntax("invalid escape");
    }
  }
}

void Reader::begin_object() {
  if (peek() != Kind::Object) fail_syntax_ahead("expected value");
  ++pos_;
  enter();
  // The new container's flag starts true, so its first item needs no comma.
  first_.push_back(true);
}

std::optional<std::string> Reader::next_member() {
  skip_ws();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
  // The closing brace pops this object's flag and undoes the depth raised by begin_object.
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    leave();
    return std::nullopt;
  }
  // After the first member a comma is required, and a '}' directly after that comma is a trailing
  // comma.
  if (!first_.back()) {
    if (text_[pos_] != ',') fail_syntax_ahead("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object");
    if (text_[pos_] == '}') fail_syntax_ahead("trailing comma");
  }
  first_.back() = false;
  // For example, "{,}" reaches this line and fails here.
  if (text_[pos_] != '"') fail_syntax_ahead("key must be a string");
  std::string key = read_string();
  // The colon is consumed with the value, so a complaint about the name itself points at the
  // name's closing quote.
  pending_colon_ = true;
  return key;
}

void Reader::begin_array() {
  if (peek() != Kind::Array) fail_syntax_ahead("expected value");
  ++pos_;
  enter();
  first_.push_back(true);
}

bool Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') fail_syntax_ahead("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a list");
    if (text_[pos_] == ']') fail_syntax_ahead("trailing comma");
  }
  first_.back() = false;
  return true;
}

// Consumes any value fully, recursing into containers; nesting still counts against the depth
// limit through enter.
void Reader::skip_value() {
  switch (peek()) {
    case Kind::Null:
      read_null();
      return;
    case Kind::Bool:
      read_bool();
      return;
    case Kind::Number:
      read_number();
      return;
    case Kind::String:
      read_string();
      return;
    case Kind::Object:
      begin_object();
      while (next_member()) skip_value();
      return;
    case Kind::Array:
      begin_array();
      while (next_element()) skip_value();
      return;
  }
}

void Reader::finish() {
  skip_ws();
  // Only whitespace may follow the value.
  if (pos_ < text_.size()) fail_syntax_ahead("trailing characters");
}

std::string Reader::describe_unexpected() {
  switch (peek()) {
    case Kind::Null:
      read_null();
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", read_bool());
    case Kind::Number: {
      Number n = read_number();
      switch (n.type) {
        case Number::Type::Unsigned:
          return fmt::format("integer `{}`", n.u);
        case Number::Type::Signed:
          return fmt::format("integer `{}`", n.i);
        case Number::Type::Float:
          return describe_float(n.f);
      }
      return {};
    }
    case Kind::String:
      return "string " + quote_cut(read_string());
    // For objects and arrays only the kind is named, and the reader is left at the opening
    // bracket.
    case Kind::Object:
      return "map";
    case Kind::Array:
      return "sequence";
  }
  return {};
}

// Names are joined with '.', and indexes are appended as "[n]", giving paths such as "a.b[2].c".
Reader::PathSegment::PathSegment(Reader& reader, std::string_view name)
    : reader_(reader), saved_size_(reader.path_.size()) {
  if (!reader_.path_.empty()) reader_.path_ += '.';
  reader_.path_ += name;
}

Reader::PathSegment::PathSegment(Reader& reader, size_t index)
    : reader_(reader), saved_size_(reader.path_.size()) {
  reader_.path_ += fmt::format("[{}]", index);
}

// Truncates back to the length saved at construction, so each segment removes only what it added;
// segments must end in reverse order of creation, as scoped objects do.
Reader::PathSegment::~PathSegment() { reader_.path_.resize(saved_size_); }

namespace {

boost::json::value build_value(Reader& reader) {
  switch (reader.peek()) {
    case Kind::Null:
      reader.read_null();
      return nullptr;
    case Kind::Bool:
      return reader.read_bool();
    case Kind::Number: {
      Number n = reader.read_number();
      switch (n.type) {
        case Number::Type::Unsigned:
          // Unsigned values that fit are stored as int64; only values above INT64_MAX stay uint64.
          if (n.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n.u);
          return n.u;
        case Number::Type::Signed:
          return n.i;
        case Number::Type::Float:
          return n.f;
      }
      return nullptr;
    }
    case Kind::String:
      return boost::json::string(reader.read_string());
    case Kind::Object: {
      boost::json::object obj;
      reader.begin_object();
      while (auto key = reader.next_member()) {
        // The check comes before the segment is pushed, so the error path names the containing
        // object, and it is reported as a Data error rather than a Syntax error.
        if (obj.contains(*key)) reader.fail_data(fmt::format("duplicate field `{}`", cut_body_text(*key)));
        Reader::PathSegment segment(reader, *key);
        boost::json::value v = build_value(reader);
        obj.emplace(*key, std::move(v));
      }
      return obj;
    }
    case Kind::Array: {
      boost::json::array arr;
      reader.begin_array();
      while (reader.next_element()) {
        // arr.size() before the push is the new element's index.
        Reader::PathSegment segment(reader, arr.size());
        arr.push_back(build_value(reader));
      }
      return arr;
    }
  }
  return nullptr;
}

}  // namespace

boost::json::value read_value(Reader& reader) { return build_value(reader); }

boost::json::value parse_strict(std::string_view text) {
  Reader reader(text);
  boost::json::value v = build_value(reader);
  reader.finish();
  return v;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string describe_float(double value) {
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value < 0 ? "floating point `-inf`" : "floating point `inf`";
  // The shortest digits that read back as the same double, written out positionally (never
  // with an exponent), with ".0" added to whole numbers.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as the same double.
  // For example, 1234.5 gives "1.2345e+03": digits "12345" and exponent 3, so point is 4 and the
  // text is "1234.5".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi accepts the exponent's leading '+' or '-'.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string text;
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // For example, 0.001 gives "1e-03": point is -2, so the text is "0." plus two zeros plus "1".
    text = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // For example, 1e20 gives "1" followed by twenty zeros and ".0".
    text = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return "floating point `" + sign + text + "`";
}

}  // namespace quillon::json
