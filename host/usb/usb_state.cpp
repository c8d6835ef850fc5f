/*
 * Implements the cable tier's shared state: report text for each bridge state, the driver slot
 * whose every method takes its one mutex, and the tray tick's handling of a Bye request. The slot
 * numbers each publication from a counter that Clear never resets. The timeout reads the request
 * once and leaves the shut-down decision to the slot.
 */
#include "host/usb/usb_state.h"

namespace quillspring {

const char* UsbBridgeStateReportText(UsbBridgeState state) {
    switch (state) {
    case UsbBridgeState::Searching:
        return "searching (no USB device)";
    case UsbBridgeState::Connecting:
        return "connecting";
    case UsbBridgeState::Streaming:
        return "streaming";
    case UsbBridgeState::Reconnecting:
        return "reconnecting";
    case UsbBridgeState::WaitingForDriver:
        return "waiting for the display driver";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

bool UsbDriverSocketSlot::Publish(IByteChannel& driver, const std::function<bool()>& quitting) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitting && quitting()) return false;
    driver_ = &driver;
    // The pre-increment makes the first number 1, keeping 0 for "none" or "whichever".
    session_ = ++last_session_;
    return true;
}

void UsbDriverSocketSlot::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    driver_ = nullptr;
    session_ = 0;
}

void UsbDriverSocketSlot::ShutDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (driver_) driver_->Shutdown();
}

bool UsbDriverSocketSlot::ShutDownIfServing(uint64_t session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A session of 0 matches whichever connection is published.
    if (!driver_ || (session != 0 && session != session_)) return false;
    driver_->Shutdown();
    return true;
}

bool UsbDriverSocketSlot::Serving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return driver_ != nullptr;
}

uint64_t UsbDriverSocketSlot::Session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

UsbByeTimeout ApplyUsbByeTimeout(UsbProcessState& usb, uint64_t now_ms) {
    const UsbByeRequest::View bye = usb.bye.Read();
    if (!bye.raised) return UsbByeTimeout::None;
    // Example: raised at 1000, a tick at 1499 still waits, while one at 1500 acts.
    if (now_ms - bye.tick <= 499) return UsbByeTimeout::Waiting;
    if (usb.driver_slot.ShutDownIfServing(bye.session)) return UsbByeTimeout::ShutDown;
    // Reached once the named session is no longer published. ClearFor leaves alone a request
    // raised since for another session.
    usb.bye.ClearFor(bye.session);
    return UsbByeTimeout::Dropped;
}

UsbProcessState& UsbState() {
    static UsbProcessState state;
    return state;
}

} // namespace quillspring
