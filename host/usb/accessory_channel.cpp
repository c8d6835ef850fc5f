/*
 * Implements the relay's device channel over the accessory's bulk pipes. Read and Shutdown share
 * mutex_, the shut_ flag, a count of readers inside ReadPipe and the left_ condition. Shutdown
 * keeps aborting the IN pipe until that count reaches zero, or until it gives up after
 * kAbortTries. Write only checks the shut flag before writing.
 */
#include "host/usb/accessory_channel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <span>

#include "host/base/log.h"
#include "host/usb/usb_wait.h"

namespace quillspring {
namespace {

// The pause between successive aborts while Shutdown waits for readers to leave.
constexpr auto kAbortRetry = std::chrono::milliseconds(20);
constexpr int kAbortTries = 250; // 5 s

} // namespace

int AccessoryPipeChannel::Read(uint8_t* buffer, size_t capacity) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The reader is counted before ReadPipe starts, so Shutdown keeps aborting even while this
        // read has not begun yet.
        if (shut_) return -1;
        ++readers_;
    }
    // Capped at INT_MAX so that a full read still fits the int result; a larger capacity reads at
    // most INT_MAX bytes.
    const std::span<uint8_t> into(buffer, std::min<size_t>(capacity, INT_MAX));
    uint32_t got = 0;
    uint32_t err = 0;
    // A zero-length packet carries nothing; read on.
    do {
        err = usb_.ReadPipe(pipes_.in, into, got);
    } while (err == 0 && got == 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --readers_;
    }
    // Wakes Shutdown's wait_for so it sees readers_ reach zero without sitting out the whole 20
    // ms.
    left_.notify_all();
    return err == 0 ? static_cast<int>(got) : -1;
}

bool AccessoryPipeChannel::Write(const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_) return false;
    }
    size_t written = 0;
    return WritePipeFully(usb_, pipes_.out, {data, length}, written) == 0;
}

void AccessoryPipeChannel::Shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shut_ = true;
    for (int tries = 0; readers_ > 0; ++tries) {
        if (tries == kAbortTries) {
            HostLog("[bridge] the device IN pipe's reader did not stop after AbortPipe\n");
            return;
        }
        // The lock is released around AbortPipe so the aborted reader can take it to decrement
        // readers_.
        lock.unlock();
        usb_.AbortPipe(pipes_.in);
        lock.lock();
        left_.wait_for(lock, kAbortRetry, [this] { return readers_ == 0; });
    }
}

} // namespace quillspring
