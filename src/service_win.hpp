// The Windows service: the dispatcher entry, the service main routine, and the
// installation and removal of the service registration.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quillon {

inline constexpr const char* kServiceName = "quillon";

// The in-process channel of empty messages from the service control handler to the
// stop wait. The wait also ends when every sending end is gone.
class StopSender;
class StopReceiver;
std::pair<StopSender, StopReceiver> stop_channel();

namespace detail {
struct StopState {
  std::mutex mutex;
  std::condition_variable cv;
  int messages = 0;
  int senders = 0;
};
}  // namespace detail

class StopSender {
 public:
  StopSender(const StopSender& o);
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();
  void send();

 private:
  friend std::pair<StopSender, StopReceiver> stop_channel();
  explicit StopSender(std::shared_ptr<detail::StopState> s);
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  // Blocks until a message arrives (true) or every sender is gone (false).
  bool receive();

 private:
  friend std::pair<StopSender, StopReceiver> stop_channel();
  explicit StopReceiver(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

// The blocking job that `run` awaits in service mode.
void wait_stop_signal(StopReceiver& receiver);

// Hands the calling thread to the service-control dispatcher until the service stops.
void run_service_dispatcher();

// Registers the service to run this executable with `--service --config <config_path>`.
void install_service(const std::string& config_path);

// Stops (without waiting) and deletes the service registration.
void uninstall_service();

}  // namespace quillon
