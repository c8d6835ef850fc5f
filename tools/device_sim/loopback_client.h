// The device simulator's TCP connection to a port on 127.0.0.1 (the host's Wi-Fi listener, or the
// display driver's listener directly). POSIX sockets: the simulator is a Linux program.
//
// One thread receives while others send; sends are serialised by the caller. Receive waits at
// most the time it is given, so that the reading thread can watch its stop flag. Shutdown may be
// called from any thread; the descriptor is closed only by destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace quillspring::device_sim {

class LoopbackClient {
public:
    // Connects to 127.0.0.1:port; null when nothing answers. A small receive buffer makes a
    // reader that stops reading back the sender up soon.
    static std::unique_ptr<LoopbackClient> Connect(uint16_t port,
                                                   bool small_receive_buffer = false);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    static constexpr long kTimedOut = -2;
    // Bytes read (> 0), 0 when the peer closed, kTimedOut when nothing came in time, -1 on an
    // error.
    long Receive(std::span<uint8_t> buffer, std::chrono::milliseconds wait);
    // True when every byte went out.
    [[nodiscard]] bool SendAll(std::span<const uint8_t> bytes);
    // Ends both directions; the peer sees the close, blocked calls return.
    void Shutdown();

private:
    explicit LoopbackClient(int fd) : fd_(fd) {}
    const int fd_;
};

} // namespace quillspring::device_sim
