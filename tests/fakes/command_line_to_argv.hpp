// A command-line splitter by the rules of Windows' CommandLineToArgvW, written
// independently of the quoting code so it can judge it: what the quoting writes must come
// back unchanged from here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

// Splits a whole command line: the program name first (taken up to the next quote when it
// begins with one, else up to white space, backslashes plain), then the arguments.
// The rules only involve ASCII characters, so UTF-8 text splits as its wide form would.
std::vector<std::string> command_line_to_argv(std::string_view line);

}  // namespace quillon::test
