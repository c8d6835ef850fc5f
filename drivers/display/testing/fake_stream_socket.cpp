/*
 * The test's device end of an in-memory stream (FakeWire) and the driver's end (FakeStreamSocket),
 * sharing one mutex and one condition variable. Device bytes go into toDriver and Receive consumes
 * them from readOffset; Send appends to fromDriver, which the test parses into messages. Every
 * change notifies changed so that each waiter on either side checks its condition again.
 */
#include "drivers/display/testing/fake_stream_socket.h"

#include <algorithm>

namespace quillspring {
namespace {

// Parses whole frames from the start with no size cap and stops at the first incomplete one, so a
// half-written trailing message is not counted; it reparses the whole stream on every call.
std::vector<FakeWire::Message> ParseMessages(std::span<const uint8_t> bytes) {
    std::vector<FakeWire::Message> messages;
    for (;;) {
        const FrameView view = ReadFrame(bytes, 0xFFFFFFFF);
        if (view.status != FrameStatus::Complete) break;
        messages.push_back({view.type, {view.payload.begin(), view.payload.end()}});
        bytes = bytes.subspan(view.used);
    }
    return messages;
}

} // namespace

void FakeWire::DeviceSends(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    toDriver.insert(toDriver.end(), bytes.begin(), bytes.end());
    changed.notify_all();
}

void FakeWire::DeviceCloses() {
    std::lock_guard<std::mutex> lock(mutex);
    deviceClosed = true;
    changed.notify_all();
}

std::vector<FakeWire::Message> FakeWire::DriverMessages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ParseMessages(fromDriver);
}

bool FakeWire::WaitForDriverMessages(size_t count) {
    // The condition runs under the wire's lock and reparses fromDriver on each wake.
    return WaitUntil([&] { return ParseMessages(fromDriver).size() >= count; });
}

bool FakeWire::WaitForDriverMessages(StreamMessageType type, size_t count) {
    return WaitUntil([&] {
        const auto messages = ParseMessages(fromDriver);
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](auto& m) {
                   return m.type == static_cast<uint8_t>(type);
               })) >= count;
    });
}

size_t FakeWire::DeviceBytesRead() const {
    std::lock_guard<std::mutex> lock(mutex);
    return readOffset;
}

void FakeWire::HoldSends(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    holdSends = hold;
    changed.notify_all();
}

void FakeWire::FailSends() {
    std::lock_guard<std::mutex> lock(mutex);
    failSends = true;
    changed.notify_all();
}

size_t FakeWire::HeldSends() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heldSends;
}

bool FakeWire::WaitUntil(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, condition);
}

void FakeWire::Notify() {
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
}

long FakeStreamSocket::Send(std::span<const uint8_t> bytes) {
    std::unique_lock<std::mutex> lock(wire_->mutex);
    bool released = true;
    // Counts the held send and notifies, so a test waiting on HeldSends sees it, then waits for
    // release or abort up to sendTimeout_; a send lands whole or not at all.
    if (wire_->holdSends && !wire_->aborted) {
        ++wire_->heldSends;
        wire_->changed.notify_all();
        released = Wait(lock, sendTimeout_, [&] { return !wire_->holdSends || wire_->aborted; });
        --wire_->heldSends;
    }
    // A time-out, abort or failSends returns -1 even after a release.
    if (!released || wire_->aborted || wire_->failSends) return -1;
    wire_->fromDriver.insert(wire_->fromDriver.end(), bytes.begin(), bytes.end());
    wire_->changed.notify_all();
    return static_cast<long>(bytes.size());
}

long FakeStreamSocket::Receive(std::span<uint8_t> buffer) {
    std::unique_lock<std::mutex> lock(wire_->mutex);
    // Wakes on data, device close or abort; -1 on abort or time-out, 0 once the device closed and
    // every byte was read, else up to buffer.size() bytes.
    const bool ready = Wait(lock, receiveTimeout_, [&] {
        return wire_->aborted || wire_->deviceClosed || wire_->readOffset < wire_->toDriver.size();
    });
    if (!ready || wire_->aborted) return -1;
    const size_t available = wire_->toDriver.size() - wire_->readOffset;
    if (available == 0) return 0;
    const size_t n = std::min(available, buffer.size());
    std::copy_n(wire_->toDriver.begin() + static_cast<std::ptrdiff_t>(wire_->readOffset), n,
                buffer.begin());
    wire_->readOffset += n;
    // Notifies so that a waiter on DeviceBytesRead sees progress.
    wire_->changed.notify_all();
    return static_cast<long>(n);
}

bool FakeStreamSocket::Wait(std::unique_lock<std::mutex>& lock, uint32_t timeout,
                            const std::function<bool()>& ready) {
    // A time-out of 0 waits with no limit and so always returns true.
    if (timeout == 0) {
        wire_->changed.wait(lock, ready);
        return true;
    }
    return wire_->changed.wait_for(lock, std::chrono::milliseconds(timeout), ready);
}

void FakeStreamSocket::Abort() {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->aborted = true;
    wire_->changed.notify_all();
}

// Close also aborts, failing any pending or later Send and Receive; the destructor calls it.
void FakeStreamSocket::Close() {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->aborted = true;
    wire_->closed = true;
    wire_->changed.notify_all();
}

} // namespace quillspring
