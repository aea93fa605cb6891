/*
 * Parses and formats IPv4, IPv6 and socket address text. parse_ip tries a dotted quad first, then
 * IPv6. parse_v6 splits the text at a single "::" into a head and a tail, and reads each with
 * parse_groups, where a final dotted piece counts as two groups. It then puts the tail at the end
 * of eight groups, so the gap is filled with zeros. IpAddr::to_string reverses this: it writes the
 * IPv4-mapped form, or lowercase hex groups with the longest zero run collapsed. parse_socket_addr
 * accepts a bracketed IPv6 address or an IPv4 address, followed by ':' and a decimal port.
 */
#include "ipaddr.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillon {

namespace {

// Decimal octet: 1-3 digits, no leading zero unless the octet is "0".
bool parse_octet(std::string_view& s, uint8_t& out) {
  // Up to four digits are scanned so that a fourth one makes n == 4 and fails: "1234" is refused
  // rather than read as 123 with "4" left over. `s` only advances on success.
  size_t n = 0;
  unsigned value = 0;
  while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
  out = static_cast<uint8_t>(value);
  s.remove_prefix(n);
  return true;
}

std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    if (!parse_octet(s, out[i])) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads groups separated by ':' into `groups`; an IPv4 tail counts as two groups.
bool parse_groups(std::string_view s, std::array<uint16_t, 8>& groups, size_t& count, size_t limit) {
  // Empty text yields zero groups, which is what lets "::" stand at either end; an empty piece
  // between colons, as in "1:" or "1::::2", is refused below.
  count = 0;
  if (s.empty()) return true;
  while (true) {
    // An embedded IPv4 address may end the list.
    size_t end = s.find(':');
    std::string_view piece = s.substr(0, end);
    // Only a last piece, with no ':' after it, may be dotted, and it needs two free slots.
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (count + 2 > limit) return false;
      auto v4 = parse_v4(piece);
      if (!v4) return false;
      groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      return true;
    }
    if (piece.empty() || piece.size() > 4 || count >= limit) return false;
    unsigned value = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + h;
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (end == std::string_view::npos) return true;
    s.remove_prefix(end + 1);
  }
}

std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  std::array<uint16_t, 8> head{}, tail{};
  size_t head_n = 0, tail_n = 0;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    // Without "::", exactly eight groups are required.
    if (!parse_groups(s, head, head_n, 8) || head_n != 8) return std::nullopt;
  } else {
    // The head may hold at most seven groups, since "::" stands for at least one zero group; the
    // tail's limit is what the head leaves, e.g. "1:2:3::4:5:6:7" gives the tail a limit of 4.
    if (!parse_groups(s.substr(0, gap), head, head_n, 7)) return std::nullopt;
    std::string_view rest = s.substr(gap + 2);
    // A second "::", as in "1::2::3", is refused.
    if (rest.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_groups(rest, tail, tail_n, 7 - head_n)) return std::nullopt;
    // The head may not hold an IPv4 tail: only the last piece can.
    if (s.substr(0, gap).find('.') != std::string_view::npos) return std::nullopt;
  }
  std::array<uint16_t, 8> all{};
  std::copy_n(head.begin(), head_n, all.begin());
  // The tail is right-aligned: "1::2" gives 1,0,0,0,0,0,0,2.
  std::copy_n(tail.begin(), tail_n, all.begin() + (8 - tail_n));
  std::array<uint8_t, 16> out{};
  // Each group is stored high byte first.
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xff);
  }
  return out;
}

// Decimal, any number of leading zeros ("0080" is port 80), at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after every digit, so a long run of digits cannot overflow `value`.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (auto v4 = parse_v4(text)) {
    // A default IpAddr has the V4 family.
    IpAddr a;
    std::copy(v4->begin(), v4->end(), a.bytes.begin());
    return a;
  }
  if (auto v6 = parse_v6(text)) return IpAddr{IpAddr::Family::V6, *v6};
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::array<uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first 80 bits are zero and the next 16 are all ones: the last four bytes are printed as a
  // dotted quad.
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  // Longest run of two or more zero groups, the first on a tie, becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The comparison is strict, so on a tie the earlier run is kept. For example, groups
    // 1,0,0,2,0,0,0,3 give "1:0:0:2::3".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the collapsed run.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or right after "::"; all zero groups give just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  // IPv6 is bracketed so that the port's colon can be told apart.
  return ip.is_v4() ? fmt::format("{}:{}", ip.to_string(), port) : fmt::format("[{}]:{}", ip.to_string(), port);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The ']' must be followed directly by ':'; anything else, including an empty tail, is
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto ip = parse_v6(host);
    if (!ip) return std::nullopt;
    SocketAddr out{IpAddr{IpAddr::Family::V6, *ip}, 0};
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p;
    return out;
  }
  // The last colon splits off the port. Whatever comes before it must be a full dotted quad, so
  // unbracketed IPv6 such as "::1:80" fails.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = parse_v4(text.substr(0, colon));
  if (!v4) return std::nullopt;
  port = text.substr(colon + 1);
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  SocketAddr out;
  std::copy(v4->begin(), v4->end(), out.ip.bytes.begin());
  out.port = *p;
  return out;
}

}  // namespace quillon
