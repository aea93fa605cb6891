#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii, long enough for the eight-byte step", true},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, just above them
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"abcdefg\xC3\xA9", true},       // a sequence straddling the eight-byte step
      {"\x80", false},                 // continuation byte without a lead
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},     // overlong four-byte form
      {"\xED\xA0\x80", false},         // U+D800
      {"\xED\xBF\xBF", false},         // U+DFFF
      {"\xF4\x90\x80\x80", false},     // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},             // cut short
      {"abcdefgh\xC3", false},         // cut short after the eight-byte step
      {"\xE2\x28\xA1", false},         // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, EncodesEveryScalarValueSoThatItDecodesBack) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    append_utf8(text, cp);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8(text, 0, back), text.size()) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(back, cp);
  }
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", r},                 // cut three-byte character
      {"\xE2\x82x", r + "x"},
      {"\xFF\xFE", r + r},
      {"\xED\xA0\x80", r + r + r},      // a surrogate is not a character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected);
}

TEST(CutBodyText, ShortTextsStayWholeLongOnesEndWithWhatWasLeftOut) {
  EXPECT_EQ(cut_body_text(""), "");
  EXPECT_EQ(cut_body_text(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(cut_body_text(std::string(4097, 'a')), std::string(4096, 'a') + "\u2026 (1 more bytes)");
  EXPECT_EQ(cut_body_text(std::string(1 << 20, 'b')),
            std::string(4096, 'b') + "\u2026 (" + std::to_string((1 << 20) - 4096) + " more bytes)");

  // A three-byte character across the limit is left out whole.
  std::string straddling = std::string(4095, 'a') + "\u20ac" + "z";
  EXPECT_EQ(cut_body_text(straddling), std::string(4095, 'a') + "\u2026 (4 more bytes)");
  // Invalid bytes count as the three bytes of their replacement character.
  std::string invalid = std::string(4094, 'a') + "\xff\xfe";
  EXPECT_EQ(cut_body_text(invalid), std::string(4094, 'a') + "\u2026 (6 more bytes)");
  EXPECT_EQ(cut_body_text("ok\xff"), "ok\ufffd");
}

TEST(Utf8CutPoint, StepsBackOnlyOverACharacterTheCutWouldSplit) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t at;
    std::size_t floor;
    std::size_t want;
  };
  const std::string euro = "\u20ac";  // three bytes
  const Case cases[] = {
      {"between ASCII letters", "abcd", 2, 0, 2},
      {"at the end", "ab", 2, 0, 2},
      {"past the end", "ab", 9, 0, 9},
      {"inside a three-byte character", "ab" + euro + "c", 3, 0, 2},
      {"inside it, one byte later", "ab" + euro + "c", 4, 0, 2},
      {"right after it", "ab" + euro + "c", 5, 0, 5},
      {"inside a four-byte character", "a\U0001F600", 4, 0, 1},
      {"stray continuation bytes are cut where they fall", "a\x80\x80\x80\x80", 3, 0, 3},
      {"a truncated sequence is no character", "a\xe2\x82", 2, 0, 2},
      {"the start would leave nothing after the floor", euro + euro, 4, 3, 4},
      {"near the start, no step before it", euro, 1, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut_point(c.text, c.at, c.floor), c.want) << c.name;
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("\xC3\xA4"), "\xC3\xA4");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x83 "), "");  // em space
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(ToUpperFull, UsesTheFullMappingWhereOneCharacterMayBecomeSeveral) {
  struct Case {
    std::string_view text, upper;
  };
  const Case cases[] = {
      {"", ""},
      {"intf Req quit", "INTF REQ QUIT"},
      {"\xC3\x9F", "SS"},                        // sharp s
      {"\xC4\xB1ntf", "INTF"},                   // dotless i
      {"i\xC4\xB0", "I\xC4\xB0"},                // dotted capital I stays
      {"\xC3\xA4\xC3\xBF\xC2\xB5", "\xC3\x84\xC5\xB8\xCE\x9C"},  // Latin-1 letters: A-umlaut, Y-diaeresis, micro to Mu
      {"\xEF\xAC\x83", "FFI"},                   // ligature ffi
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // iota with dialytika and tonos: three code points
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, outside the BMP
      {"\t1 \xE2\x82\xAC", "\t1 \xE2\x82\xAC"},  // no case: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
}

}  // namespace
}  // namespace quillon
