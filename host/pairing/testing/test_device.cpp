/*
 * Plays the device side of pairing with fixed keys. Opening sends the prologue and ClientKeyx.
 * AcceptHostKeyx checks the host's reply and fills in the transcript, root key, code and host
 * fingerprint. Confirm(true) then signs that stored transcript, so it needs a successful
 * AcceptHostKeyx first.
 */
#include "host/pairing/testing/test_device.h"

#include "host/transport/domain_labels.h"

namespace quillspring::testing {
namespace {

// The signed message is the context bytes followed by the 128 transcript bytes, the same layout
// for host and client signatures.
std::vector<uint8_t> Prefixed(std::string_view context, const PairingTranscript& transcript) {
    std::vector<uint8_t> message(context.begin(), context.end());
    message.insert(message.end(), transcript.begin(), transcript.end());
    return message;
}

} // namespace

Key32 FilledKey(uint8_t first) {
    Key32 k;
    // The uint8_t cast wraps, so FilledKey(0xF0) runs 0xF0..0xFF, then 0x00..0x0F.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// Initializers run in field declaration order, which puts each seed before the public key derived
// from it.
TestDevice::TestDevice(uint8_t identity_first, uint8_t ephemeral_first)
    : identity_seed_(FilledKey(identity_first)),
      identity_public_(Ed25519PublicKeyFromSeed(identity_seed_)),
      ephemeral_secret_(FilledKey(ephemeral_first)),
      ephemeral_public_(X25519PublicKey(ephemeral_secret_)) {}

std::vector<uint8_t> TestDevice::ClientKeyxValue(std::span<const uint8_t> label) const {
    std::vector<uint8_t> value(ephemeral_public_.begin(), ephemeral_public_.end());
    value.insert(value.end(), identity_public_.begin(), identity_public_.end());
    value.insert(value.end(), label.begin(), label.end());
    return value;
}

std::vector<uint8_t> TestDevice::Opening(std::span<const uint8_t> label) const {
    std::vector<uint8_t> out(kPairingPrologue.begin(), kPairingPrologue.end());
    const auto frame = BuildPairingMessage(PairingMessage::ClientKeyx, ClientKeyxValue(label));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

bool TestDevice::AcceptHostKeyx(std::span<const uint8_t> value) {
    if (value.size() != kHostKeyxSize) return false;
    const auto host_ephemeral = value.first<32>();
    const auto host_identity = value.subspan<32, 32>();
    // The transcript has to be built before verification, because the host signs context |
    // transcript. It stays stored even when verification then fails.
    transcript_ =
        BuildPairingTranscript(ephemeral_public_, identity_public_, host_ephemeral, host_identity);
    if (!Ed25519Verify(host_identity, Prefixed(domain_labels::kHostSignatureContext, transcript_),
                       value.subspan<64, 64>())) {
        return false;
    }
    Key32 shared;
    if (!X25519SharedSecret(ephemeral_secret_, host_ephemeral, shared)) return false;
    root_key_ = DerivePairingRootKey(shared, transcript_);
    code_ = ComputePairingSas(transcript_);
    host_fingerprint_ = KeyFingerprint(host_identity);
    return true;
}

std::vector<uint8_t> TestDevice::Confirm(bool accept) const {
    if (!accept) {
        // A decline is a zero confirm byte and 64 zero bytes, keeping the 65-byte size the host
        // reads.
        std::vector<uint8_t> value(kClientConfirmSize, 0);
        value[0] = 0;
        return BuildPairingMessage(PairingMessage::ClientConfirm, value);
    }
    return ConfirmOver(transcript_);
}

// Signs whatever transcript is given, so a test can send a signature over a transcript the host
// never saw.
std::vector<uint8_t> TestDevice::ConfirmOver(const PairingTranscript& transcript) const {
    const Signature64 sig = Ed25519SignWithSeed(
        identity_seed_, Prefixed(domain_labels::kClientSignatureContext, transcript));
    std::vector<uint8_t> value = {1};
    value.insert(value.end(), sig.begin(), sig.end());
    return BuildPairingMessage(PairingMessage::ClientConfirm, value);
}

} // namespace quillspring::testing
