// The service core without Windows: the status the service reports and the checkpoints it counts,
// the answer to each control, the run body shared by the service and --console, and the install
// and uninstall actions over a Service Control Manager seam. service_main_win.cpp puts the real
// manager, the stop event and the dispatcher behind these.
//
// Threads: the dispatcher thread calls HandleServiceControl; the service (or console) thread runs
// RunDeviceHost; the stop signal is the only thing between them, and the system-shutdown flag is
// stored before the signal is set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace quillspring::keeper {

inline constexpr wchar_t kServiceName[] = L"QuillSpringKeeper";

// Service states and controls, with the values Windows gives them.
enum ServiceStateCode : uint32_t {
    kStateStopped = 1,
    kStateStartPending = 2,
    kStateStopPending = 3,
    kStateRunning = 4,
};
enum ServiceControlCode : uint32_t {
    kControlStop = 1,
    kControlInterrogate = 4,
    kControlShutdown = 5,
};
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceExists = 1073;

inline constexpr uint32_t kStartPendingHintMs = 30000;
inline constexpr uint32_t kStopPendingHintMs = 5000;

struct ServiceStatusRecord {
    uint32_t state = kStateStopped;
    uint32_t controls_accepted = 0;
    uint32_t exit_code = 0;
    uint32_t checkpoint = 0;
    uint32_t wait_hint = 0;
    bool operator==(const ServiceStatusRecord&) const = default;
};

// Builds each status from the state and counts the checkpoints of pending states; `send` is the
// system's status call (absent outside the Service Control Manager). Any thread.
class ServiceStatusReporter {
public:
    explicit ServiceStatusReporter(std::function<void(const ServiceStatusRecord&)> send = {});
    ServiceStatusRecord Report(uint32_t state, uint32_t exit_code, uint32_t wait_hint);
    // While teardown runs: STOP_PENDING again with the next checkpoint, so that the manager and
    // system shutdown see progress rather than a stalled service.
    void ReportStopProgress();
    void SetSender(std::function<void(const ServiceStatusRecord&)> send);

private:
    std::mutex mutex_;
    uint32_t next_checkpoint_ = 1;
    uint32_t state_ = kStateStopped;
    std::function<void(const ServiceStatusRecord&)> send_;
};

// The stop signal of a run: the Windows stop event, or a fake in tests.
class StopSignal {
public:
    virtual ~StopSignal() = default;
    virtual void Set() = 0;
    virtual bool IsSet() const = 0;
    // Waits up to `ms` (UINT32_MAX: no limit); true when the signal is set.
    virtual bool Wait(uint32_t ms) = 0;
};

inline constexpr uint32_t kWaitForever = UINT32_MAX;

struct ControlContext {
    ServiceStatusReporter& reporter;
    std::atomic<StopSignal*>& stop; // null while no run is going on
    std::atomic<bool>& system_shutdown;
};

// The extended control handler's answer: STOP and SHUTDOWN start the stop, INTERROGATE only
// answers, anything else is not implemented (120).
uint32_t HandleServiceControl(uint32_t control, ControlContext& context);

struct DevicesUp {
    int up = 0;
    int tried = 0;
};

// What the run body and the actions call into; every hook may be empty (nothing to do yet).
struct DeviceHostParts {
    std::function<DevicesUp(StopSignal&)> bring_up_devices;
    std::function<void()> close_devices;
    std::function<void(StopSignal&)> start_phone_watcher;
    std::function<void(bool give_back)> stop_phone_watcher;
    std::function<void(StopSignal&)> start_slot_keeper;
    std::function<void()> stop_slot_keeper;
    std::function<void(const char* reason)> release_claimed_phones;
    std::function<void()> delete_wintab_settings;
    std::function<void()> forget_claim_list;
};

// The shared run body: bring-up, the watcher and the keeper, the wait for the stop signal, then
// the teardown with a progress report before each step. A stop that comes during the bring-up
// skips starting the watcher and the keeper (their first cycles would claim phones and move
// files only to undo it).
void RunDeviceHost(const DeviceHostParts& parts, StopSignal& stop,
                   const std::atomic<bool>& system_shutdown,
                   const std::function<void()>& report_stop_progress);

// --- Install and uninstall over a Service Control Manager seam ---

struct ServiceRegistration {
    std::wstring name;
    std::wstring display_name;
    std::wstring binary_path; // already quoted
};

struct FailureActions {
    uint32_t reset_period_s = 86400;
    std::array<uint32_t, 3> restart_delays_ms{5000, 15000, 60000};
};

// Every call returns 0 or the Win32 error of the failing call.
class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    virtual uint32_t Connect(bool create_rights) = 0;
    // Creates the service and keeps its handle.
    virtual uint32_t Create(const ServiceRegistration& registration) = 0;
    // Opens the existing service: all access for install, delete/stop/query for uninstall.
    virtual uint32_t Open(bool for_uninstall) = 0;
    virtual uint32_t SetDescription(const std::wstring& description) = 0;
    virtual uint32_t SetFailureActions(const FailureActions& actions) = 0;
    virtual uint32_t Start() = 0;
    virtual uint32_t Stop() = 0;
    virtual uint32_t QueryState(uint32_t& state) = 0;
    virtual uint32_t Delete() = 0;
    virtual void Close() = 0; // both handles; safe to call twice
};

struct OwnPath {
    std::wstring path;
    uint32_t error = 0; // set when the path could not be read whole
};

struct InstallInputs {
    std::function<OwnPath()> own_path;
    std::function<std::wstring(uint32_t id)> load_string;
};

struct UninstallInputs {
    std::function<void(uint32_t ms)> sleep;
    const DeviceHostParts* parts = nullptr; // the clean-up hooks
};

inline constexpr int kUninstallPolls = 120;
inline constexpr uint32_t kUninstallPollMs = 250;

uint32_t InstallService(IServiceManager& scm, const InstallInputs& inputs);
uint32_t UninstallService(IServiceManager& scm, const UninstallInputs& inputs);

} // namespace quillspring::keeper
