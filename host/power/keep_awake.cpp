/*
 * Counts live sessions under one mutex and acts only on the transitions: 0 to 1 calls TurnOn and 1
 * to 0 calls TurnOff, both while the lock is held. TurnOn reads the settings, creates the power
 * request object once and keeps it, and then sets the system request and, if asked, the display
 * request. systemRequested_ and displayRequested_ record what was actually set, so TurnOff clears
 * exactly that. Create and system-set failures go through LogFailureOnce, which logs one line for
 * the life of the object.
 */
#include "host/power/keep_awake.h"

#include "host/base/log.h"

namespace quillspring {

KeepAwakeState::KeepAwakeState(IPowerRequests& power, std::function<KeepAwakeSettings()> settings)
    : power_(power), settings_(std::move(settings)) {}

void KeepAwakeState::SessionUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Post-increment compares the old count, so only the first concurrent session turns the
    // request on.
    if (sessions_++ == 0) TurnOn();
}

void KeepAwakeState::SessionDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unbalanced SessionDown leaves the count at 0 instead of making it negative.
    if (sessions_ == 0) return;
    if (--sessions_ == 0) TurnOff();
}

int KeepAwakeState::Sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

void KeepAwakeState::LogFailureOnce(const char* format, uint32_t error) {
    // failureLogged_ is never reset, so a create failure and a later set failure share the one
    // line.
    if (failureLogged_) return;
    failureLogged_ = true;
    HostLog(format, static_cast<unsigned long>(error));
}

void KeepAwakeState::TurnOn() {
    // An empty settings function gives the defaults: keep awake, display left alone.
    const KeepAwakeSettings settings = settings_ ? settings_() : KeepAwakeSettings{};
    if (!settings.keep_awake) return;
    // created_ is set only on success, so a failed Create is tried again at the next first
    // session.
    if (!created_) {
        if (!power_.Create(kKeepAwakeReason)) {
            LogFailureOnce("[power] PowerCreateRequest failed (%lu) — PC may sleep mid-session\n",
                           power_.LastError());
            return;
        }
        created_ = true;
    }
    if (!power_.Set(PowerRequestKind::SystemRequired)) {
        LogFailureOnce("[power] PowerSetRequest(system) failed (%lu) — PC may sleep mid-session\n",
                       power_.LastError());
        // Returning before systemRequested_ is set leaves TurnOff nothing to clear.
        return;
    }
    systemRequested_ = true;
    if (!settings.keep_display_awake) {
        HostLog("[power] keep-awake ON (system required; display sleep/lock left alone)\n");
    } else if (!power_.Set(PowerRequestKind::DisplayRequired)) {
        HostLog("[power] keep-awake ON (system required); display request rejected (%lu — "
                "session 0?)\n",
                static_cast<unsigned long>(power_.LastError()));
    } else {
        displayRequested_ = true;
        HostLog("[power] keep-awake ON (system + display required)\n");
    }
}

// Clears what TurnOn set, even when keepAwake has been switched off since: a request left set
// would keep the PC awake for the rest of the process.
void KeepAwakeState::TurnOff() {
    // Nothing was set when the setting was off or the create or set failed.
    if (!systemRequested_) return;
    (void)power_.Clear(PowerRequestKind::SystemRequired);
    systemRequested_ = false;
    if (displayRequested_) {
        (void)power_.Clear(PowerRequestKind::DisplayRequired);
        displayRequested_ = false;
    }
    HostLog("[power] keep-awake OFF (no sessions)\n");
}

} // namespace quillspring
