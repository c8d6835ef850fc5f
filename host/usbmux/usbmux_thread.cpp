#include "host/usbmux/usbmux_thread.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "host/log.h"

namespace quillspring {

namespace {

// Until a session runs over usbmux tunnels the tier says so and hangs up, rather than leave the
// device app waiting on a tunnel that carries nothing.
void CloseUnservedTunnel(std::unique_ptr<IUsbmuxTransport> tunnel, const UsbmuxDevice& device) {
    HostLog("[bridge] usbmux: no session to run over the tunnel to device %d (%s); closing it\n",
            device.deviceId, device.serialNumber.c_str());
    tunnel.reset();
}

}  // namespace

UsbmuxThread::UsbmuxThread(const std::atomic<bool>& quit, std::atomic<bool>& serviceUnreachable,
                           UsbmuxThreadConfig config)
    : quit_(quit), serviceUnreachable_(serviceUnreachable), config_(std::move(config)) {
    assert(config_.openTransport);
}

UsbmuxThread::~UsbmuxThread() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
}

void UsbmuxThread::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void UsbmuxThread::RequestStop() { stopRequested_.store(true); }

bool UsbmuxThread::KeepRunning() const { return !quit_.load() && !stopRequested_.load(); }

void UsbmuxThread::Sleep(uint32_t milliseconds) const {
    if (config_.sleep) {
        config_.sleep(milliseconds);
        return;
    }
    while (milliseconds > 0 && KeepRunning()) {
        const uint32_t slice = std::min(milliseconds, kUsbmuxStopSliceMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        milliseconds -= slice;
    }
}

void UsbmuxThread::Run() {
    UsbmuxServeCallbacks callbacks;
    callbacks.keepRunning = [this] { return KeepRunning(); };
    callbacks.serve = config_.serve ? config_.serve : CloseUnservedTunnel;
    callbacks.status = [](const std::string& text) {
        HostLog("[bridge] usbmux: %s\n", text.c_str());
    };
    callbacks.phase = [this](UsbmuxServePhase phase) {
        serviceUnreachable_.store(phase == UsbmuxServePhase::ServiceUnreachable);
    };
    UsbmuxServeSeams seams;
    seams.openTransport = config_.openTransport;
    seams.sleep = [this](uint32_t milliseconds) { Sleep(milliseconds); };
    RunUsbmuxServeLoop(callbacks, seams, config_.devicePort, config_.wantedSerial);
}

}  // namespace quillspring
