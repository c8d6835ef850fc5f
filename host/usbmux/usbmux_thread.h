// The iOS cable tier's thread: runs the serve loop with port 27184 and the wanted serial, logs its
// phases as "[bridge] usbmux: ..." lines and keeps the service-unreachable flag that new sessions
// of every tier announce. Started and joined by start-up when the `usbmux` setting is on or a
// serial is wanted.
//
// Stopping: the thread ends when the process quit flag is set or RequestStop is called, seen at
// the top of the loop or while it waits between attempts (waits are cut into short slices, so the
// thread notices within kUsbmuxStopSliceMs). A running session is the session's to end; the
// destructor joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/usbmux/usbmux_serve_loop.h"
#include "host/usbmux/usbmux_status.h"

namespace quillspring {

struct UsbmuxThreadConfig {
    std::string wantedSerial;
    uint16_t devicePort = kUsbmuxDeviceAppPort;
    UsbmuxTransportFactory openTransport;
    // Empty: the tunnel is logged and closed.
    UsbmuxTunnelServer serve;
    // How the thread waits between attempts; empty: real time, in slices that watch for stopping.
    std::function<void(uint32_t milliseconds)> sleep;
};

inline constexpr uint32_t kUsbmuxStopSliceMs = 50;

class UsbmuxThread {
public:
    // `quit` and `serviceUnreachable` must outlive this object (normally the process-wide ones).
    UsbmuxThread(const std::atomic<bool>& quit, std::atomic<bool>& serviceUnreachable,
                 UsbmuxThreadConfig config);
    ~UsbmuxThread();
    UsbmuxThread(const UsbmuxThread&) = delete;
    UsbmuxThread& operator=(const UsbmuxThread&) = delete;

    void Start();
    // Signals only.
    void RequestStop();

private:
    bool KeepRunning() const;
    void Sleep(uint32_t milliseconds) const;
    void Run();

    const std::atomic<bool>& quit_;
    std::atomic<bool>& serviceUnreachable_;
    const UsbmuxThreadConfig config_;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;  // last: joined before the members it uses go
};

}  // namespace quillspring
