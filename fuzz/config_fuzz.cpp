// Feeds arbitrary bytes to the configuration readers (TOML and JSON) and the strict JSON
// reader. Besides crashes it checks that whatever loads survives its own write-back: the
// TOML and JSON texts of an accepted configuration read back as the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "json_reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const quillon::Config& config) {
  check(quillon::parse_config_json(quillon::config_to_json(config)) == config);
  if (config.renewal.interval_seconds <= static_cast<uint64_t>(INT64_MAX)) {
    check(quillon::parse_config_toml(quillon::config_to_toml(config)) == config);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    round_trip(quillon::parse_config_toml(text));
  } catch (const quillon::Error&) {
  }
  try {
    round_trip(quillon::parse_config_json(text));
  } catch (const quillon::json::ReadError&) {
  }
  try {
    quillon::json::parse_strict(text);
  } catch (const quillon::json::ReadError&) {
  }
  return 0;
}
