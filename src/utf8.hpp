// UTF-8 by the strict rules (no overlong forms, no surrogates, nothing past U+10FFFF),
// shared by every module that judges or writes text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillon {

// Decodes the sequence at s[i]: its length, or 0 when no valid sequence starts there.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view s);
inline bool is_valid_utf8(std::span<const uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

void append_utf8(std::string& out, char32_t cp);

// How many bytes at s[i], where no valid sequence starts, make one invalid stretch: the
// longest prefix a valid sequence could begin with, at least one byte.
std::size_t invalid_utf8_run(std::string_view s, std::size_t i);

// The bytes as text, each invalid stretch replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A peer's text as it may be quoted in an error: its lossy UTF-8 text, cut after at most
// 4 KiB on a character boundary and then ending "… (N more bytes)", N being the bytes of
// that text left out. A shorter text comes back whole.
std::string cut_body_text(std::string_view body);
inline constexpr std::size_t kBodyTextLimit = 4096;

// Where `text` may be cut at or before `at` without splitting a character: the start of the
// valid UTF-8 sequence that `at` falls inside, when that start lies after `floor`, else `at`
// itself. Bytes that are no text are cut where they fall.
std::size_t utf8_cut_point(std::string_view text, std::size_t at, std::size_t floor = 0);

// Unicode White_Space removed at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 text in upper case by the full Unicode mapping, where one character may
// become several ("ß" -> "SS"). Not locale-dependent ("ı" and "i" both become "I").
std::string to_upper_full(std::string_view text);

// Equal when ASCII letters are compared without their case (HTTP tokens, host names).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quillon
