// Program entry: the command line, the run modes, and the daemon's start-up and shutdown.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipaddr.hpp"
#include "runtime.hpp"

namespace quillon {

class StopReceiver;

struct RunMode {
  enum class Kind { Foreground, ForegroundWeb, Service, InstallService, UninstallService };
  Kind kind = Kind::Foreground;
  SocketAddr web_addr;  // ForegroundWeb only
  bool operator==(const RunMode&) const = default;
};

struct CliArgs {
  std::string config_path;
  RunMode mode;
};

inline constexpr const char* kConfigFileName = "quillon.toml";
inline constexpr const char* kDefaultWebAddr = "127.0.0.1:8765";

// The process's own arguments without the program name; set once by the process entry.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

// The default configuration path: quillon.toml beside the executable when an entry of
// that name exists there, else the relative "quillon.toml".
std::string default_config_path();

// The argument scan. Messages go to `err`; a value of int means the program ends with
// that exit code (0 after the usage text, 2 after an invalid --web address).
std::variant<CliArgs, int> parse_args_from(const std::vector<std::string>& args, std::string& err);

// The scan over the process's own arguments; writes to standard error and may end the process.
CliArgs parse_args();

// The daemon's whole life: start-up, the three tasks, the wait for the stop, shutdown.
// `stop` is the service stop channel, or null in the console.
Task<void> run(StopReceiver* stop, CliArgs args);

// The main routine: returns the process exit code, printing the error report on failure.
int program_main();

}  // namespace quillon
