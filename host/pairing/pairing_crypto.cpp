/*
 * Wraps the curve25519 routines so callers pass fixed-size spans and get fixed-size arrays back.
 * The Ed25519 functions are given only the 32-byte seed: each call rebuilds the 64-byte secret key
 * through Ed25519KeyPair, and the destructor wipes that secret when the pair goes out of scope.
 */
#include "host/pairing/pairing_crypto.h"

#include <algorithm>

#include "common/curve25519.h"

namespace quillspring {
namespace {

// The key pair of a seed; the library consumes the seed it is given, so it gets a copy.
struct Ed25519KeyPair {
    // Expanded secret key filled from the seed; the library's sign call takes this rather than the
    // seed.
    uint8_t secret[64];
    Key32 public_key;

    explicit Ed25519KeyPair(std::span<const uint8_t, 32> seed) {
        uint8_t copy[32];
        // A local copy is handed to the library, so the caller's seed span is left as it was.
        std::copy(seed.begin(), seed.end(), copy);
        crypto_ed25519_key_pair(secret, public_key.data(), copy);
    }
    ~Ed25519KeyPair() { crypto_wipe(secret, sizeof secret); }
};

} // namespace

Key32 X25519PublicKey(std::span<const uint8_t, 32> secret) {
    Key32 public_key;
    crypto_x25519_public_key(public_key.data(), secret.data());
    return public_key;
}

bool X25519SharedSecret(std::span<const uint8_t, 32> own_secret,
                        std::span<const uint8_t, 32> peer_public, std::span<uint8_t, 32> out) {
    crypto_x25519(out.data(), own_secret.data(), peer_public.data());
    // The OR of all 32 output bytes is zero only when every byte is zero; out is written in both
    // cases.
    uint8_t any = 0;
    for (uint8_t b : out) any |= b;
    return any != 0;
}

Key32 Ed25519PublicKeyFromSeed(std::span<const uint8_t, 32> seed) {
    return Ed25519KeyPair(seed).public_key;
}

Signature64 Ed25519SignWithSeed(std::span<const uint8_t, 32> seed,
                                std::span<const uint8_t> message) {
    Ed25519KeyPair pair(seed);
    Signature64 signature;
    crypto_ed25519_sign(signature.data(), pair.secret, message.data(), message.size());
    return signature;
}

bool Ed25519Verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t, 64> signature) {
    // The library's check returns 0 for a valid signature, so any other value means false.
    return crypto_ed25519_check(signature.data(), public_key.data(), message.data(),
                                message.size()) == 0;
}

} // namespace quillspring
