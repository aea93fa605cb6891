/*
 * Table-driven tests for parse_dict, parse_array, parse_array_each, unquote and the parse_value
 * grammar step, each comparing the built result or the rendered error text exactly. Every error
 * case goes through render_failure, which turns a thrown Error into its rendered string so it can
 * be compared as plain text. Most cases pass kRoomy, so only the ParseLimits cases exercise
 * counting. Expected messages carry zero-based byte offsets into the input, so changing a case's
 * input usually means recomputing its offset by hand.
 */
#include "cgp_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "error.hpp"

namespace quillon {
namespace {

// Far above anything these cases build: the limits have their own cases.
constexpr ParseLimit kRoomy{1'000'000, "entries"};

// Returns the rendered text of the Error that f throws, or "<no error>" when f returns normally,
// so a case that wrongly succeeds shows up as a text mismatch. Exceptions of any other type are
// not caught and fail the test on their own.
std::string render_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.render();
  }
  return "<no error>";
}

// Each case compares the whole SettingsDict, so values must match the raw source text, quotes and
// brackets included. A key given twice keeps its last value, as the {A=1;A=2;} case shows.
TEST(ParseDict, AcceptsTheSyntaxAndKeepsRawValues) {
  struct Case {
    std::string input;
    SettingsDict expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \t\r\n{ \n }\r\n ", {}},
      {"{ A = \"x y\" ; B=1;}", {{"A", "\"x y\""}, {"B", "1"}}},
      {"{A=(x,y);B={C=1;};D=[data];}", {{"A", "(x,y)"}, {"B", "{C=1;}"}, {"D", "[data]"}}},
      {"{A=1;A=2;}", {{"A", "2"}}},
      {"{k-1.x@y_Z9=v;}", {{"k-1.x@y_Z9", "v"}}},
      // Quoted keys lose their quotes; a backslash keeps the next byte and means nothing else.
      {"{\"Quoted Key\"=v;}", {{"Quoted Key", "v"}}},
      {"{\"a\\\"b\\n\\\\\"=v;}", {{"a\"bn\\", "v"}}},
      {"{\"\"=v;}", {{"", "v"}}},
      // Quoted values keep quotes and escapes; brackets inside strings do not count.
      {"{A=\"a}b;\";}", {{"A", "\"a}b;\""}}},
      {"{A=\"x\\\"y\";}", {{"A", "\"x\\\"y\""}}},
      {"{A=(\"x)\",y);}", {{"A", "(\"x)\",y)"}}},
      // A closer of another kind inside a group is stepped over.
      {"{A=(a]b);}", {{"A", "(a]b)"}}},
      {"{A=({[()]});}", {{"A", "({[()]})"}}},
      // Equals signs, quotes and openers inside a bare atom belong to it.
      {"{A=x=y;B=a(b;C=a\"b;}", {{"A", "x=y"}, {"B", "a(b"}, {"C", "a\"b"}}},
      {"{A=\xC3\xA9t\xC3\xA9;}", {{"A", "\xC3\xA9t\xC3\xA9"}}},
  };
  // SCOPED_TRACE tags any failure in the shared loop body with the input that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_dict(c.input, kRoomy), c.expected);
  }
}

// Offsets are zero-based byte indexes. In "{Foo=bar}" the bytes are '{' 0, "Foo" 1-3, '=' 4, "bar"
// 5-7, so the '}' found where ';' was expected is at byte 8. Leading whitespace is skipped before
// the check, so "  x" reports byte 2 and "\t\x01" reports byte 1.
TEST(ParseDict, FailsWithTheOffendingByteOffset) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Exactly the 40-byte excerpt length of the trailing-content message, so the "tail" after it is
  // cut off and does not appear.
  const std::string forty(40, 'z');
  // In the long-key case the key spans bytes 1-5000, '=' is 5001, '1' is 5002 and '}' is 5003; the
  // message shows 4096 key bytes, and 5000 - 4096 gives the 904 reported as left out.
  const std::vector<Case> cases = {
      {"{Foo=bar}", "parse dict: after key \"Foo\": expected ';', got '}' at byte 8"},
      {"{A=1}", "parse dict: after key \"A\": expected ';', got '}' at byte 4"},
      {"{A=1 B=2;}", "parse dict: after key \"A\": expected ';', got 'B' at byte 5"},
      {"{\"x y\"=1", "parse dict: after key \"x y\": expected ';', got EOF at byte 8"},
      {"", "parse dict: expected '{', got EOF at byte 0"},
      {"  x", "parse dict: expected '{', got 'x' at byte 2"},
      {"{", "parse dict: unexpected EOF inside dict at byte 1"},
      {"{A=1; ", "parse dict: unexpected EOF inside dict at byte 6"},
      {"{/=1;}", "parse dict: expected key at byte 1"},
      {"{A/B=1;}", "parse dict: expected '=', got '/' at byte 2"},
      {"{A=1;B}", "parse dict: expected '=', got '}' at byte 6"},
      {"{A", "parse dict: expected '=', got EOF at byte 2"},
      {"{A=;}", "parse dict: empty value at byte 3"},
      {"{A= }", "parse dict: empty value at byte 4"},
      {"{A=", "parse dict: expected value, got EOF at byte 3"},
      {"{A=\"abc", "parse dict: unterminated string near byte 7"},
      {"{A=\"abc\\", "parse dict: trailing backslash at byte 8"},
      {"{\"abc", "parse dict: unterminated string at byte 5"},
      {"{\"abc\\", "parse dict: trailing backslash at byte 6"},
      // A group closed by the wrong bracket runs to the end; the innermost open group is named.
      {"{A=(a];}", "parse dict: unbalanced '(' near byte 8"},
      {"{A=(x[y;}", "parse dict: unbalanced '[' near byte 9"},
      {"{A=(\"x);}", "parse dict: unterminated string near byte 9"},
      {"{} x", "parse dict: trailing content after dict at byte 3: \"x\""},
      {"{}}", "parse dict: trailing content after dict at byte 2: \"}\""},
      {"{}" + forty + "tail", "parse dict: trailing content after dict at byte 2: \"" + forty + "\""},
      // A character cut at the 40-byte limit shows as U+FFFD.
      {"{}" + std::string(39, 'a') + "\xC3\xA9",
       "parse dict: trailing content after dict at byte 2: \"" + std::string(39, 'a') + "\xEF\xBF\xBD\""},
      // Bytes show as the character of the same code point, escaped when not printable.
      {"\xC3\xA9", "parse dict: expected '{', got '\xC3\x83' at byte 0"},
      {"\x85", "parse dict: expected '{', got '\\u{85}' at byte 0"},
      {"\t\x01", "parse dict: expected '{', got '\\u{1}' at byte 1"},
      {"{A=1\n", "parse dict: after key \"A\": expected ';', got EOF at byte 5"},
      // A peer's key is quoted cut, whatever its length.
      {"{" + std::string(5000, 'k') + "=1}",
       "parse dict: after key \"" + std::string(4096, 'k') +
           "\u2026 (904 more bytes)\": expected ';', got '}' at byte 5003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The lambda discards the parsed dict; only the thrown text is compared.
    EXPECT_EQ(render_failure([&] { parse_dict(c.input, kRoomy); }), c.error);
  }
}

// The limit counts what would be built (distinct keys, elements), is checked as each entry
// comes, and so fails before a fault further on is reached.
TEST(ParseLimits, FailAtTheFirstEntryPastTheLimit) {
  // Each case wraps its own parse so dict parses, array parses and parse_array_each with a taker
  // can share one table.
  struct Case {
    std::string label;
    std::function<std::size_t()> parse;  // the entries built
    std::string error;                   // empty: no error
  };
  // Both limits allow three entries and differ only in the noun, which the message repeats as
  // given ("more than 3 keys", "more than 3 domain names").
  constexpr ParseLimit kThreeKeys{3, "keys"};
  constexpr ParseLimit kThreeNames{3, "domain names"};
  // Offsets point at the first entry past the limit. In "{a=1;b=2;c=3;d=4;}" the fourth key 'd' is
  // at byte 13; in "(a,b,c, d)" the space at 7 is skipped and 'd' is at byte 8; in "(a,a,a,a)" the
  // fourth 'a' is at byte 7.
  const std::vector<Case> cases = {
      {"keys at the limit", [&] { return parse_dict("{a=1;b=2;c=3;}", kThreeKeys).size(); }, ""},
      {"one key more", [&] { return parse_dict("{a=1;b=2;c=3;d=4;}", kThreeKeys).size(); },
       "parse dict: more than 3 keys at byte 13"},
      {"a quoted key is counted from its quote",
       [&] { return parse_dict("{a=1;b=2;c=3; \"d\"=4;}", kThreeKeys).size(); },
       "parse dict: more than 3 keys at byte 14"},
      {"keys given again add nothing",
       [&] { return parse_dict("{a=1;b=2;c=3;a=4;b=5;a=6;}", kThreeKeys).size(); }, ""},
      {"the limit before a later fault", [&] { return parse_dict("{a=1;b=2;c=3;d=4;e}", kThreeKeys).size(); },
       "parse dict: more than 3 keys at byte 13"},
      {"elements at the limit", [&] { return parse_array("(a,b,c,)", kThreeNames).size(); }, ""},
      {"one element more", [&] { return parse_array("(a,b,c, d)", kThreeNames).size(); },
       "parse array: more than 3 domain names at byte 8"},
      {"repeated elements count", [&] { return parse_array("(a,a,a,a)", kThreeNames).size(); },
       "parse array: more than 3 domain names at byte 7"},
      {"the limit before a later fault",
       [&] { return parse_array("(a,b,c,d,,)" + std::string(1000, 'x'), kThreeNames).size(); },
       "parse array: more than 3 domain names at byte 7"},
      {"elements the taker drops do not count",
       [&] {
         // The taker returns true only when the element is new to the set; std::less<> allows
         // lookup by string_view. "(a,a,b,a,c,b,c)" holds three distinct values, so the limit of
         // three is never passed.
         std::set<std::string, std::less<>> kept;
         parse_array_each("(a,a,b,a,c,b,c)", kThreeNames,
                          [&](std::string_view v) { return kept.emplace(v).second; });
         return kept.size();
       },
       ""},
      {"a kept element past the limit fails",
       [&] {
         // Here 'd' is the fourth element the taker keeps; counting "(a,a,b,a,c,b,c," puts it at
         // byte 15, which the message reports.
         std::set<std::string, std::less<>> kept;
         parse_array_each("(a,a,b,a,c,b,c,d,e)", kThreeNames,
                          [&](std::string_view v) { return kept.emplace(v).second; });
         return kept.size();
       },
       "parse array: more than 3 domain names at byte 15"},
  };
  // An empty error string selects the success branch, where the parse must build exactly three
  // entries, so every succeeding case is written to land on the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error.empty()) {
      EXPECT_EQ(c.parse(), 3u);
    } else {
      EXPECT_EQ(render_failure([&] { c.parse(); }), c.error);
    }
  }
}

// chain() gives the context layers one by one, outermost first; render() joins the same layers
// with ": ", as the other cases' expected texts show.
TEST(ParseDict, ErrorChainHasTheContextsAsSeparateTexts) {
  try {
    parse_dict("{Foo=bar}", kRoomy);
    // Reached only when parse_dict returns instead of throwing.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"parse dict", "after key \"Foo\"", "expected ';', got '}' at byte 8"}));
  }
}

// Arrays keep elements in order, duplicates included, and accept a trailing comma before ')'.
TEST(ParseArray, AcceptsTheSyntaxAndKeepsRawValues) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"()", {}},
      {" ( \r\n ) ", {}},
      {"(a)", {"a"}},
      {"(a,)", {"a"}},
      {"( a , \"b c\" ,(x,y),{k=v;},[d])", {"a", "\"b c\"", "(x,y)", "{k=v;}", "[d]"}},
      {"(\"a,b\",\"c)\")", {"\"a,b\"", "\"c)\""}},
      {"(a.example,b.example,a.example)", {"a.example", "b.example", "a.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_array(c.input, kRoomy), c.expected);
  }
}

// Two EOF texts differ: "inside array" when input ends where a value is expected (after '(' or
// ','), "in array" when it ends after a value where ',' or ')' is expected.
TEST(ParseArray, FailsWithTheOffendingByteOffset) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"(a,,b)", "parse array: empty value at byte 3"},
      {"(,)", "parse array: empty value at byte 1"},
      {"(", "parse array: unexpected EOF inside array at byte 1"},
      {"(a,", "parse array: unexpected EOF inside array at byte 3"},
      {"(a", "parse array: unexpected EOF in array at byte 2"},
      {"(a ", "parse array: unexpected EOF in array at byte 3"},
      {"(a b)", "parse array: expected ',' or ')', got 'b' at byte 3"},
      {"(a]", "parse array: expected ',' or ')', got ']' at byte 2"},
      {"(a;b)", "parse array: expected ',' or ')', got ';' at byte 2"},
      {"((a]", "parse array: unbalanced '(' near byte 4"},
      {"() x", "parse array: trailing content after array at byte 3: \"x\""},
      {"{}", "parse array: expected '(', got '{' at byte 0"},
      {"", "parse array: expected '(', got EOF at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render_failure([&] { parse_array(c.input, kRoomy); }), c.error);
  }
}

// Quotes are stripped only when the text both starts and ends with '"' and has at least two bytes;
// a lone quote, a half-quoted text and the empty string come back unchanged. Inside, a backslash
// keeps the next byte literally, so "\\n" becomes 'n'.
TEST(Unquote, StripsQuotesAndEscapesOnlyOfAQuotedText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\"\"", ""},
      {"Enabled", "Enabled"},
      {"\"abc", "\"abc"},
      {"abc\"", "abc\""},
      {"\"", "\""},
      {"\"a\\\"b\"", "a\"b"},
      {"\"a\\nb\"", "anb"},
      {"\"a\\\\b\"", "a\\b"},
      {"\"ab\\\"", "ab\\"},  // a backslash as the last inner byte is kept
      {"(x,y)", "(x,y)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(unquote(c.input), c.expected);
  }
}

// parse_value reads one value from ParserState and must leave pos just past it, without consuming
// the terminator or the whitespace after it. In "a b" it stops at 1; in "[x)]y" the stray ')' is
// stepped over and pos ends at 4.
TEST(GrammarSteps, ParseValueStopsAtTheRightByte) {
  using cgp_grammar::ParserState;
  struct Case {
    std::string input;
    std::string value;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"abc;rest", "abc", 3},      {"abc", "abc", 3},         {"a b", "a", 1},
      {"\"x\\\"y\" z", "\"x\\\"y\"", 6}, {"(a,(b))c", "(a,(b))", 7}, {"[x)]y", "[x)]", 4},
      {"{a=\"}\";}", "{a=\"}\";}", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh state per case, starting at byte 0 of the input.
    ParserState s{c.input, 0};
    EXPECT_EQ(cgp_grammar::parse_value(s), c.value);
    EXPECT_EQ(s.pos, c.end);
  }
  // The bare grammar step's error has no "parse dict:" prefix; that context is added only by
  // parse_dict and parse_array.
  ParserState s{"(a]", 0};
  EXPECT_EQ(render_failure([&] { cgp_grammar::parse_value(s); }), "unbalanced '(' near byte 3");
}

TEST(GrammarSteps, DeepNestingDoesNotExhaustTheStack) {
  // One million openers followed by as many closers make a single value of 2,000,000 bytes that
  // must parse without running out of stack.
  std::string deep = "{A=" + std::string(1'000'000, '(') + std::string(1'000'000, ')') + ";}";
  EXPECT_EQ(parse_dict(deep, kRoomy).at("A").size(), 2'000'000u);
  // '(' plus 500,000 '[' is 500,001 bytes long, so input ends at byte 500001 and the innermost
  // open group, a '[', is the one named.
  EXPECT_EQ(render_failure([&] { parse_array("(" + std::string(500'000, '['), kRoomy); }),
            "parse array: unbalanced '[' near byte 500001");
}

}  // namespace
}  // namespace quillon
