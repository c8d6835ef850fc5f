/*
 * Runs the host side of one pairing exchange over a byte channel, in a fixed order: prologue, a
 * fresh ephemeral key, ClientKeyx, HostKeyx, ClientConfirm, then the store. Any failed step
 * returns a default PairingOutcome with ok false and nothing recorded. A new device reaches the
 * owner's prompt only after its confirmation and signature have been checked, and only while the
 * shared ApprovalGate has room; ApprovalTicket holds that place for the duration of the prompt.
 */
#include "host/pairing/pairing_handshake.h"

#include <algorithm>
#include <array>

#include "common/byte_io.h"
#include "common/curve25519.h"
#include "host/base/log.h"
#include "host/pairing/host_pairing.h"
#include "host/pairing/pairing_protocol.h"

namespace quillspring {
namespace {

// Holds one place in the gate for as long as the approval runs.
class ApprovalTicket {
public:
    // TryEnter runs in the initializer, so the ticket records whether it took a place, and the
    // destructor gives back only a place it holds.
    explicit ApprovalTicket(ApprovalGate& gate) : gate_(gate), entered_(gate.TryEnter()) {}
    ~ApprovalTicket() {
        if (entered_) gate_.Leave();
    }
    ApprovalTicket(const ApprovalTicket&) = delete;
    ApprovalTicket& operator=(const ApprovalTicket&) = delete;
    bool entered() const { return entered_; }

private:
    ApprovalGate& gate_;
    const bool entered_;
};

bool AskOwner(const PairingRequest& request, ApprovalGate& approvals, const PairingHooks& hooks) {
    // With no approval hook the device is refused before any place in the gate is taken.
    if (!hooks.approve_new_device) return false;
    ApprovalTicket ticket(approvals);
    if (!ticket.entered()) {
        hooks.log("pairing: refused " + request.fingerprint + " - " +
                  std::to_string(approvals.pending()) +
                  " approvals already pending; no prompt raised");
        return false;
    }
    // The approval call blocks this thread while the ticket still holds its place, so a waiting
    // prompt counts against capacity until it returns.
    return hooks.approve_new_device(request.code, request.fingerprint, request.label);
}

// Stores the approved device and logs the pin, and whether it outlasts this run.
void PinNewDevice(const PairingRequest& request, PairedDeviceStore& store,
                  const PairingHooks& hooks, int64_t now) {
    const std::string kind(PairingDeviceKindKey(request.kind));
    // A device that sent no label is stored under its fingerprint.
    const PinResult pin = store.Pin(request.client_identity,
                                    request.label.empty() ? request.fingerprint : request.label,
                                    now, request.device_id, kind);
    std::string line = "pairing: pinned " + request.fingerprint;
    if (!request.label.empty()) line += " (" + request.label + ")";
    // removed counts earlier pins the store replaced for the same device id.
    if (pin.removed > 0) {
        line += " - replaced " + std::to_string(pin.removed) + " older pin(s) of device " +
                request.device_id;
    }
    // The device works now, but the list on disk does not hold it: the next start forgets it.
    if (!pin.saved) {
        line += " - allowed for this run only: " + std::string(kPairedDevicesFileName) +
                " could not be saved";
    }
    hooks.log(line);
}

} // namespace

void LogPairingLine(const std::string& line) {
    HostLog("[pair] %s\n", line.c_str());
}

bool ApprovalGate::TryEnter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ >= capacity_) return false;
    ++pending_;
    return true;
}

void ApprovalGate::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --pending_;
}

size_t ApprovalGate::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

bool ReadExact(IByteChannel& channel, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const int got = channel.Read(out.data() + done, out.size() - done);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool ReadPairingFrame(IByteChannel& channel, uint8_t expected_type, std::vector<uint8_t>& value) {
    std::array<uint8_t, kPairingFrameHeaderSize> header;
    if (!ReadExact(channel, header)) return false;
    const uint16_t length = LoadU16Le(header.data() + 1);
    // The header's first byte is the type and the next two a little-endian length; both are
    // checked before any value byte is read, so a bad length never sizes the buffer.
    if (header[0] != expected_type || length == 0 || length > kMaxPairingFrameValue) return false;
    value.resize(length);
    return ReadExact(channel, value);
}

PairingOutcome ServePairingHandshake(IByteChannel& channel, std::span<const uint8_t, 32> seed,
                                     PairedDeviceStore& store, ApprovalGate& approvals,
                                     const PairingHooks& hooks, int64_t now) {
    std::array<uint8_t, 4> magic;
    // Four bytes must arrive and equal kPairingPrologue exactly.
    if (!ReadExact(channel, magic) || magic != kPairingPrologue) {
        hooks.log("pairing: no/short magic \xE2\x80\x94 dropping");
        return {};
    }
    // A predictable ephemeral key would let an onlooker compute the session's keys: without
    // fresh random bytes there is no exchange.
    std::array<uint8_t, 32> ephemeral;
    if (!hooks.fill_random(ephemeral)) {
        hooks.log("pairing: random source failed - dropping");
        return {};
    }
    HostPairing pairing(seed, ephemeral);
    // HostPairing has already been built from the key, so the stack copy is wiped at once.
    crypto_wipe(ephemeral.data(), ephemeral.size());

    std::vector<uint8_t> value;
    if (!ReadPairingFrame(channel, static_cast<uint8_t>(PairingMessage::ClientKeyx), value)) {
        hooks.log("pairing: bad ClientKeyx");
        return {};
    }
    PairingRequest request;
    if (!pairing.AcceptClientKeyx(value, request)) {
        hooks.log("pairing: ClientKeyx rejected (bad length / degenerate point)");
        return {};
    }
    const bool known = store.FindByKey(request.client_identity).has_value();
    hooks.log("pairing: " + std::string(known ? "known" : "new") + " device " +
              request.fingerprint + ", SAS " + request.code);

    // An unknown device asking without interaction gets a refusal notice and no prompt; a failed
    // write of that notice changes nothing, since the exchange ends either way.
    if (!known && !request.interactive) {
        const auto notice = BuildPairNotice(kPairNoticeRefused);
        (void)channel.Write(notice.data(), notice.size());
        hooks.log("pairing: refused " + request.fingerprint +
                  " - unknown device on a silent reconnect (needs re-pairing); no prompt raised");
        return {};
    }
    const auto host_keyx = pairing.BuildHostKeyx();
    // HostKeyx goes out only after the device is known or the request is interactive.
    if (!channel.Write(host_keyx.data(), host_keyx.size())) return {};

    if (!ReadPairingFrame(channel, static_cast<uint8_t>(PairingMessage::ClientConfirm), value)) {
        hooks.log("pairing: bad ClientConfirm");
        return {};
    }
    const std::optional<ClientConfirmCheck> check = pairing.CheckClientConfirm(value);
    // An empty result ends the exchange without a log line, unlike the declined and bad-signature
    // cases.
    if (!check) return {};
    if (!check->confirmed) {
        hooks.log("pairing: client declined");
        return {};
    }
    if (!check->signature_valid) {
        hooks.log("pairing: client sent a bad signature");
        return {};
    }

    const std::string kind(PairingDeviceKindKey(request.kind));
    // A known device is refreshed with the current label, time, id and kind; the result of Touch
    // is not checked, so the exchange succeeds either way.
    if (known) {
        (void)store.Touch(request.client_identity, request.label, now, request.device_id, kind);
    } else if (!AskOwner(request, approvals, hooks)) {
        hooks.log("pairing: not approved " + request.fingerprint);
        return {};
    } else {
        // A pin that could not be saved still counts as success; the device is then allowed for
        // this run only.
        PinNewDevice(request, store, hooks, now);
    }
    // known in the outcome tells the caller whether the store already held the device.
    return {true, pairing.root_key(), known};
}

} // namespace quillspring
