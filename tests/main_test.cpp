// The real binary's command line: exit codes and exact standard error.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include "test_support.hpp"

namespace quillon {
namespace {

using test::run_process;

// The exact text expected on standard error for -h or --help; every help case compares standard
// error byte for byte, so any change to the binary's usage text must be mirrored here, down to
// spacing and the trailing newline.
constexpr const char* kUsage =
    "usage: quillon [--config <path>] [--web [addr]] [--install-service | --uninstall-service | --service]\n"
    "  default:             foreground daemon, Ctrl-C to stop\n"
    "  --web [addr]:        force-enable dashboard at addr (default 127.0.0.1:8765)\n"
    "  --install-service:   register as Windows service (use --config to fix path)\n"
    "  --uninstall-service: remove Windows service\n"
    "  --service:           run as Windows service (called by SCM, not the operator)\n";

// Runs the binary once per case and checks three things: its exit code, its whole standard error,
// and that standard output stays empty.
TEST(CommandLine, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Arguments are read left to right. A help flag that comes before a bad --web address wins with
  // exit 0, while a bad address that comes first fails with exit 2. Unknown arguments earlier than
  // -h are each warned about, in order, before the usage text. Quotes, backslashes, tabs and
  // newlines in an unknown argument are printed escaped. --service fails with exit 1, with or
  // without --web in front.
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"--help", "--bogus"}, 0, kUsage},
      {{"--bogus", "-h"}, 0, std::string("warning: ignoring unknown arg \"--bogus\"\n") + kUsage},
      {{"-h", "--web", "nonsense"}, 0, kUsage},
      {{"--web", "nonsense", "-h"}, 2, "invalid --web addr \"nonsense\": invalid socket address syntax\n"},
      {{"--web", "localhost:8765"},
       2,
       "invalid --web addr \"localhost:8765\": invalid socket address syntax\n"},
      {{"--web", "-c", "x"}, 2, "invalid --web addr \"-c\": invalid socket address syntax\n"},
      {{"--WEB", "--config=x", "-h"},
       0,
       std::string(
           "warning: ignoring unknown arg \"--WEB\"\nwarning: ignoring unknown arg \"--config=x\"\n") +
           kUsage},
      {{"", "-h"}, 0, std::string("warning: ignoring unknown arg \"\"\n") + kUsage},
      {{"a\"b\\c\td\n", "-h"},
       0,
       std::string("warning: ignoring unknown arg \"a\\\"b\\\\c\\td\\n\"\n") + kUsage},
      {{"--service"}, 1, "Error: start service dispatcher: IO error in winapi call\n"},
      {{"--web", "--service"}, 1, "Error: start service dispatcher: IO error in winapi call\n"},
  };
  // One working directory is shared by every case.
  test::TempDir dir;
  for (const auto& c : cases) {
    // argv[0] is the binary's path, and the case's arguments follow it.
    std::vector<std::string> argv{test::quillon_binary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv, dir.path());
    // The printed argument list is attached to each failure so the failing case can be identified.
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Lines of the daemon's log file in `dir`, or "" while it does not exist.
std::string log_of(const test::TempDir& dir) { return test::read_file(dir / "quillon.log"); }

// Searches the whole log for a substring. It is false while the log file does not yet exist,
// because log_of then returns "".
bool log_has(const test::TempDir& dir, const std::string& text) {
  return log_of(dir).find(text) != std::string::npos;
}

// Each line's text after the "target: " part, in order.
std::vector<std::string> log_messages(const std::string& log) {
  // Collects only lines that contain ": ", and each message keeps everything after the first such
  // separator. For example, "X INFO quillon: a: b" yields "a: b".
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // For a last line with no newline, nl is npos. substr then clamps the length to the end of the
    // string, so that line is still read.
    std::string line = log.substr(pos, nl - pos);
    // After a final newline, pos reaches the size and the loop stops without pushing an empty
    // entry.
    pos = nl == std::string::npos ? log.size() : nl + 1;
    auto colon = line.find(": ");
    if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
  }
  return out;
}

// Starts the binary with no arguments, so every setting is a default. It then checks that the end
// of standard input does not stop it, and that SIGINT stops it cleanly.
TEST(ConsoleRun, StartsOnDefaultsAndStopsOnSigint) {
  test::TempDir dir;
  test::ChildProcess daemon({test::quillon_binary().string()}, dir.path());
  // The scheduler line is the cue that startup has finished. On timeout the log is printed to help
  // find the cause.
  ASSERT_TRUE(test::wait_until([&] { return log_has(dir, "renewal scheduler started"); }, 10s))
      << log_of(dir);
  // The database is created in the working directory under its default name.
  EXPECT_TRUE(std::filesystem::exists(dir / "quillon.sqlite"));

  // The end of standard input ends only the helper task: the daemon runs on.
  daemon.close_stdin();
  // Gives the daemon time to exit if the end of standard input had wrongly stopped it.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(daemon.running());

  daemon.signal(SIGINT);
  auto code = daemon.wait(10s);
  ASSERT_TRUE(code.has_value()) << "daemon did not stop";
  EXPECT_EQ(*code, 0);
  auto messages = log_messages(log_of(dir));
  ASSERT_GE(messages.size(), 2u);
  // The last two messages must come in this order: the signal notice, then the clean exit.
  EXPECT_EQ(messages[messages.size() - 2], "shutdown signal received");
  EXPECT_EQ(messages.back(), "quillon exiting cleanly");
  // The first message shows the defaults in effect: config and database file names relative to the
  // working directory, and the host and port after cgp_.
  EXPECT_EQ(messages.front(),
            "quillon starting config=quillon.toml db=quillon.sqlite cgp_host=localhost cgp_port=106");
  EXPECT_EQ(daemon.out(), "");
  EXPECT_EQ(daemon.err(), "");
}

// Standard input is never closed here, so the daemon must stop on each signal even while a read of
// it is pending.
TEST(ConsoleRun, StopsWhileStandardInputIsAnOpenIdlePipe) {
  for (int sig : {SIGINT, SIGTERM}) {
    test::TempDir dir;
    test::ChildProcess daemon({test::quillon_binary().string()}, dir.path());
    ASSERT_TRUE(test::wait_until([&] { return log_has(dir, "renewal scheduler started"); }, 10s));
    // The clock starts just before the signal, so took measures only the stop.
    auto start = std::chrono::steady_clock::now();
    daemon.signal(sig);
    auto code = daemon.wait(10s);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(code.has_value()) << "daemon hung with a pending read of standard input";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(log_has(dir, "quillon exiting cleanly"));
    // Records the stop time as a test property named after the signal's number, for each of the
    // two signals.
    RecordProperty("stop_ms_signal_" + std::to_string(sig), static_cast<int>(took.count()));
  }
}

TEST(ConsoleRun, WebFlagListensAndATakenPortIsReportedWhileTheDaemonRunsOn) {
  // Hold a port so the daemon's bind fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero lets the kernel pick a free port, and the zero-initialised address leaves sin_port
  // at 0.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening keeps the port taken for as long as holder stays open.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname fills in the port the kernel assigned, in network byte order.
  int taken = ntohs(addr.sin_port);

  {
    test::TempDir dir;
    test::ChildProcess daemon({test::quillon_binary().string(), "--web", fmt::format("127.0.0.1:{}", taken)},
                              dir.path());
    // The dashboard's exit line appears whether it failed or not, so the exact error is checked on
    // the next line.
    ASSERT_TRUE(test::wait_until([&] { return log_has(dir, "web dashboard exited"); }, 10s)) << log_of(dir);
    // The error text includes the operating system's message and error number for a port already
    // in use.
    EXPECT_TRUE(log_has(dir, fmt::format(" ERROR quillon: web dashboard exited error=bind 127.0.0.1:{}: "
                                         "Address already in use (os error 98)",
                                         taken)))
        << log_of(dir);
    // A failed dashboard does not stop the daemon, which must still exit with 0 on SIGINT.
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(10s), 0);
  }
  ::close(holder);

  // A free port: the dashboard listens and answers. A port free when chosen may be taken
  // by a test alongside before the daemon binds it; then it is chosen again.
  std::optional<test::TempDir> dir;
  // Both are optional so each attempt can replace the previous directory and daemon.
  std::optional<test::ChildProcess> daemon;
  int port = 0;
  // Makes up to five attempts. If every attempt collides, the checks after the loop fail on the
  // last attempt's log.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    ::close(probe);
    // Resets the previous daemon before its working directory is replaced by dir.emplace.
    daemon.reset();
    dir.emplace();
    daemon.emplace(
        std::vector<std::string>{test::quillon_binary().string(), "--web", fmt::format("127.0.0.1:{}", port)},
        dir->path());
    // Waits for either outcome: the dashboard listening, or the dashboard exiting.
    ASSERT_TRUE(test::wait_until(
        [&] { return log_has(*dir, "web ui listening") || log_has(*dir, "web dashboard exited"); }, 10s))
        << log_of(*dir);
    // Only a bind collision causes a retry. Any other outcome leaves the loop and is judged by the
    // checks below.
    if (!log_has(*dir, "Address already in use")) break;
  }
  EXPECT_TRUE(log_has(*dir, fmt::format(" INFO quillon::web: web ui listening addr=127.0.0.1:{}", port)))
      << log_of(*dir);
  // Sends a hand-written HTTP/1.1 request to the port. An empty result means no reply was read.
  auto reply = test::raw_http_exchange(port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait(10s), 0);
}

// A host name is not accepted as a dashboard address in the config file. The daemon must warn,
// leave the dashboard off, and keep running.
TEST(ConsoleRun, InvalidWebAddrInConfigDisablesTheDashboardWithAWarning) {
  test::TempDir dir;
  test::write_file(dir / "quillon.toml", "[web]\nenabled = true\naddr = \"localhost:8765\"\n");
  test::ChildProcess daemon({test::quillon_binary().string()}, dir.path());
  ASSERT_TRUE(test::wait_until([&] { return log_has(dir, "dashboard disabled"); }, 10s)) << log_of(dir);
  EXPECT_TRUE(log_has(dir,
                      " WARN quillon: invalid web addr \xE2\x80\x94 dashboard disabled addr=localhost:8765 "
                      "error=invalid socket address syntax"));
  // The warning comes before Ctrl-C is listened for; the scheduler's first line after it.
  ASSERT_TRUE(test::wait_until([&] { return log_has(dir, "renewal scheduler started"); }, 10s))
      << log_of(dir);
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(10s), 0);
}

// run_process waits for the binary to exit on its own. Here it must exit with 1 because the
// database directory does not exist.
TEST(ConsoleRun, StoreInAMissingDirectoryEndsAfterTheStartLine) {
  test::TempDir dir;
  test::write_file(dir / "quillon.toml", "[db]\npath = \"missing/dir/q.sqlite\"\n");
  auto r = test::run_process({test::quillon_binary().string()}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  // The error names the path and is followed by a chain of causes whose wording is not checked.
  EXPECT_TRUE(r.err.starts_with("Error: open db missing/dir/q.sqlite\n\nCaused by:\n")) << r.err;
  auto messages = log_messages(log_of(dir));
  // Only the start line reaches the log before the failure.
  ASSERT_EQ(messages.size(), 1u) << log_of(dir);
  EXPECT_TRUE(messages[0].starts_with("quillon starting"));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Starts the binary with `args` in `cwd`, waits for the start line, stops it, and
// returns its log.
std::string start_and_stop(const std::filesystem::path& binary, const std::vector<std::string>& args,
                           const test::TempDir& cwd, const char* wait_for = "renewal scheduler started") {
  std::vector<std::string> argv{binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ChildProcess daemon(argv, cwd.path());
  // Stops waiting early if the daemon has already exited. The result is ignored, so callers judge
  // only by the returned log.
  test::wait_until([&] { return log_has(cwd, wait_for) || !daemon.running(); }, 10s);
  daemon.signal(SIGINT);
  daemon.wait(10s);
  return log_of(cwd);
}

// Checks, through the start line and the dashboard line, which config path and dashboard address
// the run ended up with.
TEST(CommandLine, ConfigPathAndModeAsTheRunSeesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string config_field;  // as logged in "quillon starting"
    std::string web_line;      // expected "web ui listening" field, or "" for no dashboard
  };
  const std::vector<Case> cases = {
      {{}, "config=quillon.toml", ""},
      {{"-c"}, "config=quillon.toml", ""},
      {{"--config", "a.toml", "--config", "b.toml"}, "config=b.toml", ""},
      {{"--config", "--web"}, "config=--web", ""},
      {{"--web", "--config", "x.toml"}, "config=x.toml", "addr=127.0.0.1:8765"},
      {{"--service", "--web", "[::1]:0"}, "config=quillon.toml", "addr=[::1]:0"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // When a dashboard is expected, the test waits for it to listen before sending the stop
    // signal.
    const char* wait_for = c.web_line.empty() ? "renewal scheduler started" : "web ui listening";
    auto log = start_and_stop(test::quillon_binary(), c.args, dir, wait_for);
    auto label = ::testing::PrintToString(c.args);
    // The trailing space stops a value from matching a longer one that begins with the same text.
    EXPECT_NE(log.find("quillon starting " + c.config_field + " "), std::string::npos) << label << "\n"
                                                                                       << log;
    if (c.web_line.empty())
      EXPECT_EQ(log.find("web ui listening"), std::string::npos) << label;
    else
      EXPECT_NE(log.find("web ui listening " + c.web_line), std::string::npos) << label << "\n" << log;
  }
}

// With no quillon.toml beside the copied binary, the relative default name is logged. Once an
// empty quillon.toml exists beside it, its full path is logged even though the binary runs from
// another working directory.
TEST(CommandLine, DefaultConfigIsBesideTheExecutableWhenOneIsThere) {
  test::TempDir bin_dir, cwd;
  auto binary = bin_dir / "quillon";
  std::filesystem::copy_file(test::quillon_binary(), binary);
  auto log = start_and_stop(binary, {}, cwd);
  EXPECT_NE(log.find("quillon starting config=quillon.toml "), std::string::npos) << log;

  test::write_file(bin_dir / "quillon.toml", "");
  test::TempDir cwd2;
  log = start_and_stop(binary, {}, cwd2);
  EXPECT_NE(log.find("quillon starting config=" + (bin_dir / "quillon.toml").string() + " "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// In each case the scheduler ends on its own, either disabled or given a zero interval, while the
// daemon runs on and still exits cleanly on SIGINT.
TEST(ConsoleRun, SchedulerEndsByItselfWhileTheDaemonRunsOn) {
  struct Case {
    std::string renewal_section;
    std::string expected_line;
  };
  const std::vector<Case> cases = {
      {"[renewal]\nenabled = false\ninterval_seconds = 60\nthreshold_days = 30\n",
       " INFO quillon::renewal: renewal scheduler disabled in config\n"},
      {"[renewal]\nenabled = true\ninterval_seconds = 0\nthreshold_days = 30\n",
       " ERROR quillon::renewal: renewal scheduler not started: renewal.interval_seconds must be at least 1 "
       "interval_secs=0\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "quillon.toml", c.renewal_section);
    test::ChildProcess daemon({test::quillon_binary().string()}, dir.path());
    ASSERT_TRUE(test::wait_until([&] { return log_has(dir, c.expected_line); }, 10s)) << log_of(dir);
    // Gives the daemon time to exit if the scheduler's end had wrongly stopped it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(10s), 0);
    EXPECT_TRUE(log_has(dir, "quillon exiting cleanly"));
  }
}

}  // namespace
}  // namespace quillon

#include "app_state.hpp"
#include "db.hpp"
#include "renewal.hpp"

namespace quillon {
namespace {

// However long the interval, the scheduler runs its first pass and then waits: an interval
// the clock cannot add must not turn into back-to-back passes.
TEST(Scheduler, WaitsAfterTheFirstPassWhateverTheInterval) {
  // The intervals range from an hour to the largest 64-bit signed value and the largest 64-bit
  // unsigned value.
  for (uint64_t interval : {uint64_t{3600}, uint64_t{1} << 40, uint64_t{9223372036854775807ull},
                            uint64_t{18446744073709551615ull}}) {
    test::TempDir dir;
    // Builds only the state the scheduler reads, with a store in a temporary directory and
    // defaults for everything else.
    auto config = std::make_shared<Config>();
    config->renewal.interval_seconds = interval;
    AppState state;
    state.config = config;
    state.db = std::make_shared<Store>(open_store((dir / "q.sqlite").string()));
    state.smtp = std::make_shared<const SmtpConfig>(config->smtp);
    state.auto_local_ips = std::make_shared<Guarded<std::vector<IpAddr>>>();
    state.probes = std::make_shared<ProbeResults>();
    Runtime rt;
    TaskHandle task = spawn(rt.context(), run_scheduler(state));
    // run_for returns how many handlers ran in 300 ms. Fewer than 100 rules out a tight loop of
    // passes.
    const size_t handlers = rt.context().run_for(std::chrono::milliseconds(300));
    EXPECT_LT(handlers, 100u) << "interval " << interval;
    // An unfinished task means the scheduler is waiting, not ended or failed.
    EXPECT_FALSE(task.finished()) << "interval " << interval;
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// An empty log directory puts the log file in the working directory, which is where log_has looks.
TEST(ConsoleRun, EmptyLogDirWritesTheLogInTheWorkingDirectory) {
  test::TempDir dir;
  test::write_file(dir / "quillon.toml", "[log]\ndir = \"\"\nfile = \"quillon.log\"\nlevel = \"info\"\n");
  test::ChildProcess daemon({test::quillon_binary().string()}, dir.path());
  // Stops waiting early if the daemon exits, so its standard error can be shown.
  ASSERT_TRUE(test::wait_until([&] { return log_has(dir, "renewal scheduler started") || !daemon.running(); },
                               std::chrono::seconds(10)));
  EXPECT_TRUE(daemon.running()) << daemon.err();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(log_has(dir, "quillon exiting cleanly")) << daemon.err();
}

}  // namespace
}  // namespace quillon
