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
    return "";
}

bool UsbDriverSocketSlot::Publish(IByteChannel& driver, const std::function<bool()>& quitting) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitting && quitting()) return false;
    driver_ = &driver;
    return true;
}

void UsbDriverSocketSlot::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    driver_ = nullptr;
}

void UsbDriverSocketSlot::ShutDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (driver_) driver_->Shutdown();
}

bool UsbDriverSocketSlot::Serving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return driver_ != nullptr;
}

UsbProcessState& UsbState() {
    static UsbProcessState state;
    return state;
}

} // namespace quillspring
