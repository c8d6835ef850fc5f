// X25519 and Ed25519 in the shapes the pairing needs: fixed-size keys in, fixed-size results out.
// All keys are 32 bytes, signatures 64. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quillspring {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

Key32 X25519PublicKey(std::span<const uint8_t, 32> secret);

// The raw shared secret; false when it is all zeros (the peer sent a point of low order, which
// would make the secret known to anyone).
[[nodiscard]] bool X25519SharedSecret(std::span<const uint8_t, 32> own_secret,
                                      std::span<const uint8_t, 32> peer_public,
                                      std::span<uint8_t, 32> out);

Key32 Ed25519PublicKeyFromSeed(std::span<const uint8_t, 32> seed);
Signature64 Ed25519SignWithSeed(std::span<const uint8_t, 32> seed,
                                std::span<const uint8_t> message);
[[nodiscard]] bool Ed25519Verify(std::span<const uint8_t, 32> public_key,
                                 std::span<const uint8_t> message,
                                 std::span<const uint8_t, 64> signature);

} // namespace quillspring
