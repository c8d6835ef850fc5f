/*
 * Runs the host's half of one pairing exchange. The constructor derives both public keys from the
 * given secrets. AcceptClientKeyx then agrees a shared secret, derives the root key and stores the
 * transcript. BuildHostKeyx and CheckClientConfirm answer only after that, because both read the
 * stored transcript and accepted_. A refused ClientKeyx leaves the object unchanged.
 */
#include "host/pairing/host_pairing.h"

#include <algorithm>

#include "common/curve25519.h"

namespace quillspring {

HostPairing::HostPairing(std::span<const uint8_t, 32> identity_seed,
                         std::span<const uint8_t, 32> ephemeral_secret) {
    std::copy(identity_seed.begin(), identity_seed.end(), identity_seed_.begin());
    std::copy(ephemeral_secret.begin(), ephemeral_secret.end(), ephemeral_secret_.begin());
    identity_public_ = Ed25519PublicKeyFromSeed(identity_seed_);
    ephemeral_public_ = X25519PublicKey(ephemeral_secret_);
}

HostPairing::~HostPairing() {
    crypto_wipe(identity_seed_.data(), identity_seed_.size());
    crypto_wipe(ephemeral_secret_.data(), ephemeral_secret_.size());
    crypto_wipe(root_key_.data(), root_key_.size());
}

bool HostPairing::AcceptClientKeyx(std::span<const uint8_t> value, PairingRequest& request) {
    // accepted_ is tested first, so a second ClientKeyx is refused before any key work. The
    // minimum size also guarantees that both 32-byte keys read below are present.
    if (accepted_ || value.size() < kMinClientKeyxSize || value.size() > kMaxClientKeyxSize) {
        return false;
    }
    const auto client_ephemeral = value.first<32>();
    const auto client_identity = value.subspan<32, 32>();
    const PairingTranscript transcript = BuildPairingTranscript(
        client_ephemeral, client_identity, ephemeral_public_, identity_public_);

    Key32 shared;
    // A failed agreement, such as with a low-order client key, gives an empty root. The size check
    // below catches that case and any derivation that does not return 32 bytes.
    const bool agreed = X25519SharedSecret(ephemeral_secret_, client_ephemeral, shared);
    std::vector<uint8_t> root =
        agreed ? DerivePairingRootKey(shared, transcript) : std::vector<uint8_t>();
    // The raw shared secret is wiped on every path, before either refusal.
    crypto_wipe(shared.data(), shared.size());
    if (root.size() != 32) return false;

    PairingRequest r;
    std::copy(client_identity.begin(), client_identity.end(), r.client_identity.begin());
    r.fingerprint = KeyFingerprint(client_identity);
    r.code = ComputePairingSas(transcript);
    if (r.fingerprint.empty() || r.code.empty()) {
        crypto_wipe(root.data(), root.size());
        return false;
    }
    // Everything after the two keys is the label, from 0 bytes for a 64-byte value upward.
    const auto label = value.subspan(64);
    r.label = DecodeLabel(label);
    r.interactive = IsInteractiveLabel(label);
    const LabelMetadata meta = DecodeLabelMetadata(label);
    if (meta.has_id) r.device_id = DeviceIdHex(meta.id);
    r.kind = meta.kind;

    // Members change only after every check has passed, so a refusal leaves accepted_ false and
    // root_key_ empty.
    transcript_ = transcript;
    root_key_ = std::move(root);
    client_identity_ = r.client_identity;
    accepted_ = true;
    request = std::move(r);
    return true;
}

std::vector<uint8_t> HostPairing::BuildHostKeyx() const {
    if (!accepted_) return {};
    const Signature64 signature = SignHostProof(identity_seed_, transcript_);
    // The value is the ephemeral public key, then the identity public key, then a signature made
    // with the identity seed over the transcript. BuildPairingMessage wraps it into a frame.
    std::vector<uint8_t> value(ephemeral_public_.begin(), ephemeral_public_.end());
    value.insert(value.end(), identity_public_.begin(), identity_public_.end());
    value.insert(value.end(), signature.begin(), signature.end());
    return BuildPairingMessage(PairingMessage::HostKeyx, value);
}

std::optional<ClientConfirmCheck>
HostPairing::CheckClientConfirm(std::span<const uint8_t> value) const {
    if (!accepted_ || value.size() != kClientConfirmSize) return std::nullopt;
    ClientConfirmCheck check;
    check.confirmed = value[0] == 1;
    // The signature is checked only when byte 0 is 1. Any other first byte, such as 2, reports
    // both flags false, even with a valid signature.
    check.signature_valid =
        check.confirmed && VerifyClientProof(client_identity_, transcript_, value.subspan<1, 64>());
    return check;
}

} // namespace quillspring
