/*
 * Implements the service core without Windows calls. ServiceStatusReporter turns a state into a
 * status record and numbers the checkpoints of pending states. HandleServiceControl answers
 * control codes by reporting STOP_PENDING and setting the shared stop signal. RunDeviceHost runs
 * the hooks from bring-up through the wait to teardown. InstallService and UninstallService drive
 * an IServiceManager through connect, create or open, configure or stop, and close, and turn each
 * failing call into its error code through ReportApiFailure.
 */
#include "service/service_core.h"

#include "service/service_log.h"

namespace quillspring::keeper {

ServiceStatusReporter::ServiceStatusReporter(std::function<void(const ServiceStatusRecord&)> send)
    : send_(std::move(send)) {}

// Takes the mutex so a sender swapped in on one thread cannot race a Report on another.
void ServiceStatusReporter::SetSender(std::function<void(const ServiceStatusRecord&)> send) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_ = std::move(send);
}

ServiceStatusRecord ServiceStatusReporter::Report(uint32_t state, uint32_t exit_code,
                                                  uint32_t wait_hint) {
    std::lock_guard<std::mutex> lock(mutex_);
    ServiceStatusRecord status;
    status.state = state;
    status.exit_code = exit_code;
    status.wait_hint = wait_hint;
    // While start is pending no control is accepted; every other state, STOPPED included, accepts
    // stop and shutdown.
    status.controls_accepted = state == kStateStartPending ? 0 : kAcceptStop | kAcceptShutdown;
    // RUNNING and STOPPED always send checkpoint 0. Each pending report takes the next number from
    // one counter shared by start and stop that is never reset. For example, START_PENDING gets 1
    // and the first STOP_PENDING after it gets 2.
    if (state == kStateRunning || state == kStateStopped) {
        status.checkpoint = 0;
    } else {
        status.checkpoint = next_checkpoint_++;
    }
    state_ = state;
    // The sender runs while the mutex is held, so reports from different threads reach it in
    // checkpoint order.
    if (send_) send_(status);
    return status;
}

void ServiceStatusReporter::ReportStopProgress() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The check uses its own scope because Report locks the same std::mutex again, and that
        // mutex is not recursive.
        if (state_ != kStateStopPending) return;
    }
    Report(kStateStopPending, 0, kStopPendingHintMs);
}

uint32_t HandleServiceControl(uint32_t control, ControlContext& context) {
    switch (control) {
    case kControlStop:
    case kControlShutdown:
        LogLine("stop requested (ctrl=%lu)", static_cast<unsigned long>(control));
        // The flag is stored before the stop is set, so the run body, once woken, reads it
        // correctly when choosing whether phones are given back.
        if (control == kControlShutdown) context.system_shutdown.store(true);
        // STOP_PENDING is reported even when no run is going on; a null stop pointer only skips
        // setting the signal.
        context.reporter.Report(kStateStopPending, 0, kStopPendingHintMs);
        if (StopSignal* stop = context.stop.load()) stop->Set();
        return kErrorSuccess;
    case kControlInterrogate:
        return kErrorSuccess;
    default:
        return kErrorCallNotImplemented;
    }
}

void RunDeviceHost(const DeviceHostParts& parts, StopSignal& stop,
                   const std::atomic<bool>& system_shutdown,
                   const std::function<void()>& report_stop_progress) {
    auto progress = [&] {
        if (report_stop_progress) report_stop_progress();
    };
    LogLine("=== QuillSpringKeeper starting ===");
    DevicesUp devices;
    if (parts.bring_up_devices) devices = parts.bring_up_devices(stop);
    LogLine("%d/%d device(s) up", devices.up, devices.tried);
    // A stop set during bring-up leaves started false. The watcher and keeper are then neither
    // started nor stopped, but the progress reports and the device close still happen.
    const bool started = !stop.IsSet();
    if (started) {
        if (parts.start_phone_watcher) parts.start_phone_watcher(stop);
        if (parts.start_slot_keeper) parts.start_slot_keeper(stop);
        if (ConsoleEcho()) LogLine("running -- press Ctrl+C to stop");
        stop.Wait(kWaitForever);
    }
    progress();
    // On system shutdown give_back is false, so claimed phones are not handed back.
    if (started && parts.stop_phone_watcher) parts.stop_phone_watcher(!system_shutdown.load());
    progress();
    if (started && parts.stop_slot_keeper) parts.stop_slot_keeper();
    progress();
    LogLine("tearing down devices");
    if (parts.close_devices) parts.close_devices();
    LogLine("=== QuillSpringKeeper stopped ===");
}

uint32_t InstallService(IServiceManager& scm, const InstallInputs& inputs) {
    // Without an own_path hook, the path is empty with error 1, so the check below fails.
    const OwnPath own = inputs.own_path ? inputs.own_path() : OwnPath{{}, 1};
    if (own.error != 0 || own.path.empty()) return ReportApiFailure("GetModuleFileName", own.error);
    if (uint32_t err = scm.Connect(true)) {
        return ReportApiFailure("OpenSCManager (are you elevated?)", err);
    }
    // Missing strings fall back: an empty display name becomes the service name, and an empty
    // description sets nothing, so any existing description stays.
    auto load = [&](uint32_t id) { return inputs.load_string ? inputs.load_string(id) : L""; };
    ServiceRegistration registration;
    registration.name = kServiceName;
    registration.display_name = load(100);
    if (registration.display_name.empty()) registration.display_name = kServiceName;
    // The path is quoted so that a space in it, as in Program Files, is not read as the end of the
    // executable name.
    registration.binary_path = L"\"" + own.path + L"\"";
    uint32_t err = scm.Create(registration);
    // An existing service is reopened with all access instead of failing. The description, failure
    // actions and start below then apply to it, but its registration is not changed.
    if (err == kErrorServiceExists) {
        LogLine("service already exists; reopening to restart");
        err = scm.Open(false);
    }
    if (err != 0) {
        scm.Close();
        return ReportApiFailure("CreateService", err);
    }
    const std::wstring description = load(101);
    // Errors from setting the description and the failure actions are ignored and never fail the
    // install.
    if (!description.empty()) (void)scm.SetDescription(description);
    (void)scm.SetFailureActions(FailureActions{});
    err = scm.Start();
    // A failed start only logs; the install still returns 0 because the service is registered.
    if (err == 0 || err == kErrorServiceAlreadyRunning) {
        LogLine("service installed and started");
    } else {
        LogLine("StartService failed: %lu (install still succeeded)",
                static_cast<unsigned long>(err));
    }
    scm.Close();
    return 0;
}

namespace {

void CleanUpAfterService(const DeviceHostParts* parts) {
    if (!parts) return;
    // The order is fixed: release claimed phones with reason "uninstall", delete the Wintab
    // settings, then forget the claim list. A null parts pointer skips all three.
    if (parts->release_claimed_phones) parts->release_claimed_phones("uninstall");
    if (parts->delete_wintab_settings) parts->delete_wintab_settings();
    if (parts->forget_claim_list) parts->forget_claim_list();
}

void WaitUntilStopped(IServiceManager& scm, const UninstallInputs& inputs) {
    uint32_t state = 0;
    // Sleeps before each query; 120 polls of 250 ms give the 30 s named in the log line.
    for (int poll = 0; poll < kUninstallPolls; ++poll) {
        if (inputs.sleep) inputs.sleep(kUninstallPollMs);
        const uint32_t err = scm.QueryState(state);
        // A service that no longer exists counts as stopped.
        if ((err == 0 && state == kStateStopped) || err == kErrorServiceDoesNotExist) {
            LogLine("service stopped");
            return;
        }
    }
    // state is the last value read; for example, 3 when the service is stuck in STOP_PENDING.
    LogLine("service did NOT reach STOPPED in 30s (state=%lu) -- devnodes may still be live, so "
            "driver packages can only be deleted on reboot",
            static_cast<unsigned long>(state));
}

} // namespace

uint32_t UninstallService(IServiceManager& scm, const UninstallInputs& inputs) {
    if (uint32_t err = scm.Connect(false)) {
        return ReportApiFailure("OpenSCManager (are you elevated?)", err);
    }
    // A missing service is not an error: the clean-up still runs and 0 is returned.
    if (uint32_t err = scm.Open(true)) {
        if (err != kErrorServiceDoesNotExist) {
            scm.Close();
            return ReportApiFailure("OpenService", err);
        }
        LogLine("service not present; nothing to remove");
        CleanUpAfterService(inputs.parts);
        scm.Close();
        return 0;
    }
    uint32_t state = 0;
    // A failed query, or any state other than STOPPED, sends a stop and then polls.
    if (scm.QueryState(state) == 0 && state == kStateStopped) {
        LogLine("service already stopped");
    } else {
        const uint32_t err = scm.Stop();
        // Not active is expected for a service that is already down. Any other error is only
        // logged, and the wait still runs.
        if (err != 0 && err != kErrorServiceNotActive) {
            LogLine("ControlService(STOP) failed err=%lu -- waiting for STOPPED anyway",
                    static_cast<unsigned long>(err));
        }
        WaitUntilStopped(scm, inputs);
    }
    // Clean-up runs after the wait whether or not STOPPED was reached, and before the delete, so
    // it also runs when the delete then fails.
    CleanUpAfterService(inputs.parts);
    if (uint32_t err = scm.Delete()) {
        scm.Close();
        return ReportApiFailure("DeleteService", err);
    }
    LogLine("service removed");
    scm.Close();
    return 0;
}

} // namespace quillspring::keeper
