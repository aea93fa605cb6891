#include "base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"

namespace quillon {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string in, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.padded) << c.in;
    EXPECT_EQ(base64_encode(c.in, Base64Alphabet::UrlSafe, false), c.unpadded) << c.in;
    EXPECT_EQ(base64_decode(c.padded), bytes(c.in)) << c.in;
    EXPECT_EQ(base64url_decode(c.unpadded), bytes(c.in)) << c.in;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::vector<uint8_t> data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), data);
  EXPECT_EQ(base64url_decode("-_-_"), data);
  EXPECT_THROW(base64_decode("-_-_"), Error);
  EXPECT_THROW(base64url_decode("+/+/"), Error);
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 300; ++i) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (bool pad : {true, false}) {
        ASSERT_EQ(base64_decode(base64_encode(data, alphabet, pad), alphabet, pad), data) << i;
      }
    }
    data.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    bool padded;
  };
  const auto S = Base64Alphabet::Standard;
  const auto U = Base64Alphabet::UrlSafe;
  const Case cases[] = {
      {"Zg", S, true},        // padding missing
      {"Zg=", S, true},       // padding short
      {"Zg===", S, true},     // too much padding
      {"Zm8==", S, true},     // padding where none belongs
      {"Zg==Zg==", S, true},  // padding in the middle
      {"====", S, true},      // nothing but padding
      {"Zh==", S, true},      // low bits set in the last symbol
      {"Zm9=", S, true},      // low bits set in the last symbol
      {"Zm9v ", S, true},     // white space
      {" Zm9v", S, true},     // leading blank
      {"Zm9v\r\n", S, true},  // line end
      {"Zm\n9v", S, true},    // line break inside
      {"Zm9v*A==", S, true},  // foreign character
      {"Zg==", U, false},     // padding where none may be
      {"Z", U, false},        // a lone symbol carries no whole byte
      {"Zh", U, false},       // low bits set
      {"Zm9vY", U, false},    // impossible length
      {std::string("Zm\0v", 4), S, true},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(base64_decode(c.text, c.alphabet, c.padded), Error) << c.text;
  }
}

}  // namespace
}  // namespace quillon
