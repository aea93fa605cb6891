#include "web_page.hpp"

namespace quillon::web {

namespace {

// Made from src/index.html at build time (cmake/embed.cmake).
constexpr unsigned char kIndexHtml[] = {
#include "index_html.inc"
};

}  // namespace

std::string_view index_page() { return {reinterpret_cast<const char*>(kIndexHtml), sizeof kIndexHtml}; }

}  // namespace quillon::web
