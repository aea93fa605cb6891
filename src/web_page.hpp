// The dashboard's one page: a constant document kept in the program, served at GET /. It is
// self-contained (style and script inline, nothing fetched from elsewhere) and is built into
// the program from src/index.html.
#pragma once

#include <string_view>

namespace quillon::web {

// The whole HTML document (UTF-8), served as "text/html; charset=utf-8".
std::string_view index_page();

}  // namespace quillon::web
