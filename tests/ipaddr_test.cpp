#include "ipaddr.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(ParseIp, AcceptedTextsAndTheirCanonicalForm) {
  struct Case {
    std::string text, canonical;
    bool v4;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", false},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", false},                      // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},                  // a lone zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", false},
      {"0:0:0:0:0:ffff:10.1.2.3", "::ffff:10.1.2.3", false},
      {"::192.0.2.1", "::c000:201", false},  // only the mapped form is written dotted
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
      {"fe80::1", "fe80::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->is_v4(), c.v4) << c.text;
    EXPECT_EQ(ip->to_string(), c.canonical) << c.text;
    EXPECT_EQ(parse_ip(ip->to_string()), ip) << c.text;
  }
}

TEST(ParseIp, RefusesAnythingButABareAddress) {
  for (std::string text : {"", " 10.0.0.1", "10.0.0.1 ", "10.0.0.1/24", "10.0.0.1:80", "010.0.0.1", "1.2.3",
                           "1.2.3.4.5", "256.0.0.1", "1.2.3.-1", "1..2.3", "0x1.2.3.4", "[::1]", "[::1]:80",
                           "::1/128", "fe80::1%eth0", "fe80::1%1", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", ":::",
                           "1:::2", "1::2::3", ":1::2", "1::2:", "12345::", "g::1", "::ffff:1.2.3.4.5",
                           "::ffff:01.2.3.4", "1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4", "localhost", "mail.example"}) {
    EXPECT_FALSE(parse_ip(text)) << text;
  }
}

TEST(IpAddr, EqualOnlyWithSameFamilyAndBytes) {
  EXPECT_EQ(*parse_ip("10.0.0.1"), IpAddr::v4(10, 0, 0, 1));
  EXPECT_NE(*parse_ip("10.0.0.1"), *parse_ip("::ffff:10.0.0.1"));
  EXPECT_NE(*parse_ip("0.0.0.0"), *parse_ip("::"));
  EXPECT_EQ(*parse_ip("::1"), *parse_ip("0:0:0:0:0:0:0:1"));
}

TEST(ParseSocketAddr, IPv4WithPortOrBracketedIPv6WithPort) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // none: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8765", "127.0.0.1:8765"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8::0:1]:65535", "[2001:db8::1]:65535"},
      {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
      {"127.0.0.1:0080", "127.0.0.1:80"},
      {"127.0.0.1:00000000008765", "127.0.0.1:8765"},
      {"[::1]:000443", "[::1]:443"},
      {"127.0.0.1:4294967377", std::nullopt},  // 2^32 + 81: refused, not wrapped to 81
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%2]:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto addr = parse_socket_addr(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(addr) << c.text;
      continue;
    }
    ASSERT_TRUE(addr) << c.text;
    EXPECT_EQ(addr->to_string(), *c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace quillon
