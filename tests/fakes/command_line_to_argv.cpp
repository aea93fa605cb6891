#include "fakes/command_line_to_argv.hpp"

namespace quillon::test {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> command_line_to_argv(std::string_view line) {
  std::vector<std::string> argv;
  size_t i = 0;

  // The program name: no escapes at all.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !is_blank(line[i])) program += line[i++];
  }
  argv.push_back(program);

  // The arguments. `quotes` counts the quotes of the current quote run: 1 inside a quoted
  // part; a run of three unescaped quotes yields one literal quote and ends the quoted part.
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    int quotes = 0;
    while (i < line.size() && !(is_blank(line[i]) && quotes == 0)) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even run leaves the quote to the quote handling below.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++quotes;
        ++i;
        while (i < line.size() && line[i] == '"') {
          if (++quotes == 3) {
            arg += '"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg += c;
      ++i;
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

}  // namespace quillon::test
