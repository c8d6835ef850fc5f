// X25519 key agreement and Ed25519 signatures, with the call shapes of a small portable crypto
// library (byte arrays in, byte arrays out), implemented on libgcrypt in both builds.
//
// InitCryptoLibrary() runs libgcrypt's one-time set-up; call it from main before any thread
// starts. Every function below also calls it, so a test or tool that forgets still works.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillspring {

void InitCryptoLibrary();

// public_key = X25519(secret_key, 9).
void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]);

// The raw shared secret. A low-order peer key gives 32 zero bytes: callers must refuse that.
void crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                   const uint8_t their_public_key[32]);

// Derives the key pair of a 32-byte seed. secret_key is seed || public_key; the seed buffer is
// wiped, so pass a copy when the seed must live on.
void crypto_ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]);

void crypto_ed25519_sign(uint8_t signature[64], const uint8_t secret_key[64],
                         const uint8_t* message, size_t message_size);

// 0 when the signature is valid for this key and message, -1 otherwise.
int crypto_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32],
                         const uint8_t* message, size_t message_size);

// Overwrites a secret in a way the compiler may not drop.
void crypto_wipe(void* secret, size_t size);

} // namespace quillspring
