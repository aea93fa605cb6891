// The Windows service: the stop channel, the control handler, the service run under the
// stand-in manager (controls, status reports, failures), installation and removal with
// failure injection, and the quoting of the registered command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "fakes/command_line_to_argv.hpp"
#include "fakes/fake_scm.hpp"
#include "service_win.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

using test::FakeScm;

// ---- stop channel ----

TEST(StopChannel, KeepsMessagesUntilReceivedAndEndsWhenEverySenderIsGone) {
  // Two sends before any receive both succeed, so the channel queues messages instead of holding
  // just one. Each receive then takes one of them.
  auto [sender, receiver] = stop_channel();
  EXPECT_TRUE(sender.send());
  EXPECT_TRUE(sender.send());
  EXPECT_TRUE(receiver.receive());
  EXPECT_TRUE(receiver.receive());
  {
    // The copy is a second owner of the sending side. Destroying `gone`, which took over the
    // original, therefore leaves the channel open through `copy`.
    StopSender copy(sender);
    { StopSender gone(std::move(sender)); }
    // The copy still holds the channel open: a send from it arrives.
    std::thread late([&copy] {
      // The delay makes the receive below block before the send arrives, so the test checks that
      // receive waits instead of returning at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      copy.send();
    });
    EXPECT_TRUE(receiver.receive());
    late.join();
  }
  // `copy` is destroyed at the end of the block above. With no sender left and the queue empty,
  // receive returns false instead of blocking.
  EXPECT_FALSE(receiver.receive());
}

// wait_stop_signal takes the receiver by reference yet releases it, so a later send fails. With no
// sender at all it throws an Error, and its rendering is checked.
TEST(StopChannel, WaitStopSignalConsumesTheReceiver) {
  auto channel = stop_channel();
  // Binding references to the pair members keeps both ends owned by `channel`, so the thread can
  // capture the sender by reference while the main thread waits.
  StopSender& sender = channel.first;
  StopReceiver& receiver = channel.second;
  std::thread stopper([&sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.send();
  });
  wait_stop_signal(receiver);
  stopper.join();
  EXPECT_FALSE(sender.send()) << "the receiving end is released after the wait";

  auto other = stop_channel();
  // The sender is dropped before the wait, so wait_stop_signal cannot be woken by a message and
  // has to throw.
  StopReceiver orphan = std::move(other.second);
  { StopSender drop(std::move(other.first)); }
  try {
    wait_stop_signal(orphan);
    // Reached only if wait_stop_signal returns normally.
    ADD_FAILURE() << "no error without a sender";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "stop channel disconnected");
  }
}

// ---- control handler ----

TEST(ServiceControlHandler, AnswersEachControlAndSignalsOnlyStopAndShutdown) {
  struct Case {
    uint32_t control;
    uint32_t answer;
    bool signals;
  };
  // Each row gives a control code, the value service_control_handler must return, and whether it
  // must put one message on the stop channel. Stop and Shutdown return 0 and signal. Interrogate
  // returns 0 without a message. Every other listed code returns 120.
  const Case cases[] = {
      {scm::kControlStop, 0, true},          {scm::kControlShutdown, 0, true},
      {scm::kControlInterrogate, 0, false},  {scm::kControlPause, 120, false},
      {scm::kControlContinue, 120, false},   {scm::kControlParamChange, 120, false},
      {0x80 /* user-defined */, 120, false}, {15 /* preshutdown */, 120, false},
  };
  for (const auto& c : cases) {
    auto [sender_end, receiver] = stop_channel();
    // The sender lives on the heap so it can be destroyed at a chosen point. Its address is passed
    // as the handler's context argument.
    auto sender = std::make_unique<StopSender>(std::move(sender_end));
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, sender.get()), c.answer) << c.control;
    // Destroying the only sender ends the channel, so the drain loop below stops at the empty
    // queue instead of blocking.
    sender.reset();
    int messages = 0;
    while (receiver.receive()) ++messages;
    // Requiring exactly one message for the signalling controls also rules out a handler that
    // sends twice.
    EXPECT_EQ(messages, c.signals ? 1 : 0) << c.control;
  }

  // A Stop after the receiving end is gone: the failed send is ignored.
  auto [sender, receiver] = stop_channel();
  receiver.release();
  EXPECT_EQ(service_control_handler(scm::kControlStop, 0, nullptr, &sender), 0u);
}

// ---- the service under the stand-in manager ----

const std::string kStartPending =
    "status start-pending type=0x10 accepted=0x0 exit=0 specific=0 checkpoint=0 wait=10000";
// Each k* string is one line of the report file the helper program writes. kRunning is the only
// status line in the expected reports with a nonzero accepted value.
const std::string kRunning = "status running type=0x10 accepted=0x5 exit=0 specific=0 checkpoint=0 wait=0";
const std::string kStopped0 = "status stopped type=0x10 accepted=0x0 exit=0 specific=0 checkpoint=0 wait=0";
// Differs from kStopped0 only in exit=1. It is reported when the workload itself fails.
const std::string kStopped1 = "status stopped type=0x10 accepted=0x0 exit=1 specific=0 checkpoint=0 wait=0";

// Renewal off, so the daemon has nothing to reach while it runs.
constexpr const char* kQuietConfig =
    "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n";

// Holds one run of the helper program: its exit code and output streams, plus the report and log
// files it leaves in the temporary directory.
struct StandInRun {
  test::ProcessResult process;
  std::string report;
  std::string log;
};

StandInRun run_stand_in(const test::TempDir& dir, const std::vector<std::string>& options,
                        const std::vector<std::string>& quillon_args) {
  std::vector<std::string> argv{QUILLON_SERVICE_STAND_IN, (dir / "report").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), quillon_args.begin(), quillon_args.end());
  StandInRun r;
  r.process = test::run_process(argv, dir.path());
  // A run that wrote no report yields an empty string here, which equals lines({}) in the failure
  // cases.
  r.report = test::read_file(dir / "report");
  r.log = test::read_file(dir / "quillon.log");
  return r;
}

// Appends a newline after each item, so an empty list gives "" and {"a"} gives "a\n", matching how
// report files end.
std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + "\n";
  return out;
}

// Each case starts quillon as a service inside the helper program, sends the listed controls, and
// expects the fixed status sequence followed by one "answer <control> <value>" line for each
// control, in the order the controls were sent.
TEST(ServiceHost, ControlsFromTheManager) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> report;
  };
  const std::vector<Case> cases = {
      {"stop", {"--control", "stop"}, {kStartPending, kRunning, kStopped0, "answer stop 0"}},
      {"shutdown", {"--control", "shutdown"}, {kStartPending, kRunning, kStopped0, "answer shutdown 0"}},
      {"second stop while stopping",
       {"--control", "stop", "--control", "stop"},
       {kStartPending, kRunning, kStopped0, "answer stop 0", "answer stop 0"}},
      {"interrogate, pause, continue, param-change change nothing",
       {"--control", "interrogate", "--control", "pause", "--control", "continue", "--control", "paramchange",
        "--control", "stop"},
       {kStartPending, kRunning, kStopped0, "answer interrogate 0", "answer pause 120", "answer continue 120",
        "answer paramchange 120", "answer stop 0"}},
      {"start parameters ignored",
       {"--start-param", "--config=elsewhere", "--control", "stop"},
       {kStartPending, kRunning, kStopped0, "answer stop 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "quillon.toml", kQuietConfig);
    auto r = run_stand_in(dir, c.options, {"--service", "--config", "quillon.toml"});
    EXPECT_EQ(r.process.exit_code, 0);
    EXPECT_EQ(r.report, lines(c.report));
    EXPECT_EQ(r.process.err, "");
    EXPECT_EQ(r.process.out, "");
    // The stop went through the daemon's own shutdown, once.
    EXPECT_NE(r.log.find("quillon: shutdown signal received"), std::string::npos) << r.log;
    // find and rfind agree only when the text occurs at most once. Together with the check above,
    // this means the shutdown ran exactly once, even after a second Stop.
    EXPECT_EQ(r.log.find("shutdown signal received"), r.log.rfind("shutdown signal received"));
    EXPECT_NE(r.log.find("quillon: quillon exiting cleanly"), std::string::npos);
  }
}

// Each case makes the helper refuse one call or run without a dispatcher. "set_status:N" refuses
// the Nth status report: 1 is start-pending, 2 is running and 3 is stopped. Failures inside
// service main still exit 0; only the console case exits 1.
TEST(ServiceHost, FailuresOfTheServiceMainRoutine) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> report;
    std::string err;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"handler registration refused",
       {"--fail", "register_handler"},
       {},
       "service main failed: register control handler: IO error in winapi call\n",
       0},
      {"start-pending report refused",
       {"--fail", "set_status:1"},
       {},
       "service main failed: set start-pending: IO error in winapi call\n",
       0},
      {"running report refused: the work thread goes on unwatched",
       {"--fail", "set_status:2"},
       {kStartPending},
       "service main failed: set running: IO error in winapi call\n",
       0},
      {"stopped report refused: ignored", {"--fail", "set_status:3", "--control", "stop"},
       {kStartPending, kRunning, "answer stop 0"}, "", 0},
      {"started from a console",
       {"--console"},
       {},
       "Error: start service dispatcher: IO error in winapi call\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "quillon.toml", kQuietConfig);
    auto r = run_stand_in(dir, c.options, {"--service", "--config", "quillon.toml"});
    EXPECT_EQ(r.process.exit_code, c.exit_code);
    EXPECT_EQ(r.report, lines(c.report));
    EXPECT_EQ(r.process.err, c.err);
  }
}

// A directory given as the config path makes loading fail only after running has been reported.
// The service then reports stopped with exit=1, while the process itself exits 0.
TEST(ServiceHost, UnreadableConfigurationStopsWithExitCodeOne) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "config-dir");
  const std::string config = (dir / "config-dir").string();

  auto r = run_stand_in(dir, {}, {"--service", "--config", config});
  EXPECT_EQ(r.process.exit_code, 0) << "the dispatcher itself ends normally";
  EXPECT_EQ(r.report, lines({kStartPending, kRunning, kStopped1}));
  // The path appears twice because both the load step and the read step prefix their own context
  // to the message.
  EXPECT_EQ(r.process.err, "service main failed: service workload exited: load config " + config + ": read config " +
                                config + ": Is a directory (os error 21)\n");
}

// ---- installation and removal ----

class ScopedManager {
 public:
  // Installs m as the manager used by the scm calls for this object's lifetime and resets it to
  // nullptr on destruction, so a case that throws still leaves no manager behind.
  explicit ScopedManager(scm::ServiceManager& m) { scm::set_service_manager(&m); }
  ~ScopedManager() { scm::set_service_manager(nullptr); }
};

struct CommandResult {
  std::string err;     // what the command wrote to standard error
  std::string report;  // the error report the program would print, or empty
};

// Runs command with fake installed and standard error captured. A thrown Error becomes the text
// exit_report gives it, so each case can check both what was printed and what the program would
// report.
CommandResult run_command(FakeScm& fake, const std::function<void()>& command) {
  ScopedManager use(fake);
  CommandResult r;
  ::testing::internal::CaptureStderr();
  try {
    command();
  } catch (const Error& e) {
    r.report = exit_report(e);
  }
  // Capture ends only after the catch, so output written before a throw is still collected.
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

constexpr const char* kExe = "C:\\Program Files\\quillon\\quillon.exe";
constexpr const char* kInstalledLine = "quillon service installed. Start with: sc start quillon\n";
constexpr const char* kUninstalledLine = "quillon service uninstalled.\n";

// Builds an existing registration named kServiceName in the given state. The default path "old"
// lets a case tell a pre-existing entry apart from one that install_service writes.
FakeScm::Registration registered(uint32_t state, const std::string& binary_path = "old") {
  FakeScm::Registration r;
  r.config = {kServiceName, kServiceDisplayName, scm::kServiceChangeConfig, scm::kServiceWin32OwnProcess,
              scm::kServiceAutoStart, scm::kServiceErrorNormal, binary_path};
  r.description = kServiceDescription;
  r.state = state;
  return r;
}

// Builds the expected exit_report text for a failed system call: the context line, then the
// generic IO error, then the system message numbered as its cause.
std::string report(const std::string& context, const std::string& system_message) {
  return "Error: " + context + "\n\nCaused by:\n    0: IO error in winapi call\n    1: " + system_message + "\n";
}

// The call log records the access mask each open requests, and install and uninstall request
// different masks.
const std::string kOpenForInstall = "open_manager access=0x3";
const std::string kOpenForUninstall = "open_manager access=0x1";
const std::string kOpenService = "open_service quillon access=0x10024";

// Each case checks the exact call sequence, the printed output, the error report, that no handle
// stays open, and the registration that results.
TEST(ServiceInstall, RegistersTheServiceOrReportsTheFailedStep) {
  struct Case {
    std::string name;
    std::string config_path;
    std::function<void(FakeScm&)> setup;
    std::vector<std::string> calls;
    std::string err;
    std::string report;
    std::function<void(const FakeScm&)> check;
  };
  const std::string absolute = "C:\\Quillon Data\\quillon.toml";
  const std::vector<Case> cases = {
      {"fresh install",
       absolute,
       [](FakeScm&) {},
       {kOpenForInstall, "current_exe", "create_service quillon access=0x2", "set_description",
        "close_handle service", "close_handle manager"},
       kInstalledLine,
       "",
       [&](const FakeScm& f) {
         auto r = f.find_service("quillon");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->config.display_name, "Quillon Certificate Service");
         EXPECT_EQ(r->config.service_type, 0x10u);
         EXPECT_EQ(r->config.start_type, 2u);     // automatic
         EXPECT_EQ(r->config.error_control, 1u);  // normal
         EXPECT_EQ(r->config.binary_path,
                   "\"C:\\Program Files\\quillon\\quillon.exe\" --service --config \"C:\\Quillon Data\\quillon.toml\"");
         EXPECT_EQ(r->description,
                   "Discovers, issues (via Let's Encrypt), installs, and renews TLS certificates for CommuniGate Pro "
                   "domains.");
         EXPECT_EQ(r->state, scm::kServiceStopped) << "installing does not start it";
       }},
      {"relative path stays relative",
       "quillon.toml",
       [](FakeScm&) {},
       {kOpenForInstall, "current_exe", "create_service quillon access=0x2", "set_description",
        "close_handle service", "close_handle manager"},
       kInstalledLine,
       "",
       [](const FakeScm& f) {
         EXPECT_EQ(f.find_service("quillon")->config.binary_path,
                   "\"C:\\Program Files\\quillon\\quillon.exe\" --service --config quillon.toml");
       }},
      {"install twice: the first registration stays",
       absolute,
       [](FakeScm& f) { f.add_service(registered(scm::kServiceRunning, "first")); },
       {kOpenForInstall, "current_exe", "create_service quillon access=0x2", "close_handle manager"},
       "",
       report("create_service", "The specified service already exists. (os error 1073)"),
       [](const FakeScm& f) {
         // A failed create leaves the earlier registration untouched: same binary path and still
         // running.
         auto r = f.find_service("quillon");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->config.binary_path, "first");
         EXPECT_EQ(r->state, scm::kServiceRunning);
       }},
      {"no right to open the manager",
       absolute,
       [](FakeScm& f) { f.fail(FakeScm::Call::OpenManager, test::kErrorAccessDenied); },
       {kOpenForInstall},
       "",
       report("connect to SCM", "Access is denied. (os error 5)"),
       [](const FakeScm& f) { EXPECT_FALSE(f.find_service("quillon")); }},
      {"executable path unknown",
       absolute,
       [](FakeScm& f) { f.fail(FakeScm::Call::CurrentExe, 122); },
       {kOpenForInstall, "current_exe", "close_handle manager"},
       "",
       "Error: current_exe\n\nCaused by:\n    Unknown error 122 (os error 122)\n",
       [](const FakeScm& f) { EXPECT_FALSE(f.find_service("quillon")); }},
      {"description refused: the service stays registered",
       absolute,
       [](FakeScm& f) { f.fail(FakeScm::Call::SetDescription, test::kErrorAccessDenied); },
       {kOpenForInstall, "current_exe", "create_service quillon access=0x2", "set_description",
        "close_handle service", "close_handle manager"},
       "",
       report("set_description", "Access is denied. (os error 5)"),
       [](const FakeScm& f) {
         // The registration created before set_description stays and has no description. Install
         // does not undo the create.
         auto r = f.find_service("quillon");
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->description);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScm fake;
    // Every case uses an executable path that contains a space, so the path appears quoted in the
    // registered command line.
    fake.set_exe_path(kExe);
    c.setup(fake);
    auto r = run_command(fake, [&] { install_service(c.config_path); });
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.report, c.report);
    // Zero open handles after every case, failures included, shows that each opened handle is
    // closed on every path.
    EXPECT_EQ(fake.open_handles(), 0u);
    c.check(fake);
  }
}

TEST(ServiceUninstall, StopsWithoutWaitingAndDeletesOrReportsTheFailedStep) {
  struct Case {
    std::string name;
    std::function<void(FakeScm&)> setup;
    std::vector<std::string> calls;
    std::string err;
    std::string report;
    std::function<void(FakeScm&)> check;
  };
  const std::vector<Case> cases = {
      {"running: Stop sent, marked for deletion, not waited for",
       [](FakeScm& f) { f.add_service(registered(scm::kServiceRunning)); },
       {kOpenForUninstall, kOpenService, "query_state", "control stop", "delete_service", "close_handle service",
        "close_handle manager"},
       kUninstalledLine,
       "",
       [](FakeScm& f) {
         // After uninstall, a running service is only stop-pending and marked for deletion.
         // finish_stop completes the stop, and only then does the registration disappear.
         auto r = f.find_service("quillon");
         ASSERT_TRUE(r) << "still there while it stops";
         EXPECT_TRUE(r->marked_for_deletion);
         EXPECT_EQ(r->state, scm::kServiceStopPending);
         f.finish_stop("quillon");
         EXPECT_FALSE(f.find_service("quillon")) << "gone once stopped";
       }},
      {"stopped: no Stop, deleted",
       [](FakeScm& f) { f.add_service(registered(scm::kServiceStopped)); },
       {kOpenForUninstall, kOpenService, "query_state", "delete_service", "close_handle service",
        "close_handle manager"},
       kUninstalledLine,
       "",
       [](FakeScm& f) { EXPECT_FALSE(f.find_service("quillon")); }},
      {"nothing registered",
       [](FakeScm&) {},
       {kOpenForUninstall, kOpenService, "close_handle manager"},
       "",
       report("open_service", "The specified service does not exist as an installed service. (os error 1060)"),
       [](FakeScm&) {}},
      {"no right to open the manager",
       [](FakeScm& f) {
         // A refused manager open ends the command before any service call, so the service keeps
         // running.
         f.add_service(registered(scm::kServiceRunning));
         f.fail(FakeScm::Call::OpenManager, test::kErrorAccessDenied);
       },
       {kOpenForUninstall},
       "",
       report("connect to SCM", "Access is denied. (os error 5)"),
       [](FakeScm& f) { EXPECT_EQ(f.find_service("quillon")->state, scm::kServiceRunning); }},
      {"status unreadable: no Stop, deleted anyway",
       [](FakeScm& f) {
         // When the state cannot be read, Stop is skipped but deletion still happens.
         f.add_service(registered(scm::kServiceRunning));
         f.fail(FakeScm::Call::QueryState, test::kErrorAccessDenied);
       },
       {kOpenForUninstall, kOpenService, "query_state", "delete_service", "close_handle service",
        "close_handle manager"},
       kUninstalledLine,
       "",
       [](FakeScm& f) { EXPECT_TRUE(f.find_service("quillon")->marked_for_deletion); }},
      {"Stop refused: deleted anyway",
       [](FakeScm& f) {
         f.add_service(registered(scm::kServiceRunning));
         f.fail(FakeScm::Call::Control, test::kErrorServiceCannotAcceptCtrl);
       },
       {kOpenForUninstall, kOpenService, "query_state", "control stop", "delete_service", "close_handle service",
        "close_handle manager"},
       kUninstalledLine,
       "",
       [](FakeScm& f) { EXPECT_TRUE(f.find_service("quillon")->marked_for_deletion); }},
      {"already marked for deletion",
       [](FakeScm& f) {
         // Stop-pending is not stopped, so Stop is still sent. Deletion of an entry already marked
         // then fails and is reported.
         auto r = registered(scm::kServiceStopPending);
         r.marked_for_deletion = true;
         f.add_service(r);
       },
       {kOpenForUninstall, kOpenService, "query_state", "control stop", "delete_service", "close_handle service",
        "close_handle manager"},
       "",
       report("delete service", "The specified service has been marked for deletion. (os error 1072)"),
       [](FakeScm&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScm fake;
    c.setup(fake);
    auto r = run_command(fake, [] { uninstall_service(); });
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.report, c.report);
    EXPECT_EQ(fake.open_handles(), 0u);
    c.check(fake);
  }
}

TEST(ServiceUninstall, SendsStopForEveryDefinedStateButStopped) {
  struct Case {
    uint32_t state;
    bool stop_sent;
  };
  // 0 and 8 are not among the named state constants. Like stopped, they get no Stop. Every case
  // ends without an error report.
  const Case cases[] = {{scm::kServiceStopped, false},       {scm::kServiceStartPending, true},
                        {scm::kServiceStopPending, true},    {scm::kServiceRunning, true},
                        {scm::kServiceContinuePending, true}, {scm::kServicePausePending, true},
                        {scm::kServicePaused, true},          {0, false},
                        {8, false}};
  for (const auto& c : cases) {
    FakeScm fake;
    fake.add_service(registered(c.state));
    auto r = run_command(fake, [] { uninstall_service(); });
    auto calls = fake.calls();
    bool sent = std::find(calls.begin(), calls.end(), "control stop") != calls.end();
    EXPECT_EQ(sent, c.stop_sent) << test::state_name(c.state);
    EXPECT_EQ(r.report, "") << test::state_name(c.state);
    EXPECT_EQ(fake.open_handles(), 0u);
  }
}

// The real binary here has no service manager: the same reports as a Windows program
// that cannot reach one.
TEST(ServiceInstall, WithoutAServiceManagerTheBinaryReportsTheMissingCall) {
  const std::string expected =
      "Error: connect to SCM\n\nCaused by:\n    0: IO error in winapi call\n"
      "    1: Function not implemented (os error 38)\n";
  test::TempDir dir;
  for (const char* mode : {"--install-service", "--uninstall-service"}) {
    // On this host the binary cannot reach a manager, so both modes fail at the first step with
    // exit code 1.
    auto r = test::run_process({test::quillon_binary().string(), mode}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << mode;
    EXPECT_EQ(r.err, expected) << mode;
    EXPECT_EQ(r.out, "") << mode;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no configuration read or written";
}

// ---- quoting of the registered command line ----

TEST(CommandLineQuoting, QuotedArgumentsSplitBackUnchanged) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"quillon.toml", "quillon.toml"},
      {"--service", "--service"},
      {"C:\\ProgramData\\quillon\\quillon.toml", "C:\\ProgramData\\quillon\\quillon.toml"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir\\"},  // backslashes alone need nothing
      {"", "\"\""},
      {"C:\\Program Files\\quillon\\quillon.toml", "\"C:\\Program Files\\quillon\\quillon.toml\""},
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},
      {"C:\\My Dir\\\\", "\"C:\\My Dir\\\\\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"\"", "\"\\\"\""},
      {"\"\"", "\"\\\"\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {"C:\\Pr\xC3\xB8gram Files\\\xC3\xBC.toml", "\"C:\\Pr\xC3\xB8gram Files\\\xC3\xBC.toml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_command_line_arg(c.arg), c.quoted);
    // Each quoted form sits between two other words, so a quote that leaked would merge or split
    // the neighbours when command_line_to_argv splits the line.
    auto argv = test::command_line_to_argv("prog " + c.quoted + " next");
    EXPECT_EQ(argv, (std::vector<std::string>{"prog", c.arg, "next"}));
  }
}

TEST(CommandLineQuoting, EveryShortArgumentSurvivesTheRoundTrip) {
  // Every text of up to five characters over the ones the rules treat specially.
  const std::string alphabet = "a \\\"\t";
  // args starts with the empty string. Each of the five passes appends every alphabet character to
  // each string from the previous pass. That yields 1+5+25+125+625+3125 = 3906 strings of length 0
  // to 5 over the five characters.
  std::vector<std::string> args{""};
  for (size_t begin = 0, len = 0; len < 5; ++len) {
    size_t end = args.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : alphabet) args.push_back(args[i] + c);
    begin = end;
  }
  for (const auto& arg : args) {
    // The second copy is followed directly by x in the same word, so the quoting must still hold
    // when more characters come after it.
    auto argv = test::command_line_to_argv("prog " + quote_command_line_arg(arg) + " " +
                                           quote_command_line_arg(arg) + "x");
    // ASSERT stops at the first failing string, so one fault does not produce thousands of
    // failures.
    ASSERT_EQ(argv, (std::vector<std::string>{"prog", arg, arg + "x"})) << "argument: " << arg;
  }
}

TEST(CommandLineQuoting, TheServiceReceivesTheConfigurationPathItWasInstalledWith) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\quillon\\quillon.exe", "C:\\Quillon Data\\quillon.toml"},
      {"C:\\quillon\\quillon.exe", "quillon.toml"},
      {"C:\\quillon\\quillon.exe", "D:\\conf dir\\"},
      {"C:\\quillon\\quillon.exe", "odd \"name\".toml"},
  };
  for (const auto& [exe, config] : cases) {
    // Splitting the full command line must give back the executable and the exact config path as
    // separate words, including a trailing backslash and embedded quotes.
    EXPECT_EQ(test::command_line_to_argv(service_command_line(exe, config)),
              (std::vector<std::string>{exe, "--service", "--config", config}))
        << service_command_line(exe, config);
  }
}

}  // namespace
}  // namespace quillon
