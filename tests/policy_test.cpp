/*
 * Tests how a domain's candidate names are gathered, how the policy list and mode decide a domain,
 * and how eligibility sorts each name into eligible or dropped with a reason. candidate_names
 * builds a list from the domain, its DomainAliases array and the host of three preferred-URL keys,
 * folding ASCII case and dropping repeats. evaluate_eligibility checks the policy on the domain
 * first, then resolves each candidate in order through a NameResolver and compares answers with
 * the configured local addresses. eligibility_context gives a copy of a policy with discovered
 * addresses added. Coroutine tasks are driven to completion through run, one Runtime each.
 */
#include "policy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Takes value() of the parse result, so every literal passed here must be a well-formed address.
IpAddr ip(std::string_view text) { return parse_ip(text).value(); }

// Builds a fresh Runtime for each call and blocks until the task finishes, so no executor state is
// shared between runs or tests.
template <class T>
T run(Task<T> task) {
  Runtime rt;
  return rt.block_on(std::move(task));
}

// The domain comes first, then aliases in list order, then URL hosts, each lower-cased in ASCII
// and kept only on first sight. URL hosts follow a fixed key order that is not the order the
// settings were written in: the spaced key first, then PreferredURLforHTTP, then PreferredHTTPURL.
TEST(CandidateNames, DomainThenAliasesThenUrlHostsEachOnce) {
  struct Case {
    std::string label;
    std::string domain;
    SettingsDict settings;
    Names expected;
  };
  const Case cases[] = {
      {"no aliases, no urls", "Mail.Example.COM", {}, {"mail.example.com"}},
      {"aliases in order, case and repeats folded, empty skipped",
       "example.com",
       {{"DomainAliases", R"(("Example.COM", www.example.com, "", WWW.example.com, "*.Wild.example.com"))"}},
       {"example.com", "www.example.com", "*.wild.example.com"}},
      {"aliases that do not parse are ignored",
       "example.com",
       {{"DomainAliases", "(a,,b)"}},
       {"example.com"}},
      {"aliases that are no array are ignored",
       "example.com",
       {{"DomainAliases", "alias.example.com"}},
       {"example.com"}},
      {"url with port and path",
       "example.com",
       {{"PreferredHTTPURL", R"("https://Web.Example.com:8443/x/y")"}},
       {"example.com", "web.example.com"}},
      {"url without scheme separator adds nothing",
       "example.com",
       {{"PreferredHTTPURL", "web.example.com/x"}},
       {"example.com"}},
      {"host runs to the next scheme separator",
       "example.com",
       {{"Preferred URL for HTTP", R"("http://a.example.com://b.example.com")"}},
       {"example.com", "a.example.com"}},
      {"ipv6 literal host is cut at its first colon",
       "example.com",
       {{"PreferredURLforHTTP", R"("http://[2001:db8::1]:8080/")"}},
       {"example.com", "[2001"}},
      {"all three url keys, in key order",
       "example.com",
       {{"PreferredHTTPURL", R"("http://three.example.com/")"},
        {"PreferredURLforHTTP", R"("http://two.example.com/")"},
        {"Preferred URL for HTTP", R"("http://one.example.com/")"}},
       {"example.com", "one.example.com", "two.example.com", "three.example.com"}},
      {"empty url host adds nothing",
       "example.com",
       {{"PreferredHTTPURL", R"("http:///path")"}},
       {"example.com"}},
      {"key match is exact",
       "example.com",
       {{"domainaliases", "(x.example.com)"}, {"preferredhttpurl", R"("http://y.example.com/")"}},
       {"example.com"}},
      {"non-ascii letters keep their case",
       "\xC3\x84.example.com",
       {{"DomainAliases", "(\"\xC3\x84.EXAMPLE.com\")"}},
       {"\xC3\x84.example.com"}},
      {"an alias equal to a url host is listed once",
       "example.com",
       {{"DomainAliases", "(www.example.com)"}, {"PreferredHTTPURL", R"("https://WWW.example.com")"}},
       {"example.com", "www.example.com"}},
  };
  // The label is streamed into the failure message so a failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_names(c.domain, c.settings), c.expected) << c.label;
  }
}

// push_unique_lower returns true only when it stored a new name; the stored form is lower-cased,
// and list keeps insertion order.
TEST(CandidateNames, PushUniqueLowerSkipsEmptyAndRepeatedNames) {
  UniqueNames names;
  EXPECT_TRUE(push_unique_lower(names, "a.example"));
  EXPECT_TRUE(push_unique_lower(names, "B.Example"));
  EXPECT_FALSE(push_unique_lower(names, ""));
  EXPECT_FALSE(push_unique_lower(names, "A.EXAMPLE"));
  EXPECT_FALSE(push_unique_lower(names, "b.example"));
  EXPECT_EQ(Names(names.list.begin(), names.list.end()), (Names{"a.example", "b.example"}));
}

// The alias list is bounded by the distinct names it brings, as it is read: repeats (in any
// letter case, or of the domain itself) cost no room, and the first name past the limit
// fails the domain with the byte it starts at.
TEST(CandidateNames, AliasesAreBoundedByTheDistinctNamesTheyBring) {
  // distinct_at is the byte offset the expected error names, so it must point at the start of the
  // last new name.
  struct Aliases {
    std::string text = "(";
    std::size_t distinct_at = 0;  // where the last new name starts
  };
  // `distinct` names, each given `each` times in alternating letter case, the domain
  // itself between every two.
  auto aliases = [](int distinct, int each) {
    // The outer loop is rounds and the inner loop is names, so every distinct name appears once
    // before any repeat. Only round 0 records offsets. With aliases(2,1) the text is
    // "(a0.example,EXAMPLE.com,a1.example,EXAMPLE.com,)" and a1 starts at byte 24.
    Aliases a;
    for (int r = 0; r < each; ++r) {
      for (int i = 0; i < distinct; ++i) {
        if (r == 0) a.distinct_at = a.text.size();
        // Odd rounds use a capital A, so repeats differ in case. The domain itself between names
        // must also cost no room.
        a.text += fmt::format("{}{}.example,EXAMPLE.com,", r % 2 ? "A" : "a", i);
      }
    }
    // The trailing comma before the close stays; the passing cases show the grammar accepts it.
    a.text += ")";
    return a;
  };
  struct Case {
    std::string label;
    Aliases value;
    // Counts the domain plus the distinct aliases, without the URL host.
    std::size_t candidates;  // 0: fails
  };
  // 1000 distinct names pass as 1001 candidates even after 3000 entries. The 1001st distinct name
  // fails at its own offset inside round 0, whether or not repeats follow. 300,000 entries of 3
  // names pass, so repeats never count toward the limit.
  const Case cases[] = {
      {"1,000 distinct after repeats are dropped", aliases(1000, 3), 1001},
      {"1,001 distinct", aliases(1001, 1), 0},
      {"1,001 distinct, repeated", aliases(1001, 2), 0},
      {"many repeats of few names", aliases(3, 100'000), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SettingsDict settings{{"DomainAliases", c.value.text},
                                {"PreferredHTTPURL", R"("https://www.example.com/")"}};
    // Unlike a grammar fault, going over the limit throws. The rendered error names the key, the
    // array parse step and the byte.
    if (c.candidates == 0) {
      try {
        candidate_names("example.com", settings);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.render(),
                  fmt::format("DomainAliases: parse array: more than 1000 distinct aliases at byte {}",
                              c.value.distinct_at));
      }
      continue;
    }
    Names names = candidate_names("example.com", settings);
    ASSERT_EQ(names.size(), c.candidates + 1);
    EXPECT_EQ(names.front(), "example.com");
    EXPECT_EQ(names[1], "a0.example");
    // With 1001 candidates the last alias is names[1000], "a999.example", showing aliases keep
    // their first-seen order.
    EXPECT_EQ(names[c.candidates - 1], fmt::format("a{}.example", c.candidates - 2));
    EXPECT_EQ(names.back(), "www.example.com");
  }
}

// A list the grammar refuses adds nothing, though it is read one alias at a time.
TEST(CandidateNames, AMalformedAliasListAddsNoneOfTheAliasesBeforeTheFault) {
  // The fault is the empty element between c.example and d.example, after three valid aliases.
  const SettingsDict settings{{"DomainAliases", "(a.example, b.example, EXAMPLE.com, c.example,, d.example)"},
                              {"PreferredHTTPURL", R"("https://b.example/")"}};
  // None of a, b or c is kept. b.example appears only because the URL supplies it, after the
  // domain. A malformed list is dropped silently, without throwing.
  EXPECT_EQ(candidate_names("example.com", settings), (Names{"example.com", "b.example"}));
}

// DenyAllExcept allows only listed domains and AllowAllExcept allows all but listed ones. Matching
// is whole-string and ASCII case-insensitive. A trailing dot, a wildcard, a parent domain or a
// leading blank does not match.
TEST(Policy, ListHoldsTheExceptionsToTheMode) {
  struct Case {
    PolicyMode mode;
    Names list;
    std::string domain;
    bool allowed;
  };
  const Case cases[] = {
      {PolicyMode::DenyAllExcept, {}, "example.com", false},
      {PolicyMode::AllowAllExcept, {}, "example.com", true},
      {PolicyMode::DenyAllExcept, {"Example.COM"}, "example.com", true},
      {PolicyMode::AllowAllExcept, {"example.com"}, "EXAMPLE.com", false},
      {PolicyMode::DenyAllExcept, {"example.com."}, "example.com", false},
      {PolicyMode::DenyAllExcept, {"*.example.com"}, "www.example.com", false},
      {PolicyMode::DenyAllExcept, {"example.com"}, "www.example.com", false},
      {PolicyMode::DenyAllExcept, {" example.com"}, "example.com", false},
      // ASCII-only folding: a capital A with diaeresis is not its small form.
      {PolicyMode::DenyAllExcept, {"\xC3\x84.example"}, "\xC3\xA4.example", false},
      {PolicyMode::AllowAllExcept, {"other.example", "example.com"}, "example.com", false},
  };
  for (const auto& c : cases) {
    // A fresh config per row, so only mode and list vary.
    PolicyConfig p;
    p.mode = c.mode;
    p.list = c.list;
    EXPECT_EQ(policy_allows(c.domain, p), c.allowed)
        << policy_mode_name(c.mode) << " " << c.domain << " list size " << c.list.size();
  }
}

TEST(Policy, ModeNames) {
  // A default PolicyConfig has mode DenyAllExcept.
  EXPECT_EQ(policy_mode_name(PolicyConfig{}.mode), "DenyAllExcept");
  EXPECT_EQ(policy_mode_name(PolicyMode::AllowAllExcept), "AllowAllExcept");
  EXPECT_EQ(to_text(IneligibleReason::Policy), "policy");
  EXPECT_EQ(to_text(IneligibleReason::NoDns), "no-dns");
  EXPECT_EQ(to_text(IneligibleReason::NotLocal), "not-local");
  EXPECT_EQ(to_text(IneligibleReason::DnsError), "dns-error");
}

// A resolver that answers from a script and records what it was asked.
struct ScriptedResolver {
  // When delay is non-zero the answer waits that long. A set error is then thrown instead of
  // returning addresses.
  struct Answer {
    std::vector<IpAddr> addresses;
    std::optional<Error> error;
    std::chrono::milliseconds delay{0};
  };
  // Keyed by the exact host string asked. A name with no entry answers with no addresses and no
  // error.
  std::map<std::string, Answer> answers;
  // Shared so every resolver made from this script writes to the same record the test reads later.
  std::shared_ptr<Names> asked = std::make_shared<Names>();

  NameResolver resolver() const {
    // answers is copied into the closure when resolver() is called. Entries added afterwards do
    // not reach a resolver already made.
    return [answers = answers, asked = asked](std::string_view host) -> Task<std::vector<IpAddr>> {
      std::string name(host);
      asked->push_back(name);
      auto it = answers.find(name);
      if (it == answers.end()) co_return std::vector<IpAddr>{};
      if (it->second.delay.count() > 0) {
        // The wait runs on a timer bound to the coroutine's executor instead of sleeping the
        // thread.
        asio::steady_timer timer(co_await asio::this_coro::executor, it->second.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (it->second.error) throw *it->second.error;
      co_return it->second.addresses;
    };
  }
};

// A NameResolver with the real deadline wrapper around a lookup that never answers in time:
// it answers only once `released` is set, which the test does after the run. (A lookup that
// merely slept could answer first on a loaded machine, where the runtime may wake late.)
NameResolver timing_out_resolver(std::chrono::milliseconds deadline,
                                 std::shared_ptr<std::atomic<bool>> released) {
  // resolve_with gets the host, a blocking lookup and the deadline. The lookup polls released
  // every 5 ms, and the expected drop reads "dns resolve <host> timed out".
  return [deadline, released](std::string_view host) {
    return dns_detail::resolve_with(
        std::string(host),
        [released](const std::string&) {
          while (!released->load()) std::this_thread::sleep_for(5ms);
          // An empty outcome; it comes only after the deadline has passed.
          return dns_detail::LookupOutcome{};
        },
        deadline);
  };
}

// Candidates here are example.com, six aliases in order, then slow.example.com from the URL. One
// local address among several is enough (mixed), and the IPv4-mapped form does not match its IPv4
// address. An empty answer gives NoDns. A thrown error gives DnsError carrying only the Error's
// first argument.
TEST(Eligibility, EachNameEligibleOrDroppedWithItsReasonInCandidateOrder) {
  PolicyConfig policy;
  policy.mode = PolicyMode::AllowAllExcept;
  policy.local_ips = {ip("192.0.2.1"), ip("2001:db8::1")};
  SettingsDict settings = {
      {"DomainAliases",
       "(v6.example.com, mapped.example.com, gone.example.com, broken.example.com, "
       "elsewhere.example.com, mixed.example.com)"},
      {"PreferredHTTPURL", R"("https://slow.example.com/")"},
  };
  ScriptedResolver script;
  script.answers["example.com"] = {{ip("192.0.2.1")}, {}, {}};
  script.answers["v6.example.com"] = {{ip("2001:db8::1")}, {}, {}};
  // The IPv4-mapped form of a local IPv4 address is another address.
  script.answers["mapped.example.com"] = {{ip("::ffff:192.0.2.1")}, {}, {}};
  script.answers["broken.example.com"] = {{}, Error("resolve broken.example.com", "Temporary failure"), {}};
  script.answers["elsewhere.example.com"] = {{ip("198.51.100.1"), ip("198.51.100.2")}, {}, {}};
  script.answers["mixed.example.com"] = {{ip("198.51.100.1"), ip("2001:db8::1")}, {}, {}};

  NameResolver scripted = script.resolver();
  auto released = std::make_shared<std::atomic<bool>>(false);
  NameResolver slow = timing_out_resolver(50ms, released);
  // Captures by reference, and only slow.example.com goes through the deadline wrapper.
  NameResolver resolver = [&](std::string_view host) {
    return host == "slow.example.com" ? slow(host) : scripted(host);
  };
  Eligibility e = run(evaluate_eligibility("Example.com", settings, policy, resolver));
  // Releases the blocked lookup after the run; without this its loop would poll forever.
  released->store(true);

  EXPECT_EQ(e.eligible_names, (Names{"example.com", "v6.example.com", "mixed.example.com"}));
  std::vector<DroppedName> expected = {
      {"mapped.example.com", IneligibleReason::NotLocal, std::vector<IpAddr>{ip("::ffff:192.0.2.1")}},
      {"gone.example.com", IneligibleReason::NoDns, {}},
      {"broken.example.com", IneligibleReason::DnsError, std::string("resolve broken.example.com")},
      {"elsewhere.example.com", IneligibleReason::NotLocal,
       std::vector<IpAddr>{ip("198.51.100.1"), ip("198.51.100.2")}},
      {"slow.example.com", IneligibleReason::DnsError, std::string("dns resolve slow.example.com timed out")},
  };
  EXPECT_EQ(e.dropped, expected);
  // The domain was given as "Example.com" but was asked lower-cased. Every name, including ones
  // later dropped, was resolved once in candidate order. slow.example.com is missing because it
  // never reached the script.
  EXPECT_EQ(*script.asked, (Names{"example.com", "v6.example.com", "mapped.example.com", "gone.example.com",
                                  "broken.example.com", "elsewhere.example.com", "mixed.example.com"}));
}

TEST(Eligibility, RefusedDomainDropsEveryNameAsPolicyWithoutResolving) {
  ScriptedResolver script;
  SettingsDict settings = {{"DomainAliases", "(www.example.com)"}};
  for (PolicyMode mode : {PolicyMode::DenyAllExcept, PolicyMode::AllowAllExcept}) {
    PolicyConfig policy;
    policy.mode = mode;
    if (mode == PolicyMode::AllowAllExcept) policy.list = {"EXAMPLE.com"};
    policy.local_ips = {ip("192.0.2.1")};
    Eligibility e = run(evaluate_eligibility("example.com", settings, policy, script.resolver()));
    EXPECT_TRUE(e.eligible_names.empty());
    EXPECT_EQ(e.dropped, (std::vector<DroppedName>{{"example.com", IneligibleReason::Policy, {}},
                                                   {"www.example.com", IneligibleReason::Policy, {}}}));
  }
  // Across both modes the resolver was never called.
  EXPECT_TRUE(script.asked->empty());
}

// With no local addresses, even a name that resolves can only be NotLocal.
TEST(Eligibility, EmptyLocalAddressesMakeEveryResolvingNameNotLocal) {
  ScriptedResolver script;
  script.answers["example.com"] = {{ip("192.0.2.1")}, {}, {}};
  PolicyConfig policy;
  policy.mode = PolicyMode::AllowAllExcept;
  Eligibility alone = run(evaluate_eligibility("example.com", {}, policy, script.resolver()));
  EXPECT_TRUE(alone.eligible_names.empty());
  ASSERT_EQ(alone.dropped.size(), 1u);
  EXPECT_EQ(alone.dropped[0].reason, IneligibleReason::NotLocal);
  // Discovery's context adds the server's own addresses; the same name then passes.
  PolicyConfig context = eligibility_context(policy, {ip("192.0.2.1")});
  Eligibility with_auto = run(evaluate_eligibility("example.com", {}, context, script.resolver()));
  EXPECT_EQ(with_auto.eligible_names, Names{"example.com"});
}

// Discovered addresses are appended after the configured ones, each only if not already present.
// Configured duplicates stay. Mode, list and auto_disable are copied, and the policy passed in is
// left unchanged.
TEST(EligibilityContext, AppendsAutoAddressesOnceAndKeepsTheConfiguredList) {
  struct Case {
    std::string label;
    std::vector<IpAddr> configured;
    std::vector<IpAddr> discovered;
    std::vector<IpAddr> expected;
  };
  const Case cases[] = {
      {"nothing discovered", {ip("192.0.2.1")}, {}, {ip("192.0.2.1")}},
      {"already configured", {ip("192.0.2.1")}, {ip("192.0.2.1")}, {ip("192.0.2.1")}},
      {"repeated discovery added once", {}, {ip("192.0.2.2"), ip("192.0.2.2")}, {ip("192.0.2.2")}},
      {"configured duplicates stay",
       {ip("192.0.2.1"), ip("192.0.2.1")},
       {ip("192.0.2.3")},
       {ip("192.0.2.1"), ip("192.0.2.1"), ip("192.0.2.3")}},
      {"mapped form is another address",
       {ip("192.0.2.1")},
       {ip("::ffff:192.0.2.1")},
       {ip("192.0.2.1"), ip("::ffff:192.0.2.1")}},
  };
  for (const auto& c : cases) {
    PolicyConfig policy;
    policy.mode = PolicyMode::AllowAllExcept;
    policy.list = {"x.example"};
    policy.auto_disable = true;
    policy.local_ips = c.configured;
    PolicyConfig before = policy;
    PolicyConfig context = eligibility_context(policy, c.discovered);
    EXPECT_EQ(context.local_ips, c.expected) << c.label;
    EXPECT_EQ(context.mode, policy.mode);
    EXPECT_EQ(context.list, policy.list);
    EXPECT_TRUE(context.auto_disable);
    // Compares the whole PolicyConfig, so any member eligibility_context changed in place would
    // fail here.
    EXPECT_EQ(policy, before) << c.label;
  }
}

}  // namespace
}  // namespace quillon
