// The test support's own promises where a wrong one would hide a fault's cause.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "error.hpp"
#include "runtime.hpp"
#include "turns.hpp"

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

// A test that expects a refused connection gets one for as long as it holds the port: no
// server of a test alongside can listen there meanwhile, not even one that asks to reuse
// the address as Asio's acceptors do.
TEST(RefusingPort, RefusesConnectionsAndNoOtherSocketTakesThePort) {
  test::RefusingPort refusing;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(refusing.port());
  const auto* a = reinterpret_cast<const sockaddr*>(&addr);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(::connect(client, a, sizeof addr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);

  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  EXPECT_EQ(::bind(other, a, sizeof addr), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(other);
}

// Children start while another thread of the test sets a variable, and each gets the
// variables it was given: the child does not touch the C library's environment, whose lock
// the other thread may hold at the fork (the child would then wait for it for ever).
TEST(ChildProcess, StartsWhileAnotherThreadSetsVariables) {
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (unsigned i = 0; !stop; ++i) ::setenv("QUILLON_TEST_SETTER", i % 2 ? "odd" : "even", 1);
  });
  test::TempDir dir;
  std::string failure;
  for (int i = 0; i < 20 && failure.empty(); ++i) {
    const std::string mine = "QUILLON_TEST_CHILD=" + std::to_string(i);
    // The limit only guards a hang: /usr/bin/env ends at once.
    auto r =
        test::run_process({"/usr/bin/env"}, dir.path(), {{"QUILLON_TEST_CHILD", std::to_string(i)}}, 20s);
    if (r.exit_code != 0 || r.out.find(mine + "\n") == std::string::npos)
      failure =
          "child " + std::to_string(i) + " (exit " + std::to_string(r.exit_code) + "):\n" + r.out + r.err;
  }
  stop = true;
  setter.join();
  ::unsetenv("QUILLON_TEST_SETTER");
  EXPECT_EQ(failure, "");
}

// A work that throws ends the count, and its exception reaches the caller: the loop does
// not go on yielding for ever, which a test would show only as its time-out.
TEST(TurnsWhile, AThrowingWorkEndsTheLoopAndItsExceptionReachesTheCaller) {
  struct Case {
    const char* name;
    int turns_before_throw;
  };
  const Case cases[] = {{"before its first turn", 0}, {"after three turns", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    std::string caught = "<nothing thrown>";
    const bool ended = runtime.block_on(with_timeout(10s, [&]() -> Task<void> {
      auto work = [](int turns) -> Task<void> {
        for (int i = 0; i < turns; ++i) co_await yield_to_others();
        throw std::runtime_error("work failed");
      };
      try {
        co_await test::turns_while(work(c.turns_before_throw));
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
    }()));
    EXPECT_TRUE(ended) << "turns_while was still yielding";
    EXPECT_EQ(caught, "work failed");
  }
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
