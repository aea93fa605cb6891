// The Windows service: the dispatcher entry and the service main routine with its
// control handler, status reports and work thread; the stop channel from the handler to
// the daemon's stop wait; and the installation and removal of the service registration.
// Every call to the service control manager goes through scm::service_manager().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "runtime.hpp"
#include "scm.hpp"

namespace quillon {

inline constexpr const char* kServiceName = "quillon";
inline constexpr const char* kServiceDisplayName = "Quillon Certificate Service";
inline constexpr const char* kServiceDescription =
    "Discovers, issues (via Let's Encrypt), installs, and renews TLS certificates for CommuniGate Pro domains.";

// The cause text of every failed service-manager call.
inline constexpr const char* kWinapiError = "IO error in winapi call";

namespace detail {
struct StopState;
}
class StopReceiver;

// The sending end of the stop channel: sending never blocks. Copies are further senders.
class StopSender {
 public:
  StopSender(const StopSender& other);
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(const StopSender&) = delete;
  StopSender& operator=(StopSender&&) = delete;
  ~StopSender();

  // Queues one empty message; false when the receiving end is gone.
  bool send();

 private:
  friend std::pair<StopSender, StopReceiver> stop_channel();
  explicit StopSender(std::shared_ptr<detail::StopState> state);
  std::shared_ptr<detail::StopState> state_;
};

// The receiving end; it moves, it is not copied.
class StopReceiver {
 public:
  StopReceiver() = default;
  StopReceiver(StopReceiver&& other) noexcept = default;
  StopReceiver& operator=(StopReceiver&& other) noexcept;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  // Blocks until a message arrives (true) or every sender is gone without one (false).
  bool receive();
  // Lets go of the receiving end: later sends fail.
  void release();

 private:
  friend std::pair<StopSender, StopReceiver> stop_channel();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// The unbounded in-process channel of empty messages from the control handler to the
// stop wait.
std::pair<StopSender, StopReceiver> stop_channel();

// The blocking job that `run` awaits in service mode: returns when a stop message has
// arrived, throws "stop channel disconnected" when every sender is gone without one;
// either way the receiving end is released.
void wait_stop_signal(StopReceiver& receiver);

// The entry the dispatcher calls on a thread of its making. Failures end in one line
// "service main failed: {}" on standard error.
void service_main(uint32_t argc, wchar_t** argv);

// Answers the service manager's controls; `context` is the StopSender registered with it.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context);

// The work thread's body: builds a runtime, runs service_body on it and returns the
// workload's failure, or nullopt on success.
std::optional<Error> run_service_runtime(StopReceiver receiver);

// Reads the command line the service was registered with and runs the daemon until the
// stop message arrives.
Task<void> service_body(StopReceiver receiver);

// Hands the calling thread to the service-control dispatcher until the service stops.
void run_service_dispatcher();

// Registers the service to run this executable with `--service --config <config_path>`.
void install_service(const std::string& config_path);

// Stops the service without waiting and deletes its registration.
void uninstall_service();

// One argument as the Windows command-line splitter reads it back: unchanged when it
// needs no quotes, else in double quotes with backslashes doubled where they precede a
// quote or the closing quote.
std::string quote_command_line_arg(std::string_view arg);

// The registered command line: the executable, then --service, --config and the path.
std::string service_command_line(std::string_view exe_path, std::string_view config_path);

}  // namespace quillon
