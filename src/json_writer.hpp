// A small JSON writer for replies whose member order is fixed: members come out in the order
// they are written, compact (no whitespace between tokens). Strings go through
// json::append_string, the escapes every JSON text of the program uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member name; its value follows.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& integer(int64_t value);
  Writer& unsigned_integer(uint64_t value);
  Writer& null();
  // A value already written as JSON text (for example config_to_json's).
  Writer& raw(std::string_view json_text);

  // key(name) followed by the value; an empty optional is written as null.
  Writer& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& member(std::string_view name, const char* text) { return key(name).string(text); }
  Writer& member(std::string_view name, const std::string& text) { return key(name).string(text); }
  Writer& member(std::string_view name, bool value) { return key(name).boolean(value); }
  Writer& member(std::string_view name, int64_t value) { return key(name).integer(value); }
  Writer& member(std::string_view name, uint64_t value) { return key(name).unsigned_integer(value); }
  Writer& member(std::string_view name, const std::optional<std::string>& text) {
    key(name);
    return text ? string(*text) : null();
  }
  Writer& member(std::string_view name, const std::optional<int64_t>& value) {
    key(name);
    return value ? integer(*value) : null();
  }

  // A place to come back to: rewind() drops everything written after mark().
  struct Mark {
    size_t size;
    bool need_comma;
  };
  Mark mark() const { return {out_.size(), need_comma_}; }
  void rewind(Mark m) {
    out_.resize(m.size);
    need_comma_ = m.need_comma;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void before_value();
  std::string out_;
  // A value or member was written at this level, so the next one needs a comma.
  bool need_comma_ = false;
};

}  // namespace quillon::json
