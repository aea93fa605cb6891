// A stand-in for the Windows service control manager, living in memory, for tests only.
//
// The service-process side: start_dispatcher runs the service main routine on a thread of
// its own and hands controls queued by the test to the registered handler on the
// dispatcher's thread, as the real dispatcher does. Every control reaches the handler,
// whatever the reported status accepts, so the handler's own answers can be observed.
// The dispatcher returns once the service main routine has returned.
//
// The database side: services are created, opened, queried, controlled and deleted
// through handles that carry the access they were opened with; a call outside that access
// is refused with "Access is denied." as the real manager does. Every call is logged, the
// open handles are counted, and any call can be made to fail with an error code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scm.hpp"

namespace quillon::test {

// Error codes of the platform that the stand-in gives.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

class FakeScm final : public scm::ServiceManager {
 public:
  enum class Call {
    StartDispatcher,
    RegisterHandler,
    SetStatus,
    OpenManager,
    CreateService,
    SetDescription,
    OpenService,
    QueryState,
    Control,
    DeleteService,
    CloseHandle,
    CurrentExe,
  };

  struct Registration {
    scm::NewService config;
    std::optional<std::string> description;
    uint32_t state = scm::kServiceStopped;
    bool marked_for_deletion = false;
  };

  FakeScm() = default;
  ~FakeScm() override;

  // ---- set-up and inspection ----

  // The nth call of that kind (counting from 1; 0 for every one) fails with `code`.
  void fail(Call call, uint32_t code, int nth = 0);
  // The process was started from a console, not by the manager: the dispatcher cannot connect.
  void set_console(bool console);
  void set_exe_path(std::string path);
  void set_start_parameters(std::vector<std::wstring> parameters);

  void add_service(const Registration& registration);
  std::optional<Registration> find_service(const std::string& name) const;
  void set_state(const std::string& name, uint32_t state);
  // A service that was stopping has stopped; one marked for deletion goes away.
  void finish_stop(const std::string& name);

  size_t open_handles() const;
  std::vector<std::string> calls() const;

  std::vector<scm::ServiceStatus> statuses() const;
  // Waits until a status with that state is reported, or the service has ended.
  bool wait_for_state(uint32_t state, std::chrono::milliseconds limit) const;
  // The service main routine has returned, or the dispatcher has (or never started).
  bool service_ended() const;
  // Hands the controls to the handler on the dispatcher's thread one right after the
  // other and returns the answers; while no dispatcher runs each is answered
  // "service not active" without reaching a handler.
  std::vector<uint32_t> deliver_controls(const std::vector<uint32_t>& controls);

  // ---- scm::ServiceManager ----

  bool start_dispatcher(const std::string& service_name, scm::ServiceMainFn service_main) override;
  scm::StatusHandle register_handler(const std::string& service_name, scm::HandlerFn handler,
                                     void* context) override;
  bool set_status(scm::StatusHandle handle, const scm::ServiceStatus& status) override;
  scm::Handle open_manager(uint32_t desired_access) override;
  scm::Handle create_service(scm::Handle manager, const scm::NewService& service) override;
  bool set_description(scm::Handle service, const std::string& description) override;
  scm::Handle open_service(scm::Handle manager, const std::string& name, uint32_t desired_access) override;
  std::optional<uint32_t> query_state(scm::Handle service) override;
  bool control(scm::Handle service, uint32_t control) override;
  bool delete_service(scm::Handle service) override;
  bool close_handle(scm::Handle handle) override;
  std::optional<std::string> current_exe() override;
  uint32_t last_error() override;
  std::string error_message(uint32_t code) override;

 private:
  struct Fault {
    Call call;
    uint32_t code;
    int nth;
  };
  struct OpenHandle {
    bool manager = false;
    std::string service;  // the service's name, for a service handle
    uint32_t access = 0;
  };
  struct Batch {
    std::vector<uint32_t> controls;
    std::vector<uint32_t> answers;
    bool done = false;
  };

  // These take the lock held. injected: true when the call is to fail, its code set.
  bool injected(Call call);
  // Sets the call's error code; returns false, the failed call's result.
  bool refuse(uint32_t code);
  const OpenHandle* handle_with(scm::Handle handle, bool manager, uint32_t access);
  scm::Handle new_handle(OpenHandle handle);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Fault> faults_;
  std::map<Call, int> counts_;
  std::vector<std::string> calls_;
  std::map<std::string, Registration> services_;
  std::map<scm::Handle, OpenHandle> handles_;
  scm::Handle next_handle_ = 0x100;
  std::string exe_path_ = "C:\\Program Files\\quillon\\quillon.exe";
  bool console_ = false;
  std::vector<std::wstring> start_parameters_;

  // The running service.
  std::string dispatched_;
  bool dispatching_ = false;
  bool main_returned_ = false;
  bool dispatcher_returned_ = false;
  scm::HandlerFn handler_ = nullptr;
  void* context_ = nullptr;
  scm::StatusHandle status_handle_ = 0;
  std::vector<scm::ServiceStatus> statuses_;
  std::deque<std::shared_ptr<Batch>> batches_;
};

// Names for reports: "stop", "running", and so on.
std::string control_name(uint32_t control);
std::string state_name(uint32_t state);
// One line per status report with every field.
std::string describe(const scm::ServiceStatus& status);

}  // namespace quillon::test
