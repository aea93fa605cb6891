#include "cgp_parser.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "error.hpp"
#include "utf8.hpp"

namespace quillon {

namespace {

// Byte classes, looked up once per byte in the hot loops.
enum : uint8_t {
  kWhite = 1,
  kBareKey = 2,
  kAtomEnd = 4,
  kGroupByte = 8,  // a byte that matters inside a group: brackets and the double quote
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\r")) t[c] |= kWhite | kAtomEnd;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kBareKey;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kBareKey;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kBareKey;
  for (unsigned char c : std::string_view("-.@_")) t[c] |= kBareKey;
  for (unsigned char c : std::string_view("),;}]")) t[c] |= kAtomEnd;
  for (unsigned char c : std::string_view("()[]{}\"")) t[c] |= kGroupByte;
  return t;
}
constexpr auto kClasses = make_classes();

bool has(char c, uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

char closer_of(char opener) {
  switch (opener) {
    case '(': return ')';
    case '[': return ']';
    default: return '}';
  }
}

// A byte shown as the character of the same code point, escaped where it is not printable.
std::string quote_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  if ((b >= 0x80 && b <= 0xA0) || b == 0xAD) return fmt::format("'\\u{{{:x}}}'", b);
  return quote_char(b);
}

// First double quote or backslash in [p, end), eight bytes at a time. Quoted values hold
// whole certificates, so this loop is where parsing spends its time.
const char* find_quote_or_backslash(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  constexpr uint64_t kQuotes = kOnes * '"';
  constexpr uint64_t kSlashes = kOnes * '\\';
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t q = w ^ kQuotes;
    uint64_t s = w ^ kSlashes;
    uint64_t hit = ((q - kOnes) & ~q & kHighs) | ((s - kOnes) & ~s & kHighs);
    if (hit) break;
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// A quoted key from just after its opening quote: escapes resolved, closing quote consumed.
std::string read_quoted_key(cgp_grammar::ParserState& s) {
  std::string key;
  const char* begin = s.input.data();
  const char* end = begin + s.input.size();
  const char* p = begin + s.pos;
  while (true) {
    const char* hit = find_quote_or_backslash(p, end);
    key.append(p, hit);
    if (hit == end) throw Error(fmt::format("unterminated string at byte {}", s.input.size()));
    if (*hit == '"') {
      s.pos = static_cast<std::size_t>(hit - begin) + 1;
      return key;
    }
    if (hit + 1 == end) throw Error(fmt::format("trailing backslash at byte {}", s.input.size()));
    key.push_back(hit[1]);
    p = hit + 2;
  }
}

}  // namespace

namespace cgp_grammar {

bool is_white_space(char c) { return has(c, kWhite); }

void skip_white_space(ParserState& s) {
  while (s.pos < s.input.size() && has(s.input[s.pos], kWhite)) ++s.pos;
}

void expect_char(ParserState& s, char c) {
  if (s.pos >= s.input.size())
    throw Error(fmt::format("expected {}, got EOF at byte {}", quote_byte(c), s.pos));
  char got = s.input[s.pos];
  if (got != c)
    throw Error(fmt::format("expected {}, got {} at byte {}", quote_byte(c), quote_byte(got), s.pos));
  ++s.pos;
}

void skip_quoted(ParserState& s) {
  expect_char(s, '"');
  const char* begin = s.input.data();
  const char* end = begin + s.input.size();
  const char* p = begin + s.pos;
  while (true) {
    p = find_quote_or_backslash(p, end);
    if (p == end) throw Error(fmt::format("unterminated string near byte {}", s.input.size()));
    if (*p == '"') {
      s.pos = static_cast<std::size_t>(p - begin) + 1;
      return;
    }
    if (p + 1 == end) throw Error(fmt::format("trailing backslash at byte {}", s.input.size()));
    p += 2;
  }
}

void skip_balanced(ParserState& s, char opener, char closer) {
  expect_char(s, opener);
  // The groups still open, innermost last: an explicit stack instead of recursion, so
  // deeply nested input cannot exhaust the call stack. Running out of input names the
  // innermost open group's opener, as a nested descent would.
  std::string openers(1, opener);
  char awaited = closer;
  const std::size_t n = s.input.size();
  while (true) {
    while (s.pos < n && !has(s.input[s.pos], kGroupByte)) ++s.pos;
    if (s.pos >= n) throw Error(fmt::format("unbalanced {} near byte {}", quote_byte(openers.back()), n));
    char c = s.input[s.pos];
    if (c == awaited) {
      ++s.pos;
      openers.pop_back();
      if (openers.empty()) return;
      awaited = openers.size() == 1 ? closer : closer_of(openers.back());
    } else if (c == '"') {
      skip_quoted(s);
    } else if (c == '(' || c == '[' || c == '{') {
      openers.push_back(c);
      awaited = closer_of(c);
      ++s.pos;
    } else {
      ++s.pos;  // a closer of another kind
    }
  }
}

std::string_view parse_value(ParserState& s) {
  const std::size_t start = s.pos;
  if (start >= s.input.size()) throw Error(fmt::format("expected value, got EOF at byte {}", start));
  char c = s.input[start];
  if (c == '"') {
    skip_quoted(s);
  } else if (c == '(' || c == '[' || c == '{') {
    skip_balanced(s, c, closer_of(c));
  } else {
    while (s.pos < s.input.size() && !has(s.input[s.pos], kAtomEnd)) ++s.pos;
    if (s.pos == start) throw Error(fmt::format("empty value at byte {}", start));
  }
  return s.input.substr(start, s.pos - start);
}

std::string preview_at(const ParserState& s) {
  std::size_t from = s.pos < s.input.size() ? s.pos : s.input.size();
  return utf8_lossy(s.input.substr(from, 40));
}

}  // namespace cgp_grammar

using cgp_grammar::ParserState;
using cgp_grammar::skip_white_space;


namespace {

[[noreturn]] void throw_over_limit(ParseLimit limit, std::size_t pos) {
  throw Error(fmt::format("more than {} {} at byte {}", limit.most, limit.what, pos));
}

SettingsDict parse_dict_inner(std::string_view text, ParseLimit limit) {
  ParserState s{text, 0};
  SettingsDict dict;
  skip_white_space(s);
  cgp_grammar::expect_char(s, '{');
  while (true) {
    skip_white_space(s);
    if (s.pos >= text.size())
      throw Error(fmt::format("unexpected EOF inside dict at byte {}", text.size()));
    char c = text[s.pos];
    if (c == '}') {
      ++s.pos;
      break;
    }
    const std::size_t key_start = s.pos;
    std::string key;
    if (c == '"') {
      ++s.pos;
      key = read_quoted_key(s);
    } else {
      std::size_t start = s.pos;
      while (s.pos < text.size() && has(text[s.pos], kBareKey)) ++s.pos;
      if (s.pos == start) throw Error(fmt::format("expected key at byte {}", start));
      key.assign(text.substr(start, s.pos - start));
    }
    skip_white_space(s);
    cgp_grammar::expect_char(s, '=');
    skip_white_space(s);
    std::string_view value = cgp_grammar::parse_value(s);
    skip_white_space(s);
    try {
      cgp_grammar::expect_char(s, ';');
    } catch (const Error& e) {
      // The key is the peer's: a long one would carry megabytes into rows and log lines.
      throw Error(fmt::format("after key {}", quote(cut_body_text(key))), e);
    }
    // Checked per key as it comes, before the dictionary grows past the limit; a key given
    // again replaces its value and adds nothing.
    if (auto it = dict.find(key); it != dict.end()) {
      it->second.assign(value);
    } else {
      if (dict.size() >= limit.most) throw_over_limit(limit, key_start);
      dict.emplace(std::move(key), std::string(value));
    }
  }
  skip_white_space(s);
  if (s.pos < text.size())
    throw Error(fmt::format("trailing content after dict at byte {}: {}", s.pos, quote(cgp_grammar::preview_at(s))));
  return dict;
}

// `take(value)` returns whether the element counts against the limit.
template <class Take>
void parse_array_inner(std::string_view text, ParseLimit limit, Take&& take) {
  ParserState s{text, 0};
  std::size_t counted = 0;
  skip_white_space(s);
  cgp_grammar::expect_char(s, '(');
  while (true) {
    skip_white_space(s);
    if (s.pos >= text.size())
      throw Error(fmt::format("unexpected EOF inside array at byte {}", text.size()));
    if (text[s.pos] == ')') {
      ++s.pos;
      break;
    }
    const std::size_t value_start = s.pos;
    std::string_view value = cgp_grammar::parse_value(s);
    if (counted == limit.most) {
      // Only an element that would count breaks the limit: a repeat the caller drops does not.
      if (take(value)) throw_over_limit(limit, value_start);
    } else if (take(value)) {
      ++counted;
    }
    skip_white_space(s);
    if (s.pos >= text.size()) throw Error(fmt::format("unexpected EOF in array at byte {}", text.size()));
    char c = text[s.pos];
    ++s.pos;
    if (c == ',') continue;
    if (c == ')') break;
    throw Error(fmt::format("expected ',' or ')', got {} at byte {}", quote_byte(c), s.pos - 1));
  }
  skip_white_space(s);
  if (s.pos < text.size())
    throw Error(
        fmt::format("trailing content after array at byte {}: {}", s.pos, quote(cgp_grammar::preview_at(s))));
}

}  // namespace

SettingsDict parse_dict(std::string_view text, ParseLimit limit) {
  try {
    return parse_dict_inner(text, limit);
  } catch (const Error& e) {
    throw Error("parse dict", e);
  }
}

std::vector<std::string> parse_array(std::string_view text, ParseLimit limit) {
  std::vector<std::string> items;
  try {
    parse_array_inner(text, limit, [&](std::string_view value) {
      items.emplace_back(value);
      return true;
    });
  } catch (const Error& e) {
    throw Error("parse array", e);
  }
  return items;
}

void parse_array_each(std::string_view text, ParseLimit limit,
                      const std::function<bool(std::string_view)>& take) {
  try {
    parse_array_inner(text, limit, take);
  } catch (const Error& e) {
    throw Error("parse array", e);
  }
}

std::string unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  return out;
}

}  // namespace quillon
