/*
 * Builds compact JSON text in one string by appending tokens in call order. need_comma_ records
 * whether something already stands at the current level: the begin_* calls clear it, closing
 * brackets and values set it, and key clears it so that its value follows without a comma. Callers
 * must pair each begin with its end and put a key before every object member, because nothing here
 * checks either.
 */
#include "json_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json_reader.hpp"

namespace quillon::json {

// Every value and opening bracket goes through here, so the separator is decided in one place.
void Writer::before_value() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Cleared after before_value set it, so the first member inside gets no leading comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  // No before_value here: a closing brace takes no comma, and the finished object counts as a
  // value at the outer level.
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  // The value belongs to this member: no comma before it.
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  // Most texts need no escape: copied whole instead of a character at a time.
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
  });
  if (plain) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  } else {
    append_string(out_, text);
  }
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::integer(int64_t value) {
  before_value();
  // format_int fills its own buffer, so -42 is appended as the three characters "-42".
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
  return *this;
}

Writer& Writer::unsigned_integer(uint64_t value) {
  before_value();
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // Appended unchecked; the text must already be exactly one JSON value.
  out_ += json_text;
  return *this;
}

}  // namespace quillon::json
