// The test support's own promises where a wrong one would hide a fault's cause.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <filesystem>

#include "error.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// What a test sees of an Error thrown past it: what() of the exception that arrives.
template <class F>
std::string escaped_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const Error kLocked = Error("open db /t/q.sqlite", Error("open sqlite at /t/q.sqlite", "database is locked"));

TEST(WaitUntil, AnErrorFromThePredicateIsNotYetUntilTheLimit) {
  struct Case {
    const char* name;
    int throws_before_true;  // -1: never holds
    std::chrono::milliseconds limit;
    std::string expect_thrown;  // "" when wait_until returns true
  };
  const Case cases[] = {
      // The limit only guards a hang: the third poll holds.
      {"holds after two failures", 2, 60s, ""},
      {"never holds, last poll threw", -1, 50ms,
       "still failing after 50 ms: open db /t/q.sqlite: open sqlite at /t/q.sqlite: database is locked"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    bool result = false;
    auto thrown = escaped_text([&] {
      result = test::wait_until(
          [&] {
            if (c.throws_before_true < 0 || calls++ < c.throws_before_true) throw kLocked;
            return true;
          },
          c.limit);
    });
    EXPECT_EQ(thrown, c.expect_thrown) << c.name;
    if (c.expect_thrown.empty()) {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(OrFail, PassesTheValueOrTheWholeChain) {
  EXPECT_EQ(test::or_fail([] { return 7; }), 7);
  EXPECT_EQ(escaped_text([] { test::or_fail([]() -> int { throw kLocked; }); }),
            "open db /t/q.sqlite: open sqlite at /t/q.sqlite: database is locked");
}

#ifdef __linux__
TEST(HostsFile, NamesResolveFromTheTestsOwnFile) {
  QUILLON_WITH_HOSTS_FILE(hosts, "127.0.0.1 localhost\n127.0.0.7 only.quillon.test\n");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("only.quillon.test", nullptr, &hints, &found), 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  EXPECT_STREQ(text, "127.0.0.7");
}

// Where every test must run (CI=true), one that cannot get its namespace (here: run as an
// unprivileged user) fails instead of passing as skipped.
TEST(HostsFile, WithoutItsNamespaceSkipsOnlyOutsideCi) {
  struct Case {
    std::string ci;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"", 0, "needs root for a private mount namespace"},
      {"true", 1, "needs root for a private mount namespace (CI=true: this test must run, not skip)"},
  };
  test::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    std::vector<std::string> argv = {self, "--gtest_filter=HostsFile.NamesResolveFromTheTestsOwnFile"};
    if (::geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto r = test::run_process(argv, dir.path(), {{"CI", c.ci}});
    EXPECT_EQ(r.exit_code, c.exit_code) << "CI=" << c.ci << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << "CI=" << c.ci << "\n" << r.out << r.err;
  }
}
#endif

}  // namespace
}  // namespace quillon
