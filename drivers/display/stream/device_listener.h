// The driver's loopback listener: the listening socket on 127.0.0.1 and an accept thread that hands
// every accepted socket, one at a time and in accept order, to the accept callback, which owns it
// from then on (the adapter turns it into a ClientConnection and a display slot).
//
// Any local process may connect: the host dials this port for each device session, and a device
// app may dial it directly through a reverse port forward of a cable debugging tool. The port
// cannot be shared, though: it is bound for exclusive use.
//
// A failed accept (a peer that reset before it was accepted, no buffers, no descriptors) is logged
// and accepting goes on, after a pause that grows while failures repeat; only Stop ends the loop.
// Stop may be called from any thread but the accept thread, which it joins; it is idempotent, and
// destruction stops the listener. A stopped listener is not started again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/hresult.h"
#include "common/stream_socket.h"

namespace quillspring {

inline constexpr uint16_t kDeviceListenerPort = 27184;
inline constexpr int kDeviceListenerBacklog = 8;

// The port the driver listens on: kDeviceListenerPort, unless a test or the test runner moved it
// with OverrideDeviceListenerPortForTesting (0 restores the product's port). The driver itself
// never moves it.
uint16_t DeviceListenerPort();
void OverrideDeviceListenerPortForTesting(uint16_t port);

// How long the accept loop pauses after its n-th failure in a row (n >= 1).
std::chrono::milliseconds AcceptRetryDelay(unsigned consecutiveFailures);

class DeviceListener {
public:
    using AcceptCallback = std::function<void(SocketHandle socket)>;
    using Opener = std::function<ListenResult(uint16_t port, int backlog)>;

    explicit DeviceListener(Opener opener = ListenOnLoopback);
    ~DeviceListener();
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // kHrOk when the accept thread runs; otherwise the failure (0x80070000 | code), logged, and
    // the listener is stopped.
    [[nodiscard]] HResult Start(AcceptCallback onAccept, uint16_t port, int backlog);
    void Stop();
    // The port bound (useful after Start with port 0); 0 when not listening.
    uint16_t Port() const;

private:
    void AcceptLoop();
    // Pauses before the next accept; returns early when Stop comes.
    void PauseAfterFailure(unsigned consecutiveFailures);

    Opener opener_;
    AcceptCallback onAccept_;
    std::unique_ptr<IListeningSocket> socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_; // Start and Stop, and the pause's wake-up
    std::condition_variable stopCv_;
    std::thread acceptThread_;
};

} // namespace quillspring
