// Interim: defaults only, until the TOML reader lands.
#include "config.hpp"

namespace quillon {

Config load_config(const std::filesystem::path& path) {
  return Config{};
}

}  // namespace quillon
