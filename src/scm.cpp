/*
 * Implements the ServiceManager seam that the header declares. On Windows, Win32ServiceManager
 * converts UTF-8 text to wide text and forwards each call to the matching service-control API,
 * carrying handles as plain integers. Elsewhere, AbsentServiceManager fails every manager call
 * with ENOSYS, keeping that code per thread, and only answers the executable path and error texts.
 * The dispatcher and handler registration take plain WINAPI functions, so the portable entries are
 * parked in atomics that fixed trampolines read. service_manager() returns the instance set by
 * set_service_manager() if there is one, else a lazily built native instance.
 */
#include "scm.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quillon::scm {

namespace {

#ifdef _WIN32

// Two passes: the first call, with no output buffer, measures the UTF-16 length, and the second
// fills it. A failed measure (n <= 0) gives an empty string rather than a negative size. For
// example, "é" is 2 bytes in and n = 1 out.
std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The same two-pass measure and fill as to_wide, in the other direction; `length` counts wide
// characters, not bytes.
std::string to_utf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// The dispatcher and the handler registration take plain WINAPI functions without a
// context of their own, so the portable entries they forward to are kept here. A
// process has one service and registers one handler.
std::atomic<ServiceMainFn> g_service_main{nullptr};
std::atomic<HandlerFn> g_handler{nullptr};

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  // With no entry stored, the dispatcher's call does nothing and the service main returns at once.
  if (auto fn = g_service_main.load()) fn(static_cast<uint32_t>(argc), argv);
}

DWORD WINAPI handler_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  auto fn = g_handler.load();
  // Controls that arrive with no handler stored are refused as not implemented.
  return fn ? fn(control, event_type, event_data, context) : ERROR_CALL_NOT_IMPLEMENTED;
}

SC_HANDLE sc(Handle h) { return reinterpret_cast<SC_HANDLE>(h); }
Handle from_sc(SC_HANDLE h) { return reinterpret_cast<Handle>(h); }

class Win32ServiceManager final : public ServiceManager {
 public:
  bool start_dispatcher(const std::string& service_name, ServiceMainFn service_main) override {
    // Stored before the dispatcher starts, because StartServiceCtrlDispatcherW blocks until the
    // service stops and calls service_main_entry from within that time. `name` is a local, so the
    // table's name buffer stays valid for the whole blocking call.
    g_service_main.store(service_main);
    std::wstring name = to_wide(service_name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main_entry}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) != 0;
  }

  StatusHandle register_handler(const std::string& service_name, HandlerFn handler, void* context) override {
    // Stored before registering, so a control that arrives right after registration already finds
    // the handler.
    g_handler.store(handler);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(to_wide(service_name).c_str(), handler_entry, context);
    return reinterpret_cast<StatusHandle>(h);
  }

  bool set_status(StatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = status.service_type;
    s.dwCurrentState = status.current_state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_specific_exit_code;
    s.dwCheckPoint = status.check_point;
    s.dwWaitHint = status.wait_hint;
    return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s) != 0;
  }

  Handle open_manager(uint32_t desired_access) override {
    return from_sc(OpenSCManagerW(nullptr, nullptr, desired_access));
  }

  Handle create_service(Handle manager, const NewService& service) override {
    return from_sc(CreateServiceW(sc(manager), to_wide(service.name).c_str(), to_wide(service.display_name).c_str(),
                                  service.desired_access, service.service_type, service.start_type,
                                  service.error_control, to_wide(service.binary_path).c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  }

  bool set_description(Handle service, const std::string& description) override {
    std::wstring text = to_wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &info) != 0;
  }

  Handle open_service(Handle manager, const std::string& name, uint32_t desired_access) override {
    return from_sc(OpenServiceW(sc(manager), to_wide(name).c_str(), desired_access));
  }

  std::optional<uint32_t> query_state(Handle service) override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The buffer is exactly one SERVICE_STATUS_PROCESS, which SC_STATUS_PROCESS_INFO expects;
    // `needed` is only written on a size failure and is not read.
    if (!QueryServiceStatusEx(sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed))
      return std::nullopt;
    return status.dwCurrentState;
  }

  bool control(Handle service, uint32_t control) override {
    SERVICE_STATUS status{};
    return ControlService(sc(service), control, &status) != 0;
  }

  bool delete_service(Handle service) override { return DeleteService(sc(service)) != 0; }

  bool close_handle(Handle handle) override { return CloseServiceHandle(sc(handle)) != 0; }

  std::optional<std::string> current_exe() override {
    std::wstring buf(MAX_PATH, L'\0');
    // A result equal to the buffer size means the path was cut off, so the buffer doubles: 260,
    // 520, 1040, and so on up to 33280. Once the size reaches 32768 and the path is still cut off,
    // the call fails with ERROR_INSUFFICIENT_BUFFER.
    while (true) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::nullopt;
      if (n < buf.size()) return to_utf8(buf.data(), n);
      if (buf.size() >= 32768) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return std::nullopt;
      }
      buf.resize(buf.size() * 2);
    }
  }

  uint32_t last_error() override { return GetLastError(); }

  std::string error_message(uint32_t code) override {
    wchar_t buf[1024];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    // FormatMessageW gives 0 for a code with no system text, and that also lands here after
    // trimming.
    if (n == 0) return "Unknown error " + std::to_string(code);
    return to_utf8(buf, n);
  }
};

using NativeServiceManager = Win32ServiceManager;

#else

// No service manager here: every call fails as a missing system call does.
class AbsentServiceManager final : public ServiceManager {
 public:
  bool start_dispatcher(const std::string&, ServiceMainFn) override { return fail(); }
  StatusHandle register_handler(const std::string&, HandlerFn, void*) override { return fail(); }
  bool set_status(StatusHandle, const ServiceStatus&) override { return fail(); }
  Handle open_manager(uint32_t) override { return fail(); }
  Handle create_service(Handle, const NewService&) override { return fail(); }
  bool set_description(Handle, const std::string&) override { return fail(); }
  Handle open_service(Handle, const std::string&, uint32_t) override { return fail(); }
  std::optional<uint32_t> query_state(Handle) override {
    // There is no false to return, so fail() is called only to set the error code.
    fail();
    return std::nullopt;
  }
  bool control(Handle, uint32_t) override { return fail(); }
  bool delete_service(Handle) override { return fail(); }
  bool close_handle(Handle) override { return fail(); }

  std::optional<std::string> current_exe() override {
    std::error_code ec;
    // Reads the Linux /proc link to the running executable; the error_code's value becomes the
    // last error.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      t_last_error = static_cast<uint32_t>(ec.value());
      return std::nullopt;
    }
    return path.string();
  }

  uint32_t last_error() override { return t_last_error; }
  std::string error_message(uint32_t code) override {
    return std::system_category().message(static_cast<int>(code));
  }

 private:
  // Shared by every failing override; false converts to 0 for the methods that return a handle.
  static bool fail() {
    t_last_error = ENOSYS;
    return false;
  }
  // Thread-local, so the header's rule of reading last_error() on the failing thread holds.
  static thread_local uint32_t t_last_error;
};

thread_local uint32_t AbsentServiceManager::t_last_error = 0;

using NativeServiceManager = AbsentServiceManager;

#endif

std::atomic<ServiceManager*> g_override{nullptr};

}  // namespace

ServiceManager& native_service_manager() {
  // Constructed on first use and never replaced; a test override sits in front of it rather than
  // replacing it.
  static NativeServiceManager manager;
  return manager;
}

ServiceManager& service_manager() {
  // Read on every call, so set_service_manager() takes effect at once. Only a pointer is kept, so
  // the caller keeps the override alive while it is set.
  if (auto* m = g_override.load()) return *m;
  return native_service_manager();
}

void set_service_manager(ServiceManager* manager) { g_override.store(manager); }

}  // namespace quillon::scm
