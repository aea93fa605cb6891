#include "web_page.hpp"

namespace quillon::web {

namespace {

// Stands in until the page itself lands; the API under /api/ is complete without it.
constexpr std::string_view kPlaceholderPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>quillon</title></head>\n"
    "<body><h1>quillon</h1><p>The dashboard page is not built into this version. The JSON API "
    "answers at <a href=\"/api/state\">/api/state</a> and <a href=\"/api/config\">/api/config</a>.</p></body>\n"
    "</html>\n";

}  // namespace

std::string_view index_page() { return kPlaceholderPage; }

}  // namespace quillon::web
