/*
 * Builds what both ends of pairing must compute identically. This includes the type-length-value
 * frames, the 128-byte transcript of the four public keys, and the root key derived from the
 * shared secret and that transcript. It also covers the six-digit code both users compare, key
 * fingerprints, and the signatures over the transcript. Each hash or signature input is prefixed
 * with its own domain label, so one purpose's output cannot be reused for another.
 */
#include "host/pairing/pairing_protocol.h"

#include <cassert>
#include <cstdio>

#include "common/byte_io.h"
#include "common/text_kit.h"
#include "host/pairing/base64.h"
#include "host/transport/crypto_primitives.h"
#include "host/transport/domain_labels.h"
#include "host/transport/key_derivation.h"

namespace quillspring {
namespace {

// A fingerprint is the Base64url of the first 8 bytes of the key's SHA-256.
constexpr size_t kFingerprintHashBytes = 8;
// Six decimal digits.
constexpr uint64_t kSasModulus = 1000000;

std::vector<uint8_t> Prefixed(std::span<const uint8_t> prefix, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> message(prefix.begin(), prefix.end());
    message.insert(message.end(), bytes.begin(), bytes.end());
    return message;
}

} // namespace

// Frame layout: type byte, value length as a little-endian 16-bit number, value. The assert checks
// the length only in builds without NDEBUG.
std::vector<uint8_t> BuildPairingMessage(PairingMessage type, std::span<const uint8_t> value) {
    assert(!value.empty() && value.size() <= kMaxPairingFrameValue);
    std::vector<uint8_t> frame;
    ByteWriter w(frame);
    w.WriteU8(static_cast<uint8_t>(type));
    w.WriteU16Le(static_cast<uint16_t>(value.size()));
    w.WriteBytes(value);
    return frame;
}

// A one-byte value, so the frame is 4 bytes long.
std::vector<uint8_t> BuildPairNotice(uint8_t code) {
    const uint8_t value[1] = {code};
    return BuildPairingMessage(PairingMessage::PairNotice, value);
}

PairingTranscript BuildPairingTranscript(std::span<const uint8_t, 32> client_ephemeral,
                                         std::span<const uint8_t, 32> client_identity,
                                         std::span<const uint8_t, 32> host_ephemeral,
                                         std::span<const uint8_t, 32> host_identity) {
    PairingTranscript t;
    auto out = t.begin();
    // Copies the four 32-byte keys in this fixed order; any other order on either side gives a
    // different transcript, code, key and signature.
    for (auto part : {client_ephemeral, client_identity, host_ephemeral, host_identity}) {
        out = std::copy(part.begin(), part.end(), out);
    }
    return t;
}

std::vector<uint8_t> DerivePairingRootKey(std::span<const uint8_t, 32> shared_secret,
                                          const PairingTranscript& transcript) {
    // HKDF-SHA256 with the root salt label and the transcript, so the key depends on all four
    // public keys as well as the shared secret.
    return HkdfSha256(shared_secret, domain_labels::Bytes(domain_labels::kRootSalt), transcript,
                      32);
}

bool Sha256WithPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> bytes,
                      std::span<uint8_t, 32> out) {
    return Sha256(Prefixed(prefix, bytes), out);
}

std::string ComputePairingSas(const PairingTranscript& transcript) {
    std::array<uint8_t, 32> digest;
    if (!Sha256WithPrefix(domain_labels::Bytes(domain_labels::kCodePrefix), transcript, digest)) {
        return {};
    }
    char text[8];
    // The first 8 digest bytes, read big-endian, modulo 1,000,000, zero-padded: a remainder of 42
    // shows as "000042". Six digits plus the terminator fit in 8 chars.
    std::snprintf(text, sizeof text, "%06llu",
                  static_cast<unsigned long long>(LoadU64Be(digest.data()) % kSasModulus));
    return text;
}

std::string KeyFingerprint(std::span<const uint8_t, 32> public_key) {
    std::array<uint8_t, 32> digest;
    if (!Sha256(public_key, digest)) return {};
    return Base64UrlEncode(std::span(digest).first(kFingerprintHashBytes));
}

std::string DeviceIdHex(std::span<const uint8_t, 8> id) {
    return ToLowerHex(id);
}

Signature64 SignHostProof(std::span<const uint8_t, 32> host_seed,
                          const PairingTranscript& transcript) {
    // The host and client contexts differ, so a host signature cannot pass as a client proof over
    // the same transcript.
    return Ed25519SignWithSeed(
        host_seed,
        Prefixed(domain_labels::Bytes(domain_labels::kHostSignatureContext), transcript));
}

bool VerifyClientProof(std::span<const uint8_t, 32> client_public_key,
                       const PairingTranscript& transcript,
                       std::span<const uint8_t, 64> signature) {
    return Ed25519Verify(
        client_public_key,
        Prefixed(domain_labels::Bytes(domain_labels::kClientSignatureContext), transcript),
        signature);
}

} // namespace quillspring
