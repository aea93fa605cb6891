/*
 * Simulates a service control manager in memory for tests. It keeps registered services with their
 * state and deletion marks, numbered handles with access masks, and a per-thread last-error code
 * that failing calls set. Each call takes one mutex, appends a readable line to calls_, and may
 * then fail through an injected fault before the normal checks run. start_dispatcher plays the
 * service process: it runs the service main on its own thread and, until that returns, passes
 * control batches from deliver_controls to the registered handler. set_status records each status,
 * updates the dispatched service's state and wakes waiters through one condition variable.
 */
#include "fakes/fake_scm.hpp"

#include <fmt/format.h>

namespace quillon::test {

namespace {
// The manager's error code is per thread, as the platform's last-error value is.
thread_local uint32_t t_last_error = 0;
// Reported by register_handler when no dispatch is running or the name differs from the dispatched
// service.
constexpr uint32_t kErrorServiceNotInExe = 1083;
}  // namespace

FakeScm::~FakeScm() = default;

// ---- set-up and inspection ----

void FakeScm::fail(Call call, uint32_t code, int nth) {
  // nth 0 fails every call of that kind and n fails only the n-th, counted from 1; when several
  // faults match, the first one added wins.
  std::lock_guard lock(mutex_);
  faults_.push_back({call, code, nth});
}

void FakeScm::set_console(bool console) {
  std::lock_guard lock(mutex_);
  console_ = console;
}

void FakeScm::set_exe_path(std::string path) {
  std::lock_guard lock(mutex_);
  exe_path_ = std::move(path);
}

void FakeScm::set_start_parameters(std::vector<std::wstring> parameters) {
  std::lock_guard lock(mutex_);
  start_parameters_ = std::move(parameters);
}

void FakeScm::add_service(const Registration& registration) {
  std::lock_guard lock(mutex_);
  // Replaces any entry with the same name.
  services_[registration.config.name] = registration;
}

std::optional<FakeScm::Registration> FakeScm::find_service(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

void FakeScm::set_state(const std::string& name, uint32_t state) {
  std::lock_guard lock(mutex_);
  // at() throws for an unknown name.
  services_.at(name).state = state;
}

void FakeScm::finish_stop(const std::string& name) {
  // Completes a pending stop: the state becomes stopped, and a service marked for deletion
  // disappears; unknown names are ignored.
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return;
  it->second.state = scm::kServiceStopped;
  if (it->second.marked_for_deletion) services_.erase(it);
}

size_t FakeScm::open_handles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::vector<std::string> FakeScm::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<scm::ServiceStatus> FakeScm::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

bool FakeScm::wait_for_state(uint32_t state, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // True when any status reported so far had `state`, not only the latest one. Waiting also ends
  // once the service main or the dispatcher has returned, and then only what was reported counts.
  auto reported = [&] {
    for (const auto& s : statuses_)
      if (s.current_state == state) return true;
    return false;
  };
  cv_.wait_for(lock, limit, [&] { return reported() || main_returned_ || dispatcher_returned_; });
  return reported();
}

bool FakeScm::service_ended() const {
  std::lock_guard lock(mutex_);
  return main_returned_ || dispatcher_returned_;
}

std::vector<uint32_t> FakeScm::deliver_controls(const std::vector<uint32_t>& controls) {
  std::unique_lock lock(mutex_);
  // Without a running dispatcher every control gets "not active"; otherwise the batch is queued
  // and this call blocks until the dispatcher thread has answered each control in order. The
  // shared_ptr keeps the batch alive for both threads.
  if (!dispatching_) return std::vector<uint32_t>(controls.size(), kErrorServiceNotActive);
  auto batch = std::make_shared<Batch>();
  batch->controls = controls;
  batches_.push_back(batch);
  cv_.notify_all();
  cv_.wait(lock, [&] { return batch->done; });
  return batch->answers;
}

// ---- helpers ----

bool FakeScm::injected(Call call) {
  // Every call is counted, even one that a fault fails: after fail(OpenService, 5, 2) the first
  // call proceeds, the second fails with 5 and the third proceeds.
  int n = ++counts_[call];
  for (const auto& f : faults_) {
    if (f.call == call && (f.nth == 0 || f.nth == n)) {
      refuse(f.code);
      return true;
    }
  }
  return false;
}

bool FakeScm::refuse(uint32_t code) {
  // Returns false so boolean calls can end with `return refuse(code)`.
  t_last_error = code;
  return false;
}

const FakeScm::OpenHandle* FakeScm::handle_with(scm::Handle handle, bool manager, uint32_t access) {
  // The handle must exist and be of the right kind (manager or service), else "invalid handle";
  // then every requested access bit must be in its mask, else "access denied". The pointer stays
  // valid only while the lock is held and handles_ is unchanged.
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.manager != manager) {
    refuse(kErrorInvalidHandle);
    return nullptr;
  }
  if ((it->second.access & access) != access) {
    refuse(kErrorAccessDenied);
    return nullptr;
  }
  return &it->second;
}

scm::Handle FakeScm::new_handle(OpenHandle handle) {
  // Handle numbers only increase and are never reused.
  scm::Handle h = next_handle_++;
  handles_[h] = std::move(handle);
  return h;
}

// ---- the service process's side ----

bool FakeScm::start_dispatcher(const std::string& service_name, scm::ServiceMainFn service_main) {
  // Blocks, as a real dispatcher does, until the service main returns. A fault or console mode
  // fails the call at once and sets dispatcher_returned_ so that waiters wake.
  std::unique_lock lock(mutex_);
  calls_.push_back("start_dispatcher " + service_name);
  bool fails = injected(Call::StartDispatcher);
  if (!fails && console_) {
    refuse(kErrorFailedServiceControllerConnect);
    fails = true;
  }
  if (fails) {
    dispatcher_returned_ = true;
    cv_.notify_all();
    return false;
  }
  dispatched_ = service_name;
  dispatching_ = true;
  main_returned_ = false;

  // The service main routine gets the service's name first, then the start parameters.
  std::vector<std::wstring> args{std::wstring(service_name.begin(), service_name.end())};
  args.insert(args.end(), start_parameters_.begin(), start_parameters_.end());
  // The arguments are moved into the thread, so the argv pointers into them stay valid for the
  // whole service main.
  std::thread service_thread([this, service_main, args = std::move(args)]() mutable {
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    service_main(static_cast<uint32_t>(argv.size()), argv.data());
    std::lock_guard l(mutex_);
    main_returned_ = true;
    cv_.notify_all();
  });

  while (true) {
    // The loop leaves only when no batch is waiting, so batches queued before the main returns are
    // still answered.
    cv_.wait(lock, [&] { return !batches_.empty() || main_returned_; });
    if (batches_.empty()) break;
    auto batch = batches_.front();
    batches_.pop_front();
    // The handler and context are copied and the lock dropped so the handler can call set_status,
    // which locks, without deadlocking; with no handler each control gets "cannot accept control".
    scm::HandlerFn handler = handler_;
    void* context = context_;
    lock.unlock();
    for (uint32_t c : batch->controls)
      batch->answers.push_back(handler ? handler(c, 0, nullptr, context) : kErrorServiceCannotAcceptCtrl);
    lock.lock();
    batch->done = true;
    cv_.notify_all();
  }
  // Cleared before the join so later deliver_controls calls answer "not active"; the join runs
  // unlocked because the service thread locks the mutex as its last step.
  dispatching_ = false;
  lock.unlock();
  service_thread.join();
  lock.lock();
  dispatcher_returned_ = true;
  cv_.notify_all();
  return true;
}

scm::StatusHandle FakeScm::register_handler(const std::string& service_name, scm::HandlerFn handler,
                                            void* context) {
  // Works only while dispatching, and only for the dispatched name; it returns a fixed non-zero
  // status handle, and 0 means failure.
  std::lock_guard lock(mutex_);
  calls_.push_back("register_handler " + service_name);
  if (injected(Call::RegisterHandler)) return 0;
  if (!dispatching_ || service_name != dispatched_) {
    refuse(kErrorServiceNotInExe);
    return 0;
  }
  handler_ = handler;
  context_ = context;
  status_handle_ = 0x9000;
  return status_handle_;
}

bool FakeScm::set_status(scm::StatusHandle handle, const scm::ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_status " + state_name(status.current_state));
  if (injected(Call::SetStatus)) return false;
  // Only the handle from register_handler is accepted. A stop reported for a service marked for
  // deletion removes it, as finish_stop does.
  if (handle == 0 || handle != status_handle_) return refuse(kErrorInvalidHandle);
  statuses_.push_back(status);
  if (auto it = services_.find(dispatched_); it != services_.end()) {
    it->second.state = status.current_state;
    if (status.current_state == scm::kServiceStopped && it->second.marked_for_deletion) services_.erase(it);
  }
  cv_.notify_all();
  return true;
}

// ---- the service database ----

scm::Handle FakeScm::open_manager(uint32_t desired_access) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("open_manager access={:#x}", desired_access));
  if (injected(Call::OpenManager)) return 0;
  // Any access is granted; manager handles carry no service name.
  return new_handle({true, "", desired_access});
}

scm::Handle FakeScm::create_service(scm::Handle manager, const scm::NewService& service) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("create_service {} access={:#x}", service.name, service.desired_access));
  if (injected(Call::CreateService)) return 0;
  // Needs the create-service right; an existing name fails with "exists", or with "marked for
  // delete" while its deletion is pending. A new service starts stopped, unmarked and with no
  // description.
  if (!handle_with(manager, true, scm::kScManagerCreateService)) return 0;
  if (auto it = services_.find(service.name); it != services_.end()) {
    refuse(it->second.marked_for_deletion ? kErrorServiceMarkedForDelete : kErrorServiceExists);
    return 0;
  }
  services_[service.name] = Registration{service, std::nullopt, scm::kServiceStopped, false};
  return new_handle({false, service.name, service.desired_access});
}

bool FakeScm::set_description(scm::Handle service, const std::string& description) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_description");
  if (injected(Call::SetDescription)) return false;
  auto* h = handle_with(service, false, scm::kServiceChangeConfig);
  if (!h) return false;
  auto it = services_.find(h->service);
  // The handle can outlive its service, for example after a delete, and that case reports "marked
  // for delete".
  if (it == services_.end()) return refuse(kErrorServiceMarkedForDelete);
  it->second.description = description;
  return true;
}

scm::Handle FakeScm::open_service(scm::Handle manager, const std::string& name, uint32_t desired_access) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("open_service {} access={:#x}", name, desired_access));
  if (injected(Call::OpenService)) return 0;
  // Needs the connect right on the manager; the access asked for the service is granted as given.
  if (!handle_with(manager, true, scm::kScManagerConnect)) return 0;
  if (!services_.contains(name)) {
    refuse(kErrorServiceDoesNotExist);
    return 0;
  }
  return new_handle({false, name, desired_access});
}

std::optional<uint32_t> FakeScm::query_state(scm::Handle service) {
  std::lock_guard lock(mutex_);
  calls_.push_back("query_state");
  if (injected(Call::QueryState)) return std::nullopt;
  auto* h = handle_with(service, false, scm::kServiceQueryStatus);
  if (!h) return std::nullopt;
  auto it = services_.find(h->service);
  if (it == services_.end()) {
    refuse(kErrorServiceMarkedForDelete);
    return std::nullopt;
  }
  return it->second.state;
}

bool FakeScm::control(scm::Handle service, uint32_t control) {
  std::lock_guard lock(mutex_);
  calls_.push_back("control " + control_name(control));
  if (injected(Call::Control)) return false;
  // Only stop is accepted, and other controls are refused before the handle is checked. A stopped
  // service answers "not active"; otherwise it stays stop-pending until set_status or finish_stop.
  if (control != scm::kControlStop) return refuse(kErrorServiceCannotAcceptCtrl);
  auto* h = handle_with(service, false, scm::kServiceStop);
  if (!h) return false;
  auto it = services_.find(h->service);
  if (it == services_.end()) return refuse(kErrorServiceMarkedForDelete);
  if (it->second.state == scm::kServiceStopped) return refuse(kErrorServiceNotActive);
  it->second.state = scm::kServiceStopPending;
  return true;
}

bool FakeScm::delete_service(scm::Handle service) {
  std::lock_guard lock(mutex_);
  calls_.push_back("delete_service");
  if (injected(Call::DeleteService)) return false;
  auto* h = handle_with(service, false, scm::kDelete);
  if (!h) return false;
  auto it = services_.find(h->service);
  if (it == services_.end() || it->second.marked_for_deletion) return refuse(kErrorServiceMarkedForDelete);
  // A stopped service goes at once; a running one is only marked and goes when its stop completes.
  // A second delete fails with "marked for delete".
  if (it->second.state == scm::kServiceStopped)
    services_.erase(it);
  else
    it->second.marked_for_deletion = true;
  return true;
}

bool FakeScm::close_handle(scm::Handle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  // The call line is written before fault injection, and an injected failure leaves the handle
  // open.
  calls_.push_back(it == handles_.end() ? "close_handle ?"
                                        : (it->second.manager ? "close_handle manager" : "close_handle service"));
  if (injected(Call::CloseHandle)) return false;
  if (it == handles_.end()) return refuse(kErrorInvalidHandle);
  handles_.erase(it);
  return true;
}

std::optional<std::string> FakeScm::current_exe() {
  std::lock_guard lock(mutex_);
  calls_.push_back("current_exe");
  if (injected(Call::CurrentExe)) return std::nullopt;
  return exe_path_;
}

// Reads this thread's value only; a successful call does not reset it.
uint32_t FakeScm::last_error() { return t_last_error; }

std::string FakeScm::error_message(uint32_t code) {
  switch (code) {
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorServiceNotInExe: return "The executable program that this service is configured to run in does not implement the service.";
    // Codes without a message come out as "Unknown error N".
    default: return fmt::format("Unknown error {}", code);
  }
}

// ---- names for reports ----

std::string control_name(uint32_t control) {
  // Unknown controls are shown as their decimal number, as state_name does for states.
  switch (control) {
    case scm::kControlStop: return "stop";
    case scm::kControlPause: return "pause";
    case scm::kControlContinue: return "continue";
    case scm::kControlInterrogate: return "interrogate";
    case scm::kControlShutdown: return "shutdown";
    case scm::kControlParamChange: return "paramchange";
    default: return std::to_string(control);
  }
}

std::string state_name(uint32_t state) {
  switch (state) {
    case scm::kServiceStopped: return "stopped";
    case scm::kServiceStartPending: return "start-pending";
    case scm::kServiceStopPending: return "stop-pending";
    case scm::kServiceRunning: return "running";
    case scm::kServiceContinuePending: return "continue-pending";
    case scm::kServicePausePending: return "pause-pending";
    case scm::kServicePaused: return "paused";
    default: return std::to_string(state);
  }
}

std::string describe(const scm::ServiceStatus& s) {
  // One-line status for reports, with type and accepted controls in hex.
  return fmt::format("{} type={:#x} accepted={:#x} exit={} specific={} checkpoint={} wait={}",
                     state_name(s.current_state), s.service_type, s.controls_accepted, s.win32_exit_code,
                     s.service_specific_exit_code, s.check_point, s.wait_hint);
}

}  // namespace quillon::test
