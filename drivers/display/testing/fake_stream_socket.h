// An in-memory stream socket for tests of the connection: the test plays the device on the other
// end of a FakeWire, writing the device's bytes, reading what the driver wrote, and holding the
// driver's sends to play a device that stops reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/stream_framing.h"
#include "common/stream_socket.h"

namespace quillspring {

struct FakeWire {
    struct Message {
        uint8_t type = 0;
        std::vector<uint8_t> payload;
    };

    static constexpr std::chrono::milliseconds kWait{5000};

    // The device's side.
    void DeviceSends(std::span<const uint8_t> bytes);
    void DeviceCloses();
    std::vector<Message> DriverMessages() const;
    // Wait until the driver has written at least count whole messages (of the type).
    bool WaitForDriverMessages(size_t count);
    bool WaitForDriverMessages(StreamMessageType type, size_t count);
    size_t DeviceBytesRead() const;
    // Holds every driver send until released (or the socket is aborted).
    void HoldSends(bool hold);
    void FailSends();
    size_t HeldSends() const;

    // Waits (under the wire's lock) until the condition holds; false after kWait.
    bool WaitUntil(const std::function<bool()>& condition);
    // Wakes waiters after a change the wire does not see (a callback count, say).
    void Notify();

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> toDriver;
    size_t readOffset = 0;
    bool deviceClosed = false;
    std::vector<uint8_t> fromDriver;
    bool holdSends = false;
    bool failSends = false;
    size_t heldSends = 0;
    bool aborted = false;
    bool closed = false;
};

class FakeStreamSocket final : public IStreamSocket {
public:
    explicit FakeStreamSocket(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}
    ~FakeStreamSocket() override { Close(); }

    long Send(std::span<const uint8_t> bytes) override;
    long Receive(std::span<uint8_t> buffer) override;
    // A held send or a receive with nothing to read fails after its time-out.
    void SetReceiveTimeout(uint32_t milliseconds) override { receiveTimeout_ = milliseconds; }
    void SetSendTimeout(uint32_t milliseconds) override { sendTimeout_ = milliseconds; }
    void Abort() override;
    void Close() override;

private:
    // Waits under the wire's lock until ready holds; false when the time-out (0: none) ran out.
    bool Wait(std::unique_lock<std::mutex>& lock, uint32_t timeout,
              const std::function<bool()>& ready);

    std::shared_ptr<FakeWire> wire_;
    std::atomic<uint32_t> receiveTimeout_{0};
    std::atomic<uint32_t> sendTimeout_{0};
};

} // namespace quillspring
