#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "utf8.hpp"

namespace quillon::json {
namespace {

TEST(ParseStrict, ReadsDocumentsKeepingMemberOrderAndNumberKinds) {
  auto v = parse_strict(R"( {"b": [1, -2, 18446744073709551615, 2.5, true, null], "a": "x\u00e9\ud83d\ude00\n"} )");
  ASSERT_TRUE(v.is_object());
  const auto& obj = v.as_object();
  EXPECT_EQ(obj.begin()->key(), "b");
  const auto& arr = obj.at("b").as_array();
  EXPECT_EQ(arr[0].as_int64(), 1);
  EXPECT_EQ(arr[1].as_int64(), -2);
  EXPECT_EQ(arr[2].as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(arr[3].as_double(), 2.5);
  EXPECT_TRUE(arr[4].as_bool());
  EXPECT_TRUE(arr[5].is_null());
  EXPECT_EQ(obj.at("a").as_string(), "x\xC3\xA9\xF0\x9F\x98\x80\n");
}

struct FailureCase {
  std::string input;
  std::string text;  // what() of the ReadError
  ErrorCategory category;
};

TEST(ParseStrict, RefusesMalformedTextAndRepeatedMembersWithPathAndPosition) {
  const std::vector<FailureCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0", ErrorCategory::Syntax},
      {"{", "EOF while parsing an object at line 1 column 1", ErrorCategory::Syntax},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10", ErrorCategory::Data},
      {"{\"o\":{\"k\":1,\n\"k\":2}}", "o: duplicate field `k` at line 2 column 3", ErrorCategory::Data},
      {"{\"a\":[1,2,]}", "a: trailing comma at line 1 column 11", ErrorCategory::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", ErrorCategory::Syntax},
      {"{\"a\" 1}", "a: expected `:` at line 1 column 6", ErrorCategory::Syntax},
      {"{\"a\":[1 2]}", "a: expected `,` or `]` at line 1 column 9", ErrorCategory::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", ErrorCategory::Syntax},
      {"[01]", "[0]: invalid number at line 1 column 3", ErrorCategory::Syntax},
      {"[1.]", "[0]: invalid number at line 1 column 4", ErrorCategory::Syntax},
      {"[-]", "[0]: invalid number at line 1 column 3", ErrorCategory::Syntax},
      {"[1e999]", "[0]: number out of range at line 1 column 6", ErrorCategory::Syntax},
      {"[tru]", "[0]: expected ident at line 1 column 5", ErrorCategory::Syntax},
      {"{} x", "trailing characters at line 1 column 4", ErrorCategory::Syntax},
      {"[\"a\tb\"]", "[0]: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4",
       ErrorCategory::Syntax},
      {"[\"\\x\"]", "[0]: invalid escape at line 1 column 4", ErrorCategory::Syntax},
      {"[\"\\udc00\"]", "[0]: lone leading surrogate in hex escape at line 1 column 8", ErrorCategory::Syntax},
      {"[\"\\ud800\"]", "[0]: unexpected end of hex escape at line 1 column 8", ErrorCategory::Syntax},
      {"[\"\xff\"]", "[0]: invalid unicode code point at line 1 column 3", ErrorCategory::Syntax},
      {"[\"abc", "[0]: EOF while parsing a string at line 1 column 5", ErrorCategory::Syntax},
  };
  for (const auto& c : cases) {
    try {
      parse_strict(c.input);
      ADD_FAILURE() << "accepted: " << c.input;
    } catch (const ReadError& e) {
      EXPECT_EQ(e.what(), c.text) << c.input;
      EXPECT_EQ(e.category(), c.category) << c.input;
    }
  }
}

// Member names are a peer's text: the path and a repeated name enter the message cut.
TEST(ParseStrict, MemberNamesInErrorsAreCut) {
  const std::string key(1 << 20, 'k');
  const std::string cut = cut_body_text(key);
  const std::vector<FailureCase> cases = {
      {"{\"" + key + "\":1,\"" + key + "\":2}",
       "duplicate field `" + cut + "` at line 1 column " + std::to_string(2 * key.size() + 8),
       ErrorCategory::Data},
      {"{\"" + key + "\":[1,]}", cut + ": trailing comma at line 1 column " + std::to_string(key.size() + 8),
       ErrorCategory::Syntax},
      {"{\"a\":{\"" + key + "\":x}}",
       cut_body_text("a." + key) + ": expected value at line 1 column " + std::to_string(key.size() + 10),
       ErrorCategory::Syntax},
  };
  for (const auto& c : cases) {
    try {
      parse_strict(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.category(), c.category);
      EXPECT_LT(e.render().size(), 9000u);
    }
  }
}

TEST(ParseStrict, RefusesNestingDeeperThanTheLimitInsteadOfExhaustingTheStack) {
  try {
    parse_strict(std::string(100000, '['));
    FAIL() << "accepted";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.bare_message(), "recursion limit exceeded");
    EXPECT_EQ(e.column(), 129u);
  }
  EXPECT_NO_THROW(parse_strict(std::string(128, '[') + std::string(128, ']')));
}

TEST(ParseStrict, ErrorsAreProjectErrors) {
  EXPECT_THROW(parse_strict("{\"x\":1,\"x\":1}"), Error);
}

TEST(Reader, DescribesUnexpectedValuesAsTypeMessagesDo) {
  struct Case {
    std::string input, description;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"70000", "integer `70000`"},
      {"-1", "integer `-1`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"25.0", "floating point `25.0`"},
      {"2.5e-7", "floating point `0.00000025`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
      {"{\"a\":1}", "map"},
      {"[1]", "sequence"},
      // A long string: its first 256 bytes, back to a character boundary, then the rest counted.
      {"\"" + std::string(256, 'a') + "\"", "string \"" + std::string(256, 'a') + "\""},
      {"\"" + std::string(255, 'a') + "\u00e9b\"",
       "string \"" + std::string(255, 'a') + "\"\u2026 (3 more bytes)"},
      {"\"" + std::string(1 << 20, 'a') + "\"",
       "string \"" + std::string(256, 'a') + "\"\u2026 (" + std::to_string((1 << 20) - 256) + " more bytes)"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    EXPECT_EQ(r.describe_unexpected(), c.description) << c.input;
  }
}

TEST(AppendString, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, "q\"b\\\b\f\n\r\t\x01\x7f \xC3\xA9/");
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\x7f \xC3\xA9/\"");
  // Whatever is written reads back unchanged.
  EXPECT_EQ(parse_strict(out).as_string(), "q\"b\\\b\f\n\r\t\x01\x7f \xC3\xA9/");
}

}  // namespace
}  // namespace quillon::json
