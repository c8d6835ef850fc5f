// The one writer of host-to-device bytes of a Wi-Fi or usbmux session.
//
// Called from several threads of one session (the relay pump, the first-record wait, the
// driver-down hold, the session's end) and from the tray (Bye on disconnect and quit). Its mutex
// is held across sealing and writing, so records leave in counter order and the bytes of two
// callers never interleave. No other lock is taken while it is held.
//
// The write blocks while the device does not read: the session's socket needs a send time-out so
// that a stalled device cannot hold this mutex, and with it the tray, for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "host/transport/byte_channel.h"
#include "host/transport/record_layer.h"

namespace quillspring {

class SealedDeviceSender {
public:
    // channel is not owned and must outlive the sender. With encrypted off the bytes go out as
    // they are and h2c_key is not used.
    SealedDeviceSender(IByteChannel& channel, std::vector<uint8_t> h2c_key, bool encrypted);

    SealedDeviceSender(const SealedDeviceSender&) = delete;
    SealedDeviceSender& operator=(const SealedDeviceSender&) = delete;

    // Writes data as one record (or unchanged in the clear) with one Write. False when sealing or
    // the write failed; a failed seal writes nothing.
    [[nodiscard]] bool Send(std::span<const uint8_t> data);

    bool encrypted() const { return encrypted_; }

private:
    IByteChannel& channel_;
    const bool encrypted_;
    std::mutex mutex_;
    RecordSealer sealer_;          // guarded by mutex_
    std::vector<uint8_t> scratch_; // guarded by mutex_; reused so that sealing stops allocating
};

} // namespace quillspring
