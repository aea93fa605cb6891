// The program run under the stand-in service manager, for tests: the real program_main
// with the fake dispatcher behind it, a controller thread that sends controls once the
// service reports running, and a report of what the manager saw. The log it leaves is
// whole: a release of the log that gave up after its second (a disk stalled on a loaded
// machine) is waited out here, so the tests judge the shutdown, not the disk's speed.
//
// usage: quillon_service_stand_in REPORT [--console] [--fail CALL:N] [--control NAME]...
//                                  [--start-param TEXT] -- QUILLON-ARGS...
// REPORT receives one line per status report ("status ...") and per control
// ("answer NAME CODE"). The exit code is program_main's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_scm.hpp"
#include "logging.hpp"
#include "main.hpp"

namespace {

using quillon::test::FakeScm;

std::optional<uint32_t> control_code(const std::string& name) {
  for (uint32_t c = 1; c <= quillon::scm::kControlParamChange; ++c)
    if (quillon::test::control_name(c) == name) return c;
  return std::nullopt;
}

std::optional<FakeScm::Call> call_named(const std::string& name) {
  if (name == "register_handler") return FakeScm::Call::RegisterHandler;
  if (name == "set_status") return FakeScm::Call::SetStatus;
  if (name == "start_dispatcher") return FakeScm::Call::StartDispatcher;
  return std::nullopt;
}

constexpr std::chrono::seconds kDeadline(60);

int usage(const char* why) {
  std::fprintf(stderr, "quillon_service_stand_in: %s\n", why);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing report path");
  const std::string report_path = argv[1];
  FakeScm fake;
  std::vector<uint32_t> controls;
  std::vector<std::string> quillon_args;
  int i = 2;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc && a != "--console") return usage("option without value");
    if (a == "--console") {
      fake.set_console(true);
    } else if (a == "--control") {
      auto code = control_code(argv[++i]);
      if (!code) return usage("unknown control");
      controls.push_back(*code);
    } else if (a == "--fail") {
      std::string spec = argv[++i];
      auto colon = spec.find(':');
      auto call = call_named(spec.substr(0, colon));
      if (!call) return usage("unknown call");
      int nth = colon == std::string::npos ? 0 : std::stoi(spec.substr(colon + 1));
      fake.fail(*call, quillon::test::kErrorAccessDenied, nth);
    } else if (a == "--start-param") {
      std::string p = argv[++i];
      fake.set_start_parameters({std::wstring(p.begin(), p.end())});
    } else {
      return usage("unknown option");
    }
  }
  for (; i < argc; ++i) quillon_args.emplace_back(argv[i]);

  quillon::scm::set_service_manager(&fake);
  quillon::set_process_args(quillon_args);

  std::vector<uint32_t> answers;
  bool overran = false;
  std::thread controller([&] {
    if (!controls.empty() && fake.wait_for_state(quillon::scm::kServiceRunning, kDeadline))
      answers = fake.deliver_controls(controls);
    // A service that should have ended by now is stopped, so a failing test ends too.
    if (!fake.wait_for_state(quillon::scm::kServiceStopped, kDeadline) && !fake.service_ended()) {
      overran = true;
      fake.deliver_controls({quillon::scm::kControlStop});
    }
  });
  int code = quillon::program_main();
  controller.join();

  std::ofstream report(report_path, std::ios::trunc);
  auto statuses = fake.statuses();
  for (const auto& s : statuses) report << "status " << quillon::test::describe(s) << "\n";
  for (size_t k = 0; k < answers.size(); ++k)
    report << "answer " << quillon::test::control_name(controls[k]) << " " << answers[k] << "\n";
  if (overran) report << "overran: stopped after " << kDeadline.count() << " s\n";
  report.close();

  // A daemon that never stopped (left unwatched) has no stopped writer: this returns at once.
  (void)quillon::logging::wait_for_log_writer(kDeadline);
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends as a service process does, without tearing down: the work thread may still be
  // running the daemon (a refused running report leaves it unwatched), and a blocking job
  // that outlived the runtime (a read of standard input) is dropped by design rather than
  // freed.
  std::_Exit(code);
}
