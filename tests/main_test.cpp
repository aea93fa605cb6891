// The real binary's command line: exit codes and exact standard error.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quillon {
namespace {

using test::run_process;

constexpr const char* kUsage =
    "usage: quillon [--config <path>] [--web [addr]] [--install-service | --uninstall-service | --service]\n"
    "  default:             foreground daemon, Ctrl-C to stop\n"
    "  --web [addr]:        force-enable dashboard at addr (default 127.0.0.1:8765)\n"
    "  --install-service:   register as Windows service (use --config to fix path)\n"
    "  --uninstall-service: remove Windows service\n"
    "  --service:           run as Windows service (called by SCM, not the operator)\n";

TEST(CommandLine, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"--help", "--bogus"}, 0, kUsage},
      {{"--bogus", "-h"}, 0, std::string("warning: ignoring unknown arg \"--bogus\"\n") + kUsage},
      {{"-h", "--web", "nonsense"}, 0, kUsage},
      {{"--web", "nonsense", "-h"}, 2, "invalid --web addr \"nonsense\": invalid socket address syntax\n"},
      {{"--web", "localhost:8765"}, 2, "invalid --web addr \"localhost:8765\": invalid socket address syntax\n"},
      {{"--web", "-c", "x"}, 2, "invalid --web addr \"-c\": invalid socket address syntax\n"},
      {{"--WEB", "--config=x", "-h"}, 0,
       std::string("warning: ignoring unknown arg \"--WEB\"\nwarning: ignoring unknown arg \"--config=x\"\n") + kUsage},
      {{"", "-h"}, 0, std::string("warning: ignoring unknown arg \"\"\n") + kUsage},
      {{"a\"b\\c\td\n", "-h"}, 0, std::string("warning: ignoring unknown arg \"a\\\"b\\\\c\\td\\n\"\n") + kUsage},
      {{"--service"}, 1, "Error: start service dispatcher: IO error in winapi call\n"},
      {{"--web", "--service"}, 1, "Error: start service dispatcher: IO error in winapi call\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    std::vector<std::string> argv{test::quillon_binary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv, dir.path());
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

}  // namespace
}  // namespace quillon
