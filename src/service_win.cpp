#include "service_win.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "main.hpp"
#include "utf8.hpp"

namespace quillon {

namespace detail {
struct StopState {
  std::mutex mutex;
  std::condition_variable cv;
  size_t messages = 0;
  size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

// ---- stop channel ----

std::pair<StopSender, StopReceiver> stop_channel() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

StopSender::StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

StopSender::StopSender(const StopSender& other) : StopSender(other.state_) {}

StopSender::~StopSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->cv.notify_all();
}

bool StopSender::send() {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver) return false;
  ++state_->messages;
  state_->cv.notify_all();
  return true;
}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopReceiver::~StopReceiver() { release(); }

bool StopReceiver::receive() {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->messages > 0 || state_->senders == 0; });
  if (state_->messages == 0) return false;
  --state_->messages;
  return true;
}

void StopReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
  }
  state_.reset();
}

void wait_stop_signal(StopReceiver& receiver) {
  bool got = receiver.receive();
  receiver.release();
  if (!got) throw Error("stop channel disconnected");
}

// ---- the running service ----

namespace {

scm::ServiceStatus start_pending_status() {
  return {scm::kServiceWin32OwnProcess, scm::kServiceStartPending, 0, 0, 0, 0, 10000};
}

scm::ServiceStatus running_status() {
  return {scm::kServiceWin32OwnProcess,
          scm::kServiceRunning,
          scm::kServiceAcceptStop | scm::kServiceAcceptShutdown,
          0,
          0,
          0,
          0};
}

scm::ServiceStatus stopped_status(bool workload_failed) {
  return {scm::kServiceWin32OwnProcess, scm::kServiceStopped, 0, workload_failed ? 1u : 0u, 0, 0, 0};
}

// A handler registration cannot be undone, so the sender handed to it as context stays
// alive for the rest of the process; a control arriving late finds a valid sender.
void keep_for_registration(std::unique_ptr<StopSender> sender) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<StopSender>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(sender));
}

// Wide text (UTF-16 on Windows, UTF-32 elsewhere) as UTF-8; what does not decode
// becomes U+FFFD.
std::string utf8_from_wide(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; p && *p; ++p) {
    auto c = static_cast<char32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
        ++p;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

struct WorkOutcome {
  std::optional<Error> failure;
};

void serve(scm::ServiceManager& manager) {
  auto [sender_end, receiver] = stop_channel();
  auto sender = std::make_unique<StopSender>(std::move(sender_end));
  scm::StatusHandle status = manager.register_handler(kServiceName, &service_control_handler, sender.get());
  if (!status) throw Error("register control handler", kWinapiError);
  keep_for_registration(std::move(sender));

  if (!manager.set_status(status, start_pending_status())) throw Error("set start-pending", kWinapiError);

  // The outcome is shared: a work thread left unwatched must not write into this frame.
  auto outcome = std::make_shared<WorkOutcome>();
  std::optional<Error> failure;
  std::thread worker;
  try {
    worker = std::thread([outcome, receiver = std::move(receiver)]() mutable {
      outcome->failure = run_service_runtime(std::move(receiver));
    });
  } catch (const std::system_error& e) {
    failure = Error("start work thread", os_error_text(e.code()));
  }

  if (worker.joinable()) {
    if (!manager.set_status(status, running_status())) {
      worker.detach();
      throw Error("set running", kWinapiError);
    }
    worker.join();
    failure = std::move(outcome->failure);
  }

  // The service is gone either way; a stopped report that fails changes nothing.
  (void)manager.set_status(status, stopped_status(failure.has_value()));
  if (failure) throw Error("service workload exited", *failure);
}

}  // namespace

void service_main(uint32_t argc, wchar_t** argv) {
  // Start parameters are read and dropped: the service follows only its registered
  // command line and its configuration.
  std::vector<std::string> start_parameters;
  for (uint32_t i = 0; argv && i < argc; ++i) start_parameters.push_back(utf8_from_wide(argv[i]));

  try {
    serve(scm::service_manager());
  } catch (...) {
    std::string line = fmt::format("service main failed: {}\n", current_error().render());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

uint32_t service_control_handler(uint32_t control, uint32_t, void*, void* context) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
      // A receiver already gone means the shutdown is under way: nothing to add.
      if (auto* sender = static_cast<StopSender*>(context)) (void)sender->send();
      return scm::kNoError;
    case scm::kControlInterrogate:
      return scm::kNoError;
    default:
      return scm::kErrorCallNotImplemented;
  }
}

std::optional<Error> run_service_runtime(StopReceiver receiver) {
  try {
    std::optional<Runtime> runtime;
    try {
      runtime.emplace();
    } catch (...) {
      rethrow_with_context("build runtime");
    }
    runtime->block_on(service_body(std::move(receiver)));
  } catch (...) {
    return current_error();
  }
  return std::nullopt;
}

Task<void> service_body(StopReceiver receiver) {
  CliArgs args = parse_args();
  co_await run(&receiver, std::move(args));
}

void run_service_dispatcher() {
  if (!scm::service_manager().start_dispatcher(kServiceName, &service_main))
    throw Error(fmt::format("start service dispatcher: {}", kWinapiError));
}

// ---- installation and removal ----

namespace {

// A service-manager handle closed when it goes out of scope, so every path closes it;
// a close that fails has nothing left to undo.
class ScopedHandle {
 public:
  ScopedHandle(scm::ServiceManager& manager, scm::Handle handle) : manager_(manager), handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { close(); }

  explicit operator bool() const { return handle_ != 0; }
  scm::Handle get() const { return handle_; }
  void close() {
    if (handle_) (void)manager_.close_handle(std::exchange(handle_, 0));
  }

 private:
  scm::ServiceManager& manager_;
  scm::Handle handle_;
};

std::string system_error_text(scm::ServiceManager& manager, uint32_t code) {
  return fmt::format("{} (os error {})", manager.error_message(code), code);
}

// The error of a failed service-manager call; reads the call's code before anything
// else can replace it.
[[noreturn]] void fail_winapi(scm::ServiceManager& manager, const char* context) {
  uint32_t code = manager.last_error();
  throw Error(context, Error(kWinapiError, system_error_text(manager, code)));
}

bool is_active_state(uint32_t state) {
  switch (state) {
    case scm::kServiceStartPending:
    case scm::kServiceStopPending:
    case scm::kServiceRunning:
    case scm::kServiceContinuePending:
    case scm::kServicePausePending:
    case scm::kServicePaused:
      return true;
    default:
      return false;
  }
}

}  // namespace

void install_service(const std::string& config_path) {
  scm::ServiceManager& m = scm::service_manager();
  ScopedHandle manager(m, m.open_manager(scm::kScManagerConnect | scm::kScManagerCreateService));
  if (!manager) fail_winapi(m, "connect to SCM");

  auto exe = m.current_exe();
  if (!exe) throw Error("current_exe", system_error_text(m, m.last_error()));

  scm::NewService service_spec{kServiceName,
                               kServiceDisplayName,
                               scm::kServiceChangeConfig,
                               scm::kServiceWin32OwnProcess,
                               scm::kServiceAutoStart,
                               scm::kServiceErrorNormal,
                               service_command_line(*exe, config_path)};
  ScopedHandle service(m, m.create_service(manager.get(), service_spec));
  if (!service) fail_winapi(m, "create_service");
  if (!m.set_description(service.get(), kServiceDescription)) fail_winapi(m, "set_description");

  service.close();
  manager.close();
  std::fputs("quillon service installed. Start with: sc start quillon\n", stderr);
  std::fflush(stderr);
}

void uninstall_service() {
  scm::ServiceManager& m = scm::service_manager();
  ScopedHandle manager(m, m.open_manager(scm::kScManagerConnect));
  if (!manager) fail_winapi(m, "connect to SCM");

  ScopedHandle service(m, m.open_service(manager.get(), kServiceName,
                                         scm::kDelete | scm::kServiceStop | scm::kServiceQueryStatus));
  if (!service) fail_winapi(m, "open_service");

  // Stop without waiting: the manager removes a service still stopping once it has
  // stopped. A status that cannot be read, or a Stop refused, does not hold up the removal.
  if (auto state = m.query_state(service.get()); state && is_active_state(*state))
    (void)m.control(service.get(), scm::kControlStop);

  if (!m.delete_service(service.get())) fail_winapi(m, "delete service");

  service.close();
  manager.close();
  std::fputs("quillon service uninstalled.\n", stderr);
  std::fflush(stderr);
}

std::string quote_command_line_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and one more
    // escapes the quote itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // Before the closing quote they are doubled too, so it still closes.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string service_command_line(std::string_view exe_path, std::string_view config_path) {
  std::string line = quote_command_line_arg(exe_path);
  for (std::string_view arg : {std::string_view("--service"), std::string_view("--config"), config_path}) {
    line += ' ';
    line += quote_command_line_arg(arg);
  }
  return line;
}

}  // namespace quillon
