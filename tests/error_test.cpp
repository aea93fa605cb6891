/*
 * Table-driven checks of how an Error renders: the exit report laid out by how many causes it has,
 * the cause chain built by context and by with_context, the chain recovered from a Boost system
 * error caught as the current exception, and debug-style quoting of strings, single characters and
 * optional strings. Each case pairs an input with the exact text expected.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quillon {
namespace {

// With no cause the report is one line; with one cause it is indented and unnumbered; with two or
// more each cause is numbered from 0. The continuation lines of a multi-line cause are indented to
// sit under its first character, so a trailing newline leaves an indented blank line ("    \n").
TEST(ExitReport, LayoutByNumberOfCauses) {
  struct Case {
    Error error;
    std::string report;
  };
  const std::vector<Case> cases = {
      {Error("start service dispatcher: IO error in winapi call"),
       "Error: start service dispatcher: IO error in winapi call\n"},
      {Error("load config q.toml", "TOML parse error"), "Error: load config q.toml\n\nCaused by:\n    TOML parse error\n"},
      {Error("connect to SCM", Error("IO error in winapi call", "Access is denied. (os error 5)")),
       "Error: connect to SCM\n\nCaused by:\n    0: IO error in winapi call\n    1: Access is denied. (os error 5)\n"},
      {Error("load config q.toml", "TOML parse error at line 1, column 3\n  |\n1 | a =\n  |   ^\n"),
       "Error: load config q.toml\n\nCaused by:\n    TOML parse error at line 1, column 3\n      |\n    1 | a =\n"
       "      |   ^\n    \n"},
      {Error("a", Error("b", "line one\nline two")),
       "Error: a\n\nCaused by:\n    0: b\n    1: line one\n       line two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_report(c.error), c.report);
}

TEST(ErrorChain, ContextWrapsOutermostFirst) {
  // context pushes the new message in front, and render joins the chain outermost first with ": ".
  Error e = Error("open sqlite at x", "unable to open database file").context("open db x");
  EXPECT_EQ(e.render(), "open db x: open sqlite at x: unable to open database file");
  try {
    // A plain std::runtime_error passed through with_context comes back as an Error whose cause is
    // its what() text.
    with_context("outer", [] { throw std::runtime_error("plain"); });
  } catch (const Error& caught) {
    EXPECT_EQ(caught.chain(), (std::vector<std::string>{"outer", "plain"}));
  }
}

TEST(ErrorChain, ASystemErrorReadsAsTheSystemMessageWithItsCode) {
  // The error code carries a source location, and the expected chains show that the location never
  // appears in the text.
  static constexpr boost::source_location kWhere = BOOST_CURRENT_LOCATION;
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category(), &kWhere);
  struct Case {
    boost::system::system_error thrown;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {boost::system::system_error(refused), {os_error_text(ECONNREFUSED)}},
      {boost::system::system_error(refused, "connect"), {"connect", os_error_text(ECONNREFUSED)}},
      {boost::system::system_error(boost::asio::error::make_error_code(boost::asio::error::eof)), {"End of file"}},
  };
  // Each case is rethrown and caught with catch (...), so current_error has to recover the chain
  // from the exception in flight. A what-prefix such as "connect" becomes its own link, and the
  // Asio eof code reads as its bare message.
  for (const auto& c : cases) {
    try {
      throw c.thrown;
    } catch (...) {
      EXPECT_EQ(current_error().chain(), c.chain);
    }
  }
}

TEST(QuotedForm, EscapesLikeADebugString) {
  struct Case {
    std::string in, out;
  };
  // Printable UTF-8 passes through unchanged; quotes, backslashes and control characters are
  // escaped; invalid bytes become U+FFFD.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      // Characters that do not print, or that would join the one before them, are escaped.
      {"\x7f", "\"\\u{7f}\""},
      {"nel\xC2\x85", "\"nel\\u{85}\""},
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},
      {"soft\xC2\xADhyphen", "\"soft\\u{ad}hyphen\""},
      {"zw\xE2\x80\x8Bsp", "\"zw\\u{200b}sp\""},
      {"\xE2\x80\xAE" "evil", "\"\\u{202e}evil\""},
      {"\xE2\x80\xA8", "\"\\u{2028}\""},
      {"\xE3\x80\x80", "\"\\u{3000}\""},
      {"\xEF\xBB\xBF" "bom", "\"\\u{feff}bom\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"\xEE\x80\x80", "\"\\u{e000}\""},
      {"\xF0\x9F\x98\x80 \xE4\xB8\xAD", "\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
      // Each invalid stretch becomes one U+FFFD: a cut sequence as a whole, an overlong
      // form or a surrogate byte by byte.
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
      {"cut\xF0\x9F\x98x", "\"cut\xEF\xBF\xBDx\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
  // Inside single quotes the single quote is escaped and the double quote is not, the reverse of
  // quote.
  EXPECT_EQ(quote_char('\''), "'\\''");
  EXPECT_EQ(quote_char('"'), "'\"'");
  EXPECT_EQ(quote_char(U'\u0085'), "'\\u{85}'");
  EXPECT_EQ(quote_char(U'\u200B'), "'\\u{200b}'");
  EXPECT_EQ(quote_char(U'\u00E9'), "'\xC3\xA9'");
  EXPECT_EQ(quote_opt(std::nullopt), "None");
  EXPECT_EQ(quote_opt(std::string("x")), "Some(\"x\")");
}

}  // namespace
}  // namespace quillon
