// CNG implementation. Every hash and every seal or open opens its provider and builds its key
// object anew and destroys both before it returns: nothing is cached between records.
//
// BCryptEncrypt and BCryptDecrypt given no output buffer only report the size they would write:
// they neither make nor check the tag. An empty record therefore still gets an output pointer
// (to a byte that is never written); without one, a forged empty record opened under Wine.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstring>
#include <memory>

#include "host/transport/crypto_primitives.h"

namespace quillspring {
namespace {

bool Ok(NTSTATUS status) {
    return status >= 0;
}

struct ProviderCloser {
    void operator()(void* alg) const { BCryptCloseAlgorithmProvider(alg, 0); }
};
struct KeyDestroyer {
    void operator()(void* key) const { BCryptDestroyKey(key); }
};
struct HashDestroyer {
    void operator()(void* hash) const { BCryptDestroyHash(hash); }
};
using UniqueProvider = std::unique_ptr<void, ProviderCloser>;
using UniqueKey = std::unique_ptr<void, KeyDestroyer>;
using UniqueHash = std::unique_ptr<void, HashDestroyer>;

UniqueProvider OpenProvider(const wchar_t* algorithm, ULONG flags) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!Ok(BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, flags))) return nullptr;
    return UniqueProvider(alg);
}

// CNG takes non-const pointers for input it only reads.
PUCHAR In(const uint8_t* p) {
    return const_cast<PUCHAR>(p);
}

bool FitsUlong(size_t n) {
    return n <= ULONG_MAX;
}

bool HashWithOptionalKey(bool hmac, std::span<const uint8_t> key, std::span<const uint8_t> data,
                         std::span<uint8_t, kSha256Size> out) {
    if (!FitsUlong(key.size()) || !FitsUlong(data.size())) return false;
    UniqueProvider alg =
        OpenProvider(BCRYPT_SHA256_ALGORITHM, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!alg) return false;
    BCRYPT_HASH_HANDLE raw = nullptr;
    if (!Ok(BCryptCreateHash(alg.get(), &raw, nullptr, 0, hmac ? In(key.data()) : nullptr,
                             hmac ? static_cast<ULONG>(key.size()) : 0, 0))) {
        return false;
    }
    UniqueHash hash(raw);
    if (!data.empty() &&
        !Ok(BCryptHashData(hash.get(), In(data.data()), static_cast<ULONG>(data.size()), 0))) {
        return false;
    }
    return Ok(BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0));
}

// The AES provider in GCM chaining mode, and a key object of exactly 32 bytes on it. The key
// object must be destroyed before its provider is closed.
struct GcmKey {
    UniqueProvider alg;
    UniqueKey key;
};

bool MakeGcmKey(std::span<const uint8_t> key_bytes, GcmKey& out) {
    if (key_bytes.size() != kAesGcmKeySize) return false;
    out.alg = OpenProvider(BCRYPT_AES_ALGORITHM, 0);
    if (!out.alg) return false;
    if (!Ok(BCryptSetProperty(out.alg.get(), BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
        return false;
    }
    BCRYPT_KEY_HANDLE raw = nullptr;
    if (!Ok(BCryptGenerateSymmetricKey(out.alg.get(), &raw, nullptr, 0, In(key_bytes.data()),
                                       static_cast<ULONG>(key_bytes.size()), 0))) {
        return false;
    }
    out.key.reset(raw);
    return true;
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO AuthInfo(std::span<const uint8_t, kAesGcmNonceSize> nonce,
                                               uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = In(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(kAesGcmTagSize);
    return info;
}

} // namespace

bool FillRandom(std::span<uint8_t> out) {
    if (!FitsUlong(out.size())) return false;
    if (out.empty()) return true;
    return Ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                              BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool Sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Size> out) {
    return HashWithOptionalKey(false, {}, data, out);
}

bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::span<uint8_t, kSha256Size> out) {
    return HashWithOptionalKey(true, key, data, out);
}

bool AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t, kAesGcmNonceSize> nonce,
                std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
    if (out.size() != plaintext.size() + kAesGcmTagSize || !FitsUlong(plaintext.size())) {
        return false;
    }
    GcmKey gcm;
    if (!MakeGcmKey(key, gcm)) return false;
    uint8_t tag[kAesGcmTagSize];
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, tag);
    const ULONG n = static_cast<ULONG>(plaintext.size());
    ULONG written = 0;
    uint8_t none = 0;
    if (!Ok(BCryptEncrypt(gcm.key.get(), n ? In(plaintext.data()) : &none, n, &info, nullptr, 0,
                          n ? out.data() : &none, n, &written, 0)) ||
        written != n) {
        return false;
    }
    std::memcpy(out.data() + n, tag, sizeof tag);
    return true;
}

bool AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t, kAesGcmNonceSize> nonce,
                std::span<const uint8_t> input, std::span<uint8_t> out) {
    if (input.size() < kAesGcmTagSize || out.size() != input.size() - kAesGcmTagSize ||
        !FitsUlong(input.size())) {
        return false;
    }
    GcmKey gcm;
    if (!MakeGcmKey(key, gcm)) return false;
    uint8_t tag[kAesGcmTagSize];
    std::memcpy(tag, input.data() + out.size(), sizeof tag);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, tag);
    const ULONG n = static_cast<ULONG>(out.size());
    ULONG written = 0;
    uint8_t none = 0;
    if (!Ok(BCryptDecrypt(gcm.key.get(), n ? In(input.data()) : &none, n, &info, nullptr, 0,
                          n ? out.data() : &none, n, &written, 0)) ||
        written != n) {
        if (!out.empty()) std::memset(out.data(), 0, out.size());
        return false;
    }
    return true;
}

} // namespace quillspring
