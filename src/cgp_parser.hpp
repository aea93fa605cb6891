// The mail server's value syntax: dictionaries `{key=value;...}`, arrays `(a,b,...)`,
// quoted strings and bracketed groups. Read one level at a time: nested values stay as
// their raw text and the caller parses them again when it needs them. Every reader
// makes one forward pass over the bytes and throws `Error` with a byte offset on
// malformed input.
//
// A reply under its byte cap can still hold millions of elements, so every reader takes a
// `ParseLimit` from its caller and fails as soon as the input would build more than that:
// a count chosen by the peer never decides how much is built.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillon {

// Key to raw value text: a quoted value keeps its quotes and backslashes, a group keeps
// its brackets. A key given twice keeps its last value; key order is not kept.
using SettingsDict = std::unordered_map<std::string, std::string>;

// The most entries one reader builds: distinct keys of a dictionary, elements of an array.
// One more fails with "more than {most} {what} at byte {}" (the entry's first byte).
struct ParseLimit {
  std::size_t most;
  std::string_view what;  // what is counted, in the plural: "keys", "domain names"
};

// A dictionary of any kind: domain and server settings hold a few hundred keys.
inline constexpr ParseLimit kDictKeysLimit{65'536, "keys"};

// The whole text must be one dictionary (white space allowed around it).
SettingsDict parse_dict(std::string_view text, ParseLimit limit);

// The whole text must be one array (white space allowed around it). An empty array and
// a trailing comma are accepted.
std::vector<std::string> parse_array(std::string_view text, ParseLimit limit);

// The array's elements, as `parse_array` reads them, handed to `take` one at a time in
// input order instead of being gathered. `take` says whether the element counts against
// the limit, so a caller that drops repeats is bounded by what it keeps. Elements taken
// before a failure stay taken.
void parse_array_each(std::string_view text, ParseLimit limit,
                      const std::function<bool(std::string_view)>& take);

// The plain text of one value: a text in double quotes loses them and its backslash
// escapes (a backslash keeps the next byte verbatim); anything else comes back as it is.
std::string unquote(std::string_view text);

// The inner steps shared by both readers, exposed for tests and fuzzing.
namespace cgp_grammar {

struct ParserState {
  std::string_view input;
  std::size_t pos = 0;
};

bool is_white_space(char c);
void skip_white_space(ParserState& s);

// One value from the current position (white space already skipped): a quoted string,
// a bracketed group or a bare atom. Returns the raw text, a view into the input.
std::string_view parse_value(ParserState& s);
void skip_quoted(ParserState& s);
void skip_balanced(ParserState& s, char opener, char closer);
void expect_char(ParserState& s, char c);
// At most 40 bytes from the position, as text.
std::string preview_at(const ParserState& s);

}  // namespace cgp_grammar

}  // namespace quillon
