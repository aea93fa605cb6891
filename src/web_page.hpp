// The dashboard's one page: a constant document kept in the program, served at GET /.
#pragma once

#include <string_view>

namespace quillon::web {

// The whole HTML document, served as "text/html; charset=utf-8".
std::string_view index_page();

}  // namespace quillon::web
