// Paths to and from the program's own text, which is UTF-8 everywhere. On Windows a path
// built from a narrow string (or read back as one) would go through the C library's code
// page, so both directions go through char8_t.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillon {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quillon
