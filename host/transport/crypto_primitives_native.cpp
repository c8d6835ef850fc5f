// libgcrypt stand-in of the CNG primitives, for the native build.
#include <gcrypt.h>

#include <cstring>

#include "common/curve25519.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {
namespace {

// Owns a libgcrypt cipher handle and closes it when it leaves scope, so OpenGcm and the seal and
// open functions can return early on any failed step without closing it by hand.
struct CipherOwner {
    gcry_cipher_hd_t h = nullptr;
    ~CipherOwner() { gcry_cipher_close(h); }
};

// The same ownership for the HMAC handle, covering every early exit of the chained calls in
// HmacSha256.
struct MacOwner {
    gcry_mac_hd_t h = nullptr;
    ~MacOwner() { gcry_mac_close(h); }
};

// Refuses any key that is not exactly 32 bytes before opening anything, then opens AES-256 in GCM
// mode, sets the key and the 12-byte nonce, and stops at the first nonzero error code; a handle
// already opened is left in cipher for its owner to close.
bool OpenGcm(std::span<const uint8_t> key, std::span<const uint8_t, kAesGcmNonceSize> nonce,
             CipherOwner& cipher) {
    InitCryptoLibrary();
    if (key.size() != kAesGcmKeySize) return false;
    return gcry_cipher_open(&cipher.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           gcry_cipher_setkey(cipher.h, key.data(), key.size()) == 0 &&
           gcry_cipher_setiv(cipher.h, nonce.data(), nonce.size()) == 0;
}

} // namespace

bool FillRandom(std::span<uint8_t> out) {
    InitCryptoLibrary();
    // libgcrypt ends the process rather than hand out weak bytes, so there is no failure to report.
    if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
    return true;
}

bool Sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Size> out) {
    InitCryptoLibrary();
    // gcry_md_hash_buffer returns nothing to check, so this always reports success, even for an
    // empty message.
    gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
    return true;
}

bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::span<uint8_t, kSha256Size> out) {
    InitCryptoLibrary();
    // HMAC pads its key with zeros to the block size, so the empty key and a single zero byte are
    // the same key; libgcrypt refuses a key of length 0.
    static const uint8_t kZeroKey[1] = {0};
    if (key.empty()) key = kZeroKey;
    MacOwner mac;
    // len goes in as the 32-byte capacity and comes back as the length actually written; the final
    // comparison rejects a short MAC.
    size_t len = out.size();
    return gcry_mac_open(&mac.h, GCRY_MAC_HMAC_SHA256, 0, nullptr) == 0 &&
           gcry_mac_setkey(mac.h, key.data(), key.size()) == 0 &&
           gcry_mac_write(mac.h, data.data(), data.size()) == 0 &&
           gcry_mac_read(mac.h, out.data(), &len) == 0 && len == out.size();
}

bool AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t, kAesGcmNonceSize> nonce,
                std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
    // The size check comes before any cipher work: a 5-byte plaintext needs an out of exactly 21
    // bytes, and anything else fails.
    if (out.size() != plaintext.size() + kAesGcmTagSize) return false;
    CipherOwner cipher;
    if (!OpenGcm(key, nonce, cipher)) return false;
    const size_t n = plaintext.size();
    // Marks the following encrypt as the last chunk, so the tag read at the end covers the whole
    // message.
    if (gcry_cipher_final(cipher.h) != 0) return false;
    // An empty plaintext skips the encrypt call, but gettag below still produces the 16-byte tag,
    // so an empty record is just its tag at out[0..15].
    if (n != 0 && gcry_cipher_encrypt(cipher.h, out.data(), n, plaintext.data(), n) != 0) {
        return false;
    }
    return gcry_cipher_gettag(cipher.h, out.data() + n, kAesGcmTagSize) == 0;
}

bool AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t, kAesGcmNonceSize> nonce,
                std::span<const uint8_t> input, std::span<uint8_t> out) {
    // Testing the input length first keeps input.size() - 16 from wrapping below zero on a 15-byte
    // input.
    if (input.size() < kAesGcmTagSize || out.size() != input.size() - kAesGcmTagSize) {
        return false;
    }
    CipherOwner cipher;
    if (!OpenGcm(key, nonce, cipher)) return false;
    const size_t n = out.size();
    // The decrypt writes the plaintext into out before the tag is checked, and the tag is taken
    // from the 16 bytes right after the n ciphertext bytes; the && chain stops at the first
    // failing step.
    bool ok = gcry_cipher_final(cipher.h) == 0 &&
              (n == 0 || gcry_cipher_decrypt(cipher.h, out.data(), n, input.data(), n) == 0) &&
              gcry_cipher_checktag(cipher.h, input.data() + n, kAesGcmTagSize) == 0;
    // Wipes any plaintext already written when a step failed, so a caller that ignores the result
    // still sees no bytes from an unauthenticated record; nothing is written when n is 0.
    if (!ok && n != 0) std::memset(out.data(), 0, n);
    return ok;
}

} // namespace quillspring
