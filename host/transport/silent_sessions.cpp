/*
 * Counts silent sessions under a mutex through movable places, each giving its count back once,
 * and limits a holder's device reads to what is left of kSilentSessionLimitMs since the channel
 * was built.
 */
#include "host/transport/silent_sessions.h"

#include "host/base/log.h"

namespace quillspring {

SilentSessionGate::Place& SilentSessionGate::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // The place already held goes back first, so reassigning a place never keeps a count.
        Release();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

void SilentSessionGate::Place::Release() {
    if (gate_ != nullptr) gate_->Leave();
    // With gate_ null, a second Release and the destructor after it do nothing.
    gate_ = nullptr;
}

SilentSessionGate::Place SilentSessionGate::TryEnter(int* holders) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reported before the check, so it never counts the place being handed out.
    if (holders) *holders = holders_;
    if (holders_ >= limit_) return Place();
    ++holders_;
    return Place(this);
}

int SilentSessionGate::Holders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holders_;
}

void SilentSessionGate::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --holders_;
}

SilentDeviceChannel::SilentDeviceChannel(IByteChannel& device, SilentSessionGate::Place place,
                                         const DeviceWaitSeams& seams, const char* log_prefix)
    : device_(device), place_(std::move(place)), seams_(seams), log_prefix_(log_prefix),
      start_ms_(seams.now_ms()) {}

SilentDeviceChannel::~SilentDeviceChannel() {
    // A place still held means no byte arrived, so any time-out the reads set is put back to 0.
    if (place_) seams_.set_receive_timeout(0);
}

int SilentDeviceChannel::Read(uint8_t* buffer, size_t capacity) {
    if (!place_) return device_.Read(buffer, capacity);
    // The limit runs from the start of the session, not of this read.
    const uint64_t spent = seams_.now_ms() - start_ms_;
    if (spent < kSilentSessionLimitMs) {
        seams_.set_receive_timeout(static_cast<uint32_t>(kSilentSessionLimitMs - spent));
        const int got = device_.Read(buffer, capacity);
        if (got > 0) {
            seams_.set_receive_timeout(0);
            place_.Release();
            return got;
        }
        // End of stream and failures other than a time-out pass through unchanged.
        if (got == 0 || seams_.last_read_failure() != ReadFailure::TimedOut) return got;
    }
    // Reached on a time-out or when the limit is already spent; the place is kept, so every later
    // read fails and logs again.
    HostLog("%s device sent nothing while it held a display for %lu ms \xE2\x80\x94 ending the "
            "session\n",
            log_prefix_, static_cast<unsigned long>(kSilentSessionLimitMs));
    return -1;
}

} // namespace quillspring
