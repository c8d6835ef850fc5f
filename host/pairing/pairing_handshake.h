// The host side of one pairing exchange on an accepted connection: reads the prologue and
// ClientKeyx, tells a known device from a new one, answers, checks the device's confirmation, asks
// the owner about a new device and records the result in the paired-device store.
//
// Runs on the connection's own thread; several connections may pair at once, each with its own
// exchange. The approval callback blocks only that thread. Every read waits as long as the
// channel's receive time-out allows (the caller sets 120 s on the socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/pairing/host_identity.h"
#include "host/pairing/paired_device_store.h"
#include "host/transport/byte_channel.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {

// (six-digit code, fingerprint, display label) -> true when the owner allowed the device.
using ApproveNewDeviceFunction = std::function<bool(
    const std::string& code, const std::string& fingerprint, const std::string& label)>;

// Prints "[pair] <line>\n" on the host log.
void LogPairingLine(const std::string& line);

struct PairingHooks {
    // Absent: every new device is refused. The tray fills it with the allow-device prompt.
    ApproveNewDeviceFunction approve_new_device;
    std::function<void(const std::string&)> log = LogPairingLine;
    FillRandomFunction fill_random = FillRandom;
};

// Bounds the connections that wait for the owner's answer at one time: the one whose prompt is
// shown and a short queue behind it. A LAN peer with fresh identities could otherwise hold a
// thread per connection for as long as each prompt stays up. Shared by every connection.
class ApprovalGate {
public:
    static constexpr size_t kDefaultCapacity = 3; // one prompt on screen, two waiting

    explicit ApprovalGate(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    ApprovalGate(const ApprovalGate&) = delete;
    ApprovalGate& operator=(const ApprovalGate&) = delete;

    // False when capacity approvals are already running.
    [[nodiscard]] bool TryEnter();
    void Leave();
    size_t pending() const;

private:
    mutable std::mutex mutex_;
    const size_t capacity_;
    size_t pending_ = 0;
};

struct PairingOutcome {
    bool ok = false;
    std::vector<uint8_t> root_key; // 32 bytes when ok
    bool known = false;            // the device was already in the store
};

// Repeats Read until out is full; false at the first Read that returns 0 or less.
[[nodiscard]] bool ReadExact(IByteChannel& channel, std::span<uint8_t> out);

// Reads one frame; false when its type is not expected_type or its length is 0 or above 128, in
// which case no value byte has been read.
[[nodiscard]] bool ReadPairingFrame(IByteChannel& channel, uint8_t expected_type,
                                    std::vector<uint8_t>& value);

// now: seconds since 1970 UTC, taken just before the exchange.
PairingOutcome ServePairingHandshake(IByteChannel& channel, std::span<const uint8_t, 32> seed,
                                     PairedDeviceStore& store, ApprovalGate& approvals,
                                     const PairingHooks& hooks, int64_t now);

} // namespace quillspring
