/*
 * Runs the cable tier's retry loop, in which each pass lists the devices, picks an eligible one,
 * opens a fresh connection, asks the service for a tunnel to the device app's port and hands a
 * connected tunnel to `serve`. ServeOnePass returns a back-off of 2000 ms when the service is
 * away, 1000 ms after other failures and 0 after a session, and the loop passes any nonzero wait
 * to the sleep seam. One PhaseReporter lives across all passes and turns each outcome into status
 * text and a phase callback, suppressing repeats. The opening Watching text goes straight to
 * `status` and never to the phase callback.
 */
#include "host/usbmux/usbmux_serve_loop.h"

#include <utility>
#include <vector>

namespace quillspring {
namespace {

// With no device the text is just "device"; device 7 with serial F2LX1234 gives "device 7
// (F2LX1234)".
std::string DeviceText(const UsbmuxDevice* device) {
    if (!device) return "device";
    return "device " + std::to_string(device->deviceId) + " (" + device->serialNumber + ")";
}

// Reports a phase when it differs from the last one reported; TunnelUp and DialFailed always.
class PhaseReporter {
public:
    PhaseReporter(const UsbmuxServeCallbacks& callbacks, uint16_t port)
        : callbacks_(callbacks), port_(port) {}

    // `last_` is updated even for phases that are always reported, so the sequence NoDevice,
    // NoDevice, AppNotListening, AppNotListening produces two reports.
    void Report(UsbmuxServePhase phase, const UsbmuxDevice* device = nullptr,
                int result = kUsbmuxOk) {
        const bool always =
            phase == UsbmuxServePhase::TunnelUp || phase == UsbmuxServePhase::DialFailed;
        // Status text and the phase callback are gated together, so a phase listener and the log
        // always see the same sequence of phases.
        if (phase != last_ || always) {
            if (callbacks_.status) {
                callbacks_.status(DescribeServePhase(phase, device, port_, result));
            }
            if (callbacks_.phase) callbacks_.phase(phase);
        }
        last_ = phase;
    }

    // After a session: whatever comes next is news, even the phase reported before the tunnel.
    void Forget() { last_ = UsbmuxServePhase::Watching; }

private:
    // Held by reference, so the reporter must not outlive the callbacks; RunUsbmuxServeLoop keeps
    // both in one scope.
    const UsbmuxServeCallbacks& callbacks_;
    const uint16_t port_;
    UsbmuxServePhase last_ = UsbmuxServePhase::Watching;
};

} // namespace

// `port` is the device app's port; the ServiceUnreachable text names the service's fixed port
// instead.
std::string DescribeServePhase(UsbmuxServePhase phase, const UsbmuxDevice* device, uint16_t port,
                               int result) {
    const std::string portText = std::to_string(port);
    switch (phase) {
    case UsbmuxServePhase::Watching:
        return "watching Apple Mobile Device Service for a USB device (dialing port " + portText +
               ")";
    case UsbmuxServePhase::ServiceUnreachable:
        return "Apple Mobile Device Service not reachable on 127.0.0.1:" +
               std::to_string(kUsbmuxServicePort) +
               " - install the free Apple Devices app (or iTunes) to enable the iOS cable tier; "
               "WiFi is unaffected";
    case UsbmuxServePhase::NoDevice:
        return "no USB device attached - waiting";
    case UsbmuxServePhase::AppNotListening:
        return DeviceText(device) + " attached, but nothing is listening on :" + portText +
               " - tap \"Connect over USB\" in the app";
    case UsbmuxServePhase::TunnelUp:
        return "tunnel up -> " + DeviceText(device) + " :" + portText;
    case UsbmuxServePhase::DialFailed:
        return std::string("usbmux dial failed: ") + UsbmuxResultName(result);
    }
    // Reached only for a value outside the enum's cases, which yields empty text.
    return {};
}

namespace {

// One pass of the loop: list, pick, connect, serve. Returns how long to wait before the next pass
// (0: go on at once).
uint32_t ServeOnePass(const UsbmuxServeCallbacks& callbacks, const UsbmuxServeSeams& seams,
                      PhaseReporter& reporter, uint16_t devicePort, std::string_view wantedSerial,
                      const std::function<bool()>& running) {
    std::vector<UsbmuxDevice> devices;
    // Listing goes through the factory on a connection of its own; the Connect below needs
    // another, because a successful Connect turns its connection into the tunnel.
    const int listed = ListUsbmuxDevices(seams.openTransport, devices);
    // An absent service gets the longer back-off, and any other listing failure counts as a dial
    // failure with the shorter one.
    if (listed == kUsbmuxServiceAbsent) {
        reporter.Report(UsbmuxServePhase::ServiceUnreachable, nullptr, listed);
        return kUsbmuxServiceRetryMs;
    }
    if (listed != kUsbmuxOk) {
        reporter.Report(UsbmuxServePhase::DialFailed, nullptr, listed);
        return kUsbmuxDeviceRetryMs;
    }
    // A negative index means no listed device qualifies, for example when there are only Network
    // entries or no device has the wanted serial.
    const int index = FindEligibleUsbmuxDevice(devices, wantedSerial);
    if (index < 0) {
        reporter.Report(UsbmuxServePhase::NoDevice);
        return kUsbmuxDeviceRetryMs;
    }
    const UsbmuxDevice& device = devices[static_cast<size_t>(index)];
    std::unique_ptr<IUsbmuxTransport> transport = seams.openTransport();
    if (!transport) {
        // The service went away between listing and connecting. This is reported like an absent
        // service, with its longer back-off, and is de-duplicated against it.
        reporter.Report(UsbmuxServePhase::ServiceUnreachable, &device, kUsbmuxServiceAbsent);
        return kUsbmuxServiceRetryMs;
    }
    const int connected = UsbmuxConnect(*transport, device.deviceId, devicePort);
    // Result 3 gets its own phase so that repeated polls while the app is not yet listening log
    // only once, whereas every other failure is logged each time as DialFailed.
    if (connected == kUsbmuxPortUnavailable) {
        reporter.Report(UsbmuxServePhase::AppNotListening, &device, connected);
        return kUsbmuxDeviceRetryMs;
    }
    if (connected != kUsbmuxOk) {
        reporter.Report(UsbmuxServePhase::DialFailed, &device, connected);
        return kUsbmuxDeviceRetryMs;
    }
    // Stopping may have begun while the service connected us; nobody would end a session started
    // now, so the tunnel is closed instead.
    if (!running()) return 0;
    // `connected` is always kUsbmuxOk here, so it has no effect on the TunnelUp text.
    reporter.Report(UsbmuxServePhase::TunnelUp, &device, connected);
    // `serve` takes ownership and blocks for the whole session. With no `serve`, `transport` is
    // destroyed when this function returns, which closes the tunnel.
    if (callbacks.serve) callbacks.serve(std::move(transport), device);
    // Clears the remembered phase so that whatever follows the session is reported, even if it is
    // the same phase as before the tunnel came up.
    reporter.Forget();
    // Going on at once lets the next pass notice a detach or a new device without delay.
    return 0;
}

} // namespace

// Every wait goes through `seams.sleep`; the loop itself never blocks except inside the seams and
// `serve`.
void RunUsbmuxServeLoop(const UsbmuxServeCallbacks& callbacks, const UsbmuxServeSeams& seams,
                        uint16_t devicePort, std::string_view wantedSerial) {
    // An empty `keepRunning` means the loop runs until `serve` or a seam never returns.
    const std::function<bool()> running = [&] {
        return !callbacks.keepRunning || callbacks.keepRunning();
    };
    PhaseReporter reporter(callbacks, devicePort);
    if (callbacks.status) {
        callbacks.status(
            DescribeServePhase(UsbmuxServePhase::Watching, nullptr, devicePort, kUsbmuxOk));
    }
    while (running()) {
        const uint32_t wait =
            ServeOnePass(callbacks, seams, reporter, devicePort, wantedSerial, running);
        // A zero wait, returned after a session or a tunnel closed while stopping, starts the next
        // pass immediately.
        if (wait > 0) seams.sleep(wait);
    }
}

} // namespace quillspring
