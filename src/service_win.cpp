// Interim: no service manager on this platform yet.
#include "service_win.hpp"

#include "error.hpp"

namespace quillon {

std::pair<StopSender, StopReceiver> stop_channel() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

StopSender::StopSender(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

StopSender::StopSender(const StopSender& o) : StopSender(o.state_) {}

StopSender::~StopSender() {
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->cv.notify_all();
}

void StopSender::send() {
  std::lock_guard lock(state_->mutex);
  ++state_->messages;
  state_->cv.notify_all();
}

bool StopReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->messages > 0 || state_->senders == 0; });
  if (state_->messages == 0) return false;
  --state_->messages;
  return true;
}

void wait_stop_signal(StopReceiver& receiver) { receiver.receive(); }

void run_service_dispatcher() { throw Error("start service dispatcher: IO error in winapi call"); }

void install_service(const std::string&) {
  throw Error("connect to SCM", Error("IO error in winapi call", "Function not implemented (os error 38)"));
}

void uninstall_service() {
  throw Error("connect to SCM", Error("IO error in winapi call", "Function not implemented (os error 38)"));
}

}  // namespace quillon
