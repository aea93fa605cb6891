// The Windows service control manager as the service code uses it: the dispatcher, the
// control-handler registration and status reports of a running service, and the service
// database calls of installation and removal. `ServiceManager` is the seam: the
// platform's own implementation calls Win32 on Windows and, elsewhere, fails every call
// the way a system without a service manager would; tests put a stand-in behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon::scm {

// An open service-manager or service handle; 0 is none.
using Handle = std::uintptr_t;
// What a control-handler registration yields, for status reports; 0 is none.
using StatusHandle = std::uintptr_t;

// The values of the platform's constants, so code and tests on every system speak its terms.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorNormal = 1;

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlParamChange = 6;

inline constexpr uint32_t kScManagerConnect = 0x1;
inline constexpr uint32_t kScManagerCreateService = 0x2;
inline constexpr uint32_t kServiceChangeConfig = 0x2;
inline constexpr uint32_t kServiceQueryStatus = 0x4;
inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kDelete = 0x10000;

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// The platform's SERVICE_STATUS record.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// The entry the dispatcher calls on a thread of its own, with the start parameters.
using ServiceMainFn = void (*)(uint32_t argc, wchar_t** argv);
// The extended control handler; its result answers the control.
using HandlerFn = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);

// A new service's registration. The account is always LocalSystem and there is no
// load-order group, tag or dependency, so none of those can be passed.
struct NewService {
  std::string name;
  std::string display_name;
  uint32_t desired_access = 0;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path;  // the whole command line
};

// Texts are UTF-8. A call that fails returns false or 0 and leaves its code for
// last_error(), read on the same thread before the next call.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The service process's side.
  virtual bool start_dispatcher(const std::string& service_name, ServiceMainFn service_main) = 0;
  virtual StatusHandle register_handler(const std::string& service_name, HandlerFn handler,
                                        void* context) = 0;
  virtual bool set_status(StatusHandle handle, const ServiceStatus& status) = 0;

  // The service database.
  virtual Handle open_manager(uint32_t desired_access) = 0;
  virtual Handle create_service(Handle manager, const NewService& service) = 0;
  virtual bool set_description(Handle service, const std::string& description) = 0;
  virtual Handle open_service(Handle manager, const std::string& name, uint32_t desired_access) = 0;
  // The service's current state, from its process status record.
  virtual std::optional<uint32_t> query_state(Handle service) = 0;
  virtual bool control(Handle service, uint32_t control) = 0;
  virtual bool delete_service(Handle service) = 0;
  virtual bool close_handle(Handle handle) = 0;

  // The full path of the running executable; nullopt on failure.
  virtual std::optional<std::string> current_exe() = 0;

  virtual uint32_t last_error() = 0;
  // The system's message for an error code, without a trailing line break.
  virtual std::string error_message(uint32_t code) = 0;
};

// The platform's own service manager.
ServiceManager& native_service_manager();

// The one the service code uses: the platform's own unless another was put in place.
ServiceManager& service_manager();
// Puts `manager` in place for the rest of the process, or the platform's own again for
// nullptr. Only a test build calls it.
void set_service_manager(ServiceManager* manager);

}  // namespace quillon::scm
