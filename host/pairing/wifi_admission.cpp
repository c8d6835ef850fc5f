/*
 * Decides how an accepted Wi-Fi connection gets its session keys. Pairing is offered only with a
 * loaded identity. In that case seams.peek_prologue, which ClassifyPrologue can back, decides, and
 * the device is paired when the prologue is waiting. Otherwise the QR pre-shared key is used,
 * unless pairing is required; then the connection is dropped with a log line naming what the probe
 * saw. Every refusal is a default AdmissionResult with admitted false.
 */
#include "host/pairing/wifi_admission.h"

#include "host/base/log.h"
#include "host/pairing/pairing_protocol.h"

namespace quillspring {
namespace {

// Logs the reason and returns the default result, so each refusal is a single return.
AdmissionResult Drop(const char* line) {
    HostLog("%s\n", line);
    return {};
}

constexpr char kRefusedEncRequired[] =
    "[bridge] wifi: unpaired client refused (encRequired - --pair-required)";

// Step 4: the QR key. Without one the connection would run in the clear, and an empty key only
// ever means the random source failed, so the host refuses rather than fall back.
AdmissionResult AdmitWithPreSharedKey(std::span<const uint8_t> pre_shared_key) {
    if (pre_shared_key.empty()) {
        return Drop("[bridge] wifi: no pre-shared key (random source failed) - refusing a "
                    "clear-text session; dropping device");
    }
    AdmissionResult result;
    result.keys = DeriveWifiKeysFromPsk(pre_shared_key);
    if (!result.keys.Encrypted())
        return Drop("[bridge] wifi: key derivation failed; dropping device");
    result.admitted = true;
    result.encrypted = true;
    result.label = "qr-psk";
    return result;
}

AdmissionResult AdmitByPairing(IByteChannel& channel, const AdmissionRequest& request,
                               const AdmissionSeams& seams, ApprovalGate& approvals,
                               const PairingHooks& hooks) {
    // The seam is switched off as soon as the handshake returns, before the outcome is checked, so
    // a failed pairing still restores the socket settings.
    seams.pairing_exchange(true);
    const PairingOutcome outcome =
        ServePairingHandshake(channel, request.identity->seed(), request.identity->store(),
                              approvals, hooks, request.now);
    seams.pairing_exchange(false);
    if (!outcome.ok) return Drop("[bridge] wifi: pairing prologue failed - dropping device");
    AdmissionResult result;
    result.keys = DeriveWifiKeysFromPairing(outcome.root_key);
    // A root key that yields no keys is dropped without a log line of its own.
    if (!result.keys.Encrypted()) return {};
    result.admitted = true;
    result.encrypted = true;
    result.label = outcome.known ? "paired/known" : "paired/new";
    return result;
}

} // namespace

PrologueProbe ClassifyPrologue(const PeekFunction& peek) {
    for (int attempt = 0; attempt < kMaxProloguePeeks; ++attempt) {
        std::array<uint8_t, 4> bytes{};
        const PeekResult r = peek(bytes);
        if (r.count == 0) return PrologueProbe::Closed;
        // A time-out means the peer is connected but silent; any other error counts as closed.
        if (r.count < 0) return r.timed_out ? PrologueProbe::Silent : PrologueProbe::Closed;
        if (bytes[0] != kPairingPrologue[0]) return PrologueProbe::OtherBytes;
        // Fewer than four bytes starting with 'Q' fall through to another peek. Peeks consume
        // nothing, so each one sees the stream from its start.
        if (r.count >= 4) {
            return bytes == kPairingPrologue ? PrologueProbe::Magic : PrologueProbe::OtherBytes;
        }
    }
    return PrologueProbe::OtherBytes;
}

AdmissionResult AdmitConnection(IByteChannel& channel, const AdmissionRequest& request,
                                const AdmissionSeams& seams, ApprovalGate& approvals,
                                const PairingHooks& hooks) {
    // Without a loaded identity pairing cannot be served, so the prologue is not probed at all.
    if (!request.identity) {
        if (request.enc_required) return Drop(kRefusedEncRequired);
        return AdmitWithPreSharedKey(request.pre_shared_key);
    }
    const PrologueProbe probe = seams.peek_prologue();
    if (probe == PrologueProbe::Magic) {
        return AdmitByPairing(channel, request, seams, approvals, hooks);
    }
    if (request.enc_required) {
        switch (probe) {
        case PrologueProbe::Closed:
            return Drop("[bridge] wifi: probe connection closed without sending - reachability "
                        "check, nothing served");
        case PrologueProbe::Silent:
            return Drop("[bridge] wifi: unpaired client refused - connected but sent no pairing "
                        "handshake (--pair-required)");
        // OtherBytes lands here: the peer sent something other than the prologue.
        default:
            return Drop(kRefusedEncRequired);
        }
    }
    // With pairing optional, every probe result other than Magic, Closed and Silent included, goes
    // on to the pre-shared key.
    return AdmitWithPreSharedKey(request.pre_shared_key);
}

} // namespace quillspring
