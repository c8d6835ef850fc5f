// Admission of an accepted LAN connection, before any stream byte is relayed: pairing when the
// device opens with the prologue, the QR pre-shared key otherwise (unless pairing is required),
// or a drop. Portable: the socket under the channel is reached through AdmissionSeams, which the
// Windows glue fills.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host/pairing/host_identity.h"
#include "host/pairing/pairing_handshake.h"
#include "host/transport/byte_channel.h"
#include "host/transport/key_derivation.h"

namespace quillspring {

// What the first bytes of a connection look like, peeked without consuming them.
enum class PrologueProbe {
    Magic = 0,      // the four prologue bytes are waiting
    OtherBytes = 1, // the first bytes are something else
    Closed = 2,     // the peer closed, or a socket error other than a time-out
    Silent = 3,     // nothing arrived within the peek's time-out
};

// One peek at up to 4 bytes: the count (> 0), 0 for a close, < 0 for an error; timed_out tells a
// receive time-out from other errors.
struct PeekResult {
    int count = 0;
    bool timed_out = false;
};
using PeekFunction = std::function<PeekResult(std::span<uint8_t, 4> out)>;

inline constexpr int kMaxProloguePeeks = 40;

// Up to 40 peeks, one after another with no pause: a partial prologue that stays partial counts
// as other bytes. A silent connection costs one time-out, not forty.
PrologueProbe ClassifyPrologue(const PeekFunction& peek);

struct AdmissionResult {
    bool admitted = false; // false: drop the connection
    WifiSessionKeys keys;
    bool encrypted = false;
    std::string label; // "paired/known", "paired/new" or "qr-psk"
};

struct AdmissionRequest {
    const HostIdentity* identity = nullptr;  // null while the identity is not loaded
    bool enc_required = false;               // pairRequired
    std::span<const uint8_t> pre_shared_key; // the QR key; empty when the random source failed
    int64_t now = 0;                         // seconds since 1970 UTC
};

struct AdmissionSeams {
    std::function<PrologueProbe()> peek_prologue;
    // Called with true before the pairing exchange (set the 120 s receive time-out, publish the
    // current pairing socket) and with false after it.
    std::function<void(bool running)> pairing_exchange;
};

AdmissionResult AdmitConnection(IByteChannel& channel, const AdmissionRequest& request,
                                const AdmissionSeams& seams, ApprovalGate& approvals,
                                const PairingHooks& hooks);

} // namespace quillspring
