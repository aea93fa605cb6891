// IP address and socket address texts, by one set of rules everywhere: no brackets,
// ports, prefixes or zone suffixes on a bare address; IPv6 written in RFC 5952 form and
// IPv4-mapped addresses as ::ffff:a.b.c.d. Addresses are equal only when family and
// bytes are equal (an IPv4 address never equals its IPv4-mapped form).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct IpAddr {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // V4 uses the first four

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IpAddr{Family::V4, {a, b, c, d}}; }
  bool is_v4() const { return family == Family::V4; }
  bool operator==(const IpAddr& o) const {
    return family == o.family &&
           std::equal(bytes.begin(), bytes.begin() + (is_v4() ? 4 : 16), o.bytes.begin());
  }
  std::string to_string() const;
};

std::optional<IpAddr> parse_ip(std::string_view text);

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
};

// The parser's complaint for any text that is no socket address.
inline constexpr std::string_view kInvalidSocketAddr = "invalid socket address syntax";
// The parser's complaint for any text that is no IP address.
inline constexpr std::string_view kInvalidIpAddr = "invalid IP address syntax";

std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace quillon
