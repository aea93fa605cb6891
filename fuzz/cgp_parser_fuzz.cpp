// Fuzzes the CLI value grammar and the reply reader. The first byte picks the reader;
// the rest is its input. Malformed input must end in an Error, never in a crash, a hang
// or a result that breaks the readers' own promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "error.hpp"

using namespace quillon;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Small, so that inputs of a few dozen bytes already reach the limit.
constexpr ParseLimit kLimit{8, "entries"};

void fuzz_dict(std::string_view in) {
  SettingsDict dict;
  try {
    dict = parse_dict(in, kLimit);
  } catch (const Error&) {
    return;
  }
  check(dict.size() <= kLimit.most);
  for (const auto& [key, value] : dict) {
    // Every stored value is one whole value of the grammar.
    cgp_grammar::ParserState s{value, 0};
    check(!value.empty());
    check(cgp_grammar::parse_value(s) == value);
    check(s.pos == value.size());
    check(unquote(value).size() <= value.size());
  }
}

void fuzz_array(std::string_view in) {
  std::vector<std::string> items;
  try {
    items = parse_array(in, kLimit);
  } catch (const Error&) {
    return;
  }
  check(items.size() <= kLimit.most);
  for (const auto& item : items) {
    cgp_grammar::ParserState s{item, 0};
    check(cgp_grammar::parse_value(s) == item);
  }
}

void fuzz_replies(std::string_view in) {
  LineSplitter lines;
  ReplyReader reader;
  // Delivered in two pieces, as a socket might.
  std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % in.size();
  try {
    for (std::string_view piece : {in.substr(0, cut), in.substr(cut)}) {
      lines.push(piece);
      while (auto line = lines.next_line()) {
        check(line->find('\n') == std::string::npos);
        if (reader.feed(std::move(*line))) {
          CliReply r = reader.take();
          check(r.code <= 999);
          reader = ReplyReader();
        }
      }
    }
    if (auto last = lines.finish()) reader.feed(std::move(*last));
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_dict(in); break;
    case 1: fuzz_array(in); break;
    default: fuzz_replies(in); break;
  }
  return 0;
}
