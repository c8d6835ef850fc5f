/*
 * Opens a listening socket through the injected opener and runs one thread that accepts
 * connections and passes each to the callback, pausing longer as failures repeat. Stop sets the
 * atomic stop_, aborts the socket so a blocked Accept returns, wakes any pause through stopCv_,
 * joins the thread and then destroys the socket.
 */
#include "drivers/display/stream/device_listener.h"

#include <algorithm>
#include <system_error>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

std::atomic<uint16_t> g_portOverride{0};

// BindListen, and any value outside the enum, falls through to the bind/listen line.
const char* FailureLine(ListenStep step) {
    switch (step) {
    case ListenStep::Startup:
        return "[quillspring] DeviceListener: WSAStartup failed\n";
    case ListenStep::Socket:
        return "[quillspring] DeviceListener: socket() failed\n";
    case ListenStep::BindListen:
        break;
    }
    return "[quillspring] DeviceListener: bind/listen failed\n";
}

} // namespace

uint16_t DeviceListenerPort() {
    const uint16_t port = g_portOverride;
    return port != 0 ? port : kDeviceListenerPort;
}

void OverrideDeviceListenerPortForTesting(uint16_t port) {
    g_portOverride = port;
}

std::chrono::milliseconds AcceptRetryDelay(unsigned consecutiveFailures) {
    // The first failure is usually a lone peer that gave up; accept again at once. Failures that
    // repeat (out of descriptors or buffers) must not spin.
    if (consecutiveFailures <= 1) return std::chrono::milliseconds(0);
    // The delay is 50 ms doubled once for each failure past the second, capped at five doublings:
    // failure 2 gives 50, 3 gives 100 and 6 gives 800, while 7 computes 1600 and is capped to
    // 1000.
    const unsigned doublings = std::min(consecutiveFailures - 2, 5u);
    return std::min(std::chrono::milliseconds(50 << doublings), std::chrono::milliseconds(1000));
}

DeviceListener::DeviceListener(Opener opener) : opener_(std::move(opener)) {}

DeviceListener::~DeviceListener() {
    Stop();
}

HResult DeviceListener::Start(AcceptCallback onAccept, uint16_t port, int backlog) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ || stop_) return kHrFail; // started before, or stopped for good
    onAccept_ = std::move(onAccept);
    ListenResult listening = opener_(port, backlog);
    if (!listening.socket) {
        DriverLog("%s", FailureLine(listening.failedStep));
        // A failed open stops the listener for good, so later Starts return kHrFail.
        stop_ = true;
        return HResultFromErrorCode(listening.error);
    }
    socket_ = std::move(listening.socket);
    // If the thread cannot be created, the listener is stopped and the socket dropped.
    try {
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error& e) {
        stop_ = true;
        socket_.reset();
        return HResultFromErrorCode(static_cast<uint32_t>(e.code().value()));
    }
    DriverLog("[quillspring] DeviceListener: listening on loopback (one display per connection; "
              "adb reverse / AOA expected)\n");
    return kHrOk;
}

void DeviceListener::Stop() {
    std::thread accepting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        if (socket_) socket_->Abort();
        // The thread is joined outside the lock, because the accept loop's pause takes mutex_ and
        // joining while holding it could deadlock.
        accepting = std::move(acceptThread_);
    }
    stopCv_.notify_all();
    if (accepting.joinable()) accepting.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // The socket is reset only after the join, because the accept thread uses socket_ until it
    // exits.
    socket_.reset();
}

uint16_t DeviceListener::Port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ && !stop_ ? socket_->Port() : 0;
}

void DeviceListener::AcceptLoop() {
    unsigned failures = 0;
    uint32_t lastLoggedError = 0;
    while (!stop_) {
        const AcceptResult accepted = socket_->Accept();
        // After Stop, whatever Accept returned goes to CloseAccepted rather than to the callback.
        if (stop_) {
            socket_->CloseAccepted(accepted.socket);
            break;
        }
        if (accepted.socket == kInvalidSocketHandle) {
            // Logs the first failure of a run and each change of error code, not every repeat.
            if (failures == 0 || accepted.error != lastLoggedError) {
                DriverLog("[quillspring] DeviceListener: accept failed err=%lu; accepting again\n",
                          static_cast<unsigned long>(accepted.error));
                lastLoggedError = accepted.error;
            }
            PauseAfterFailure(++failures);
            continue;
        }
        failures = 0;
        if (onAccept_) {
            onAccept_(accepted.socket);
        } else {
            socket_->CloseAccepted(accepted.socket);
        }
    }
}

void DeviceListener::PauseAfterFailure(unsigned consecutiveFailures) {
    const auto delay = AcceptRetryDelay(consecutiveFailures);
    if (delay.count() == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    stopCv_.wait_for(lock, delay, [this] { return stop_.load(); });
}

} // namespace quillspring
