// The iOS cable tier's loop: list the devices, pick the eligible one, ask the service for a tunnel
// to the device app's port and hand the tunnel to `serve`, over and over until told to stop.
// Waits between attempts go through the given sleep (2000 ms while the service is away, 1000 ms
// otherwise). Phases are reported when they change; TunnelUp and DialFailed every time.
//
// Runs on the calling thread (the tier's). It serves one device at a time: `serve` returns when
// the tunnel's session is over. Stopping: `keepRunning` is read at the top of every pass and once
// more when a tunnel has come up, so a tunnel that comes up after stopping began is closed
// unserved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/usbmux/usbmux_client.h"

namespace quillspring {

enum class UsbmuxServePhase {
    Watching = 0,
    ServiceUnreachable = 1,
    NoDevice = 2,
    AppNotListening = 3,
    TunnelUp = 4,
    DialFailed = 5,
};

// Runs one tunnel's session and returns when it is over. It owns the tunnel: destroying it closes
// the connection.
using UsbmuxTunnelServer =
    std::function<void(std::unique_ptr<IUsbmuxTransport> tunnel, const UsbmuxDevice& device)>;

struct UsbmuxServeCallbacks {
    std::function<bool()> keepRunning;
    UsbmuxTunnelServer serve;
    std::function<void(const std::string& text)> status;
    std::function<void(UsbmuxServePhase phase)> phase;
};

// What the loop needs from outside: connections to the service and a way to wait.
struct UsbmuxServeSeams {
    UsbmuxTransportFactory openTransport;
    std::function<void(uint32_t milliseconds)> sleep;
};

inline constexpr uint32_t kUsbmuxServiceRetryMs = 2000;
inline constexpr uint32_t kUsbmuxDeviceRetryMs = 1000;

// The status text of a phase; `device` may be null, `result` is read by DialFailed only.
std::string DescribeServePhase(UsbmuxServePhase phase, const UsbmuxDevice* device, uint16_t port,
                               int result);

void RunUsbmuxServeLoop(const UsbmuxServeCallbacks& callbacks, const UsbmuxServeSeams& seams,
                        uint16_t devicePort, std::string_view wantedSerial);

} // namespace quillspring
