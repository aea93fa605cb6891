// Feeds arbitrary bytes to both certificate entry points. Both must either return a
// CertInfo that keeps its invariants or throw quillon::Error; nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certinfo.hpp"

namespace {

void check(const quillon::CertInfo& info) {
  if (info.fingerprint.size() != 64) std::abort();
  for (char c : info.fingerprint) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (info.serial.empty() || (info.serial.size() + 1) % 3 != 0) std::abort();
  if (info.version > 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    check(quillon::parse_cert_der(std::span(data, size)));
  } catch (const quillon::Error&) {
  }
  try {
    check(quillon::parse_cert_pem(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const quillon::Error&) {
  }
  return 0;
}
