#include "host/usbmux/usbmux_thread.h"

#include <cassert>
#include <memory>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Until a session runs over usbmux tunnels the tier says so and hangs up, rather than leave the
// device app waiting on a tunnel that carries nothing.
void CloseUnservedTunnel(std::unique_ptr<IUsbmuxTransport> tunnel, const UsbmuxDevice& device) {
    HostLog("[bridge] usbmux: no session to run over the tunnel to device %d (%s); closing it\n",
            device.deviceId, device.serialNumber.c_str());
    tunnel.reset();
}

} // namespace

void UsbmuxThread(const UsbmuxThreadConfig& config) {
    assert(config.openTransport && config.quitRequested && config.waitForQuit &&
           config.serviceUnreachable);
    UsbmuxServeCallbacks callbacks;
    callbacks.keepRunning = [&] { return !config.quitRequested(); };
    callbacks.serve = config.serve ? config.serve : CloseUnservedTunnel;
    callbacks.status = [](const std::string& text) {
        HostLog("[bridge] usbmux: %s\n", text.c_str());
    };
    callbacks.phase = [&](UsbmuxServePhase phase) {
        config.serviceUnreachable->store(phase == UsbmuxServePhase::ServiceUnreachable);
    };
    const UsbmuxServeSeams seams{config.openTransport, config.waitForQuit};
    RunUsbmuxServeLoop(callbacks, seams, config.devicePort, config.wantedSerial);
}

} // namespace quillspring
