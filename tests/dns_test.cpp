#include "dns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using dns_detail::LookupOutcome;

IpAddr ip(std::string_view text) { return parse_ip(text).value(); }

template <class T>
T run(Task<T> task) {
  Runtime rt;
  return rt.block_on(std::move(task));
}

// Runs a resolution and returns its addresses, or the rendered error as the only text.
struct Result {
  std::vector<IpAddr> addresses;
  std::optional<Error> error;
};
// The default deadline is for lookups that answer at once: ample, so that only a test that
// means to time out ever does.
Result resolve(std::string host, dns_detail::Lookup lookup, std::chrono::milliseconds deadline = 30s) {
  Result r;
  try {
    r.addresses = run(dns_detail::resolve_with(std::move(host), std::move(lookup), deadline));
  } catch (const Error& e) {
    r.error = e;
  }
  return r;
}

LookupOutcome failure(std::string message, bool not_found_kind = false) {
  LookupOutcome out;
  out.failed = true;
  out.not_found_kind = not_found_kind;
  out.message = std::move(message);
  return out;
}

TEST(ResolveHost, ResolverFailuresSplitIntoMissingNamesAndErrors) {
  struct Case {
    std::string message;
    bool not_found_kind;
    bool missing;
  };
  const Case cases[] = {
      {"Name or service not known", false, true},
      {"No such host is known. (os error 11001)", false, true},
      {"nodename nor servname provided, or not known", false, true},
      {"Host not found", false, true},
      {"UNKNOWN HOST somewhere", false, true},
      {"whatever the platform says", true, true},
      {"Temporary failure in name resolution", false, false},
      // What Asio would say for a temporary failure; the system resolver never does.
      {"Server failure", false, false},
      {"No address associated with hostname", false, false},
      // Letter folding is ASCII only: a dotless capital I does not fold to "i".
      {"unknown host\xC4\xB0", false, true},
      {"unknown h\xC4\xB0st", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = c.message;
    const bool not_found_kind = c.not_found_kind;
    auto r = resolve("mail.example", [message, not_found_kind](const std::string&) {
      return failure(message, not_found_kind);
    });
    if (c.missing) {
      EXPECT_FALSE(r.error.has_value());
      EXPECT_TRUE(r.addresses.empty());
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->chain(), (std::vector<std::string>{"resolve mail.example", c.message}));
    }
  }
}

TEST(ResolveHost, AddressesComeBackInResolverOrderWithDuplicates) {
  std::vector<IpAddr> given = {ip("192.0.2.7"), ip("2001:db8::1"), ip("192.0.2.7"), ip("::ffff:192.0.2.7")};
  // The lookup runs on the blocking pool: it owns what it touches.
  auto asked = std::make_shared<std::string>();
  auto r = resolve("Mail.Example", [asked, given](const std::string& host) {
    *asked = host;
    LookupOutcome out;
    out.addresses = given;
    return out;
  });
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.addresses, given);
  EXPECT_EQ(*asked, "Mail.Example");
}

TEST(ResolveHost, LiteralAddressesNeedNoLookup) {
  struct Case {
    std::string host;
    std::vector<IpAddr> expected;
  };
  const Case cases[] = {
      {"192.0.2.1", {ip("192.0.2.1")}},
      {"[2001:db8::5]", {ip("2001:db8::5")}},
  };
  for (const auto& c : cases) {
    auto looked_up = std::make_shared<std::atomic<bool>>(false);
    auto r = resolve(c.host, [looked_up](const std::string&) {
      *looked_up = true;
      return failure("must not be asked");
    });
    EXPECT_FALSE(*looked_up) << c.host;
    EXPECT_EQ(r.addresses, c.expected) << c.host;
  }
}

TEST(ResolveHost, SlowResolverTimesOutWithTheHostNameAndItsLateAnswerIsDropped) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto r = resolve(
      "slow.example",
      [released](const std::string&) {
        while (!released->load()) std::this_thread::sleep_for(5ms);
        LookupOutcome out;
        out.addresses = {ip("192.0.2.1")};
        return out;
      },
      100ms);
  released->store(true);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->chain(), std::vector<std::string>{"dns resolve slow.example timed out"});
  EXPECT_TRUE(r.addresses.empty());
}

// A name from the mail server (a listed alias, say) may be of any length: its errors hold it cut.
TEST(ResolveHost, ALongNameEntersItsErrorsCut) {
  const std::string host(1 << 20, 'h');
  const std::string cut = cut_body_text(host);
  auto failed =
      resolve(host, [](const std::string&) { return failure("Temporary failure in name resolution"); });
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->chain(),
            (std::vector<std::string>{"resolve " + cut, "Temporary failure in name resolution"}));
  auto slow = resolve(
      host,
      [](const std::string&) {
        std::this_thread::sleep_for(300ms);
        return LookupOutcome{};
      },
      50ms);
  ASSERT_TRUE(slow.error.has_value());
  EXPECT_EQ(slow.error->chain(), std::vector<std::string>{"dns resolve " + cut + " timed out"});
}

TEST(ResolveHost, ALookupThatThrowsIsAnErrorAtOnceNotATimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = resolve(
      "x.example", [](const std::string&) -> LookupOutcome { throw Error("boom"); }, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->render(), "resolve x.example: boom");
}

TEST(ResolveHost, ANulInTheNameIsRefusedRatherThanCutShort) {
  auto out = dns_detail::system_lookup(std::string("localhost\0.evil.example", 23));
  EXPECT_TRUE(out.failed);
  EXPECT_FALSE(out.not_found_kind);
  EXPECT_TRUE(out.addresses.empty());
}

TEST(ResolveHost, SystemResolverAnswersLiteralsWithoutAnyQuery) {
  // Literal addresses never reach a name server.
  auto v6 = run(resolve_host("2001:db8::42"));
  EXPECT_EQ(v6, std::vector<IpAddr>{ip("2001:db8::42")});
  auto v4 = run(resolve_host("198.51.100.3"));
  EXPECT_EQ(v4, std::vector<IpAddr>{ip("198.51.100.3")});
  NameResolver resolver = system_resolver();
  std::string name = "203.0.113.9";
  auto via = run(resolver(name));
  EXPECT_EQ(via, std::vector<IpAddr>{ip("203.0.113.9")});
}

#ifdef __linux__
// The real resolver against a hosts file of our own, in a private mount namespace.
TEST(ResolveHostSystem, HostsFileNamesInAPrivateMountNamespace) {
  QUILLON_WITH_HOSTS_FILE(hosts,
                          "127.0.0.1 localhost\n"
                          "192.0.2.10 mail.test.invalid\n"
                          "2001:db8::10 mail.test.invalid\n"
                          "192.0.2.11 www.test.invalid Alias.Test.Invalid\n");

  auto both = run(resolve_host("mail.test.invalid"));
  EXPECT_EQ(both.size(), 2u);
  EXPECT_NE(std::find(both.begin(), both.end(), ip("192.0.2.10")), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(), ip("2001:db8::10")), both.end());
  EXPECT_EQ(run(resolve_host("alias.test.invalid")), std::vector<IpAddr>{ip("192.0.2.11")});
  // A name the hosts file lacks does not exist: an empty list, not an error.
  EXPECT_TRUE(run(resolve_host("absent.test.invalid")).empty());
  EXPECT_EQ(run(resolve_host("::1")), std::vector<IpAddr>{ip("::1")});
}
#endif

}  // namespace
}  // namespace quillon
