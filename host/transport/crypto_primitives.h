// The cryptographic primitives of the Wi-Fi tier: random bytes, SHA-256, HMAC-SHA256 and
// AES-256-GCM. The Windows build uses CNG; the native build has a libgcrypt stand-in with the
// same results, so the same known-answer tests run on both.
//
// Every function reports a failure only through its result and logs nothing; callers log and drop
// the device. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillspring {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// Fills out with bytes from the system's strong random source.
[[nodiscard]] bool FillRandom(std::span<uint8_t> out);

[[nodiscard]] bool Sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Size> out);

[[nodiscard]] bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                              std::span<uint8_t, kSha256Size> out);

// Seals plaintext with a 32-byte key and no associated data. out must hold exactly
// plaintext.size() + 16 bytes and receives the ciphertext followed by the tag.
[[nodiscard]] bool AesGcmSeal(std::span<const uint8_t> key,
                              std::span<const uint8_t, kAesGcmNonceSize> nonce,
                              std::span<const uint8_t> plaintext, std::span<uint8_t> out);

// Opens ciphertext || tag. out must hold exactly input.size() - 16 bytes; it receives the
// plaintext, or zeros when the tag does not match (then the result is false). An input shorter
// than the tag fails at once.
[[nodiscard]] bool AesGcmOpen(std::span<const uint8_t> key,
                              std::span<const uint8_t, kAesGcmNonceSize> nonce,
                              std::span<const uint8_t> input, std::span<uint8_t> out);

} // namespace quillspring
