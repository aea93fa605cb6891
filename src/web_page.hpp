// The dashboard page: one self-contained HTML document (style and script inline, nothing
// fetched from elsewhere), built into the program from src/index.html.
#pragma once

#include <string_view>

namespace quillon {

// The document as UTF-8 text; constant for the life of the program.
std::string_view index_page();

}  // namespace quillon
