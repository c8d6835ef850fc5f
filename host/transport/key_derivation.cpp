/*
 * Implements HKDF-SHA256 and uses it to make a session's two 32-byte record keys. HkdfSha256 runs
 * extract then expand over HmacSha256 and wipes its intermediate values. DeriveBoth calls it twice
 * with the same key material and salt and a different info label for each direction, so c2h and
 * h2c differ. The PSK and pairing entry points differ only in their input check and their salt.
 */
#include "host/transport/key_derivation.h"

#include <array>

#include "common/curve25519.h"
#include "host/transport/crypto_primitives.h"
#include "host/transport/domain_labels.h"

namespace quillspring {
namespace {

constexpr size_t kRecordKeySize = 32;
// The expand counter is a single byte, so at most 255 blocks of 32 bytes, 8160 bytes, can be made.
constexpr size_t kMaxHkdfBlocks = 255;

WifiSessionKeys DeriveBoth(std::span<const uint8_t> ikm, std::string_view salt) {
    WifiSessionKeys keys;
    keys.c2h = HkdfSha256(ikm, domain_labels::Bytes(salt),
                          domain_labels::Bytes(domain_labels::kC2hInfo), kRecordKeySize);
    keys.h2c = HkdfSha256(ikm, domain_labels::Bytes(salt),
                          domain_labels::Bytes(domain_labels::kH2cInfo), kRecordKeySize);
    return keys;
}

} // namespace

std::vector<uint8_t> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, size_t length) {
    // For example, 8161 returns empty here. A length of 0 passes and also returns empty, because
    // the loop below never runs.
    if (length > kMaxHkdfBlocks * kSha256Size) return {};
    std::array<uint8_t, kSha256Size> prk;
    // Extract: the salt is the HMAC key and the input key material is the message.
    if (!HmacSha256(salt, ikm, prk)) return {};

    std::vector<uint8_t> okm;
    okm.reserve(length);
    std::vector<uint8_t> block_input;
    std::array<uint8_t, kSha256Size> t;
    size_t t_size = 0; // T(0) is empty
    // Block i is HMAC(prk, T(i-1) || info || i). For 82 bytes, i runs from 1 to 3 and the last
    // block gives 18 bytes. The limit check above keeps i within uint8_t.
    for (uint8_t i = 1; okm.size() < length; ++i) {
        block_input.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_size));
        block_input.insert(block_input.end(), info.begin(), info.end());
        block_input.push_back(i);
        if (!HmacSha256(prk, block_input, t)) {
            // Partial output is dropped, so a failing HMAC always gives an empty result.
            okm.clear();
            break;
        }
        t_size = t.size();
        const size_t take = std::min(t.size(), length - okm.size());
        okm.insert(okm.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // The PRK, the last block and its input are key material and are wiped before returning.
    crypto_wipe(prk.data(), prk.size());
    crypto_wipe(t.data(), t.size());
    crypto_wipe(block_input.data(), block_input.size());
    return okm;
}

WifiSessionKeys DeriveWifiKeysFromPsk(std::span<const uint8_t> pre_shared_key) {
    // The empty pair is what WifiSessionKeys reads as the clear.
    if (pre_shared_key.empty()) return {};
    return DeriveBoth(pre_shared_key, domain_labels::kPskSalt);
}

WifiSessionKeys DeriveWifiKeysFromPairing(std::span<const uint8_t> root_key) {
    // Anything but a whole root key would give keys that an onlooker can compute.
    if (root_key.size() != kRecordKeySize) return {};
    return DeriveBoth(root_key, domain_labels::kPairingSalt);
}

} // namespace quillspring
