/*
 * Validates, repairs, trims, upper-cases and cuts UTF-8 text. decode_utf8 is the one strict
 * decoder: is_valid_utf8, utf8_lossy, to_upper_full and utf8_cut_point all judge bytes by it.
 * utf8_lossy pairs it with invalid_utf8_run, which applies the same lead-byte and second-byte
 * ranges to size each bad stretch. trim_white_space instead steps over lead and continuation bytes
 * and decodes each slice loosely.
 */
#include "utf8.hpp"

#include <algorithm>
#include <cstring>

namespace quillon {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // Reads s[i + k] without a bound: callers pass i < s.size(), and continuation bytes are read
  // only after the length check below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would pass
  // U+10FFFF, so these leads fall to the else branch, as do continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // E0 followed by 80..9F would be overlong, and ED followed by A0..BF would encode surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    // Likewise F0 followed by 80..8F would be overlong, and F4 followed by 90 or above would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char d = b(k);
    // For example, E0 80 80 fails here because 0x80 is below lo = 0xA0, and the function returns
    // 0.
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // PEM texts are kilobytes of ASCII: skip it eight bytes at a time.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // No byte in the word has its high bit set, so all eight bytes are ASCII; otherwise decoding
      // goes on from i one character at a time.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t invalid_utf8_run(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  // Counts the lead byte and the continuation bytes that fit, stopping at the first byte that
  // cannot continue or at the end: E2 82 followed by "A" gives 2, so one U+FFFD covers both bytes
  // and "A" is kept.
  for (; k <= need && i + k < s.size(); ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
  }
  return k;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    if (std::size_t len = decode_utf8(bytes, i, cp)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += invalid_utf8_run(bytes, i);
    }
  }
  return out;
}

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the UTF-8 sequence text[start, end); U+FFFD when it is no sequence.
char32_t decode_at(std::string_view text, std::size_t start, std::size_t end) {
  auto b0 = static_cast<unsigned char>(text[start]);
  std::size_t len = end - start;
  // Trimming slices text by continuation bytes alone, so a slice may be no valid sequence; the
  // U+FFFD returned then is not white space and stops the trim.
  if (len == 1) return b0 < 0x80 ? b0 : 0xFFFD;
  char32_t cp = 0;
  if (len == 2 && (b0 & 0xE0) == 0xC0)
    cp = b0 & 0x1F;
  else if (len == 3 && (b0 & 0xF0) == 0xE0)
    cp = b0 & 0x0F;
  else if (len == 4 && (b0 & 0xF8) == 0xF0)
    cp = b0 & 0x07;
  else
    return 0xFFFD;
  for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t next = begin + 1;
    while (next < end && is_continuation_byte(text[next])) ++next;
    if (!is_white_space(decode_at(text, begin, next))) break;
    begin = next;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation_byte(text[start])) --start;
    if (!is_white_space(decode_at(text, start, end))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

struct UpperCase {
  char32_t from;
  char32_t to[3];
};

constexpr UpperCase kUpperCase[] = {
#include "upper_case.inc"
};

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      // Not ours to judge: an invalid byte passes as it is.
      out += text[i++];
      continue;
    }
    i += n;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp);
      continue;
    }
    // A binary search, so kUpperCase must be sorted by from; unused slots of to hold 0 and are
    // skipped below.
    auto it = std::lower_bound(std::begin(kUpperCase), std::end(kUpperCase), cp,
                               [](const UpperCase& e, char32_t c) { return e.from < c; });
    if (it == std::end(kUpperCase) || it->from != cp) {
      append_utf8(out, cp);
      continue;
    }
    for (char32_t u : it->to)
      if (u != 0) append_utf8(out, u);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t utf8_cut_point(std::string_view text, std::size_t at, std::size_t floor) {
  if (at >= text.size()) return at;
  // Tries the starts one to three bytes before at, each lying after floor: a valid sequence
  // starting there that is longer than back crosses the cut. For 61 C3 A9 with at = 2, back = 1
  // decodes C3 A9 with length 2, so the cut moves to 1.
  for (std::size_t back = 1; back <= 3 && floor + back < at; ++back) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, at - back, cp);
    if (length > back) return at - back;
    // A character that ends at or before the cut: nothing is split.
    if (length != 0) break;
  }
  return at;
}

std::string cut_body_text(std::string_view body) {
  std::string text = utf8_lossy(body);
  if (text.size() <= kBodyTextLimit) return text;
  const std::size_t cut = utf8_cut_point(text, kBodyTextLimit);
  // Counted in the repaired text, whose invalid stretches became three-byte U+FFFD, so it can
  // differ from the body's own byte count; 5000 bytes cut at 4096 leave 904.
  std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += "\u2026 (" + std::to_string(left_out) + " more bytes)";
  return text;
}

}  // namespace quillon
