// HKDF-SHA256 and the two derivations of a Wi-Fi session's record keys: from the pre-shared key of
// the pairing QR code, or from the root key of a pairing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillspring {

// The two record keys of one session, 32 bytes each. A session is encrypted only when both are
// non-empty; two empty keys mean the clear.
struct WifiSessionKeys {
    std::vector<uint8_t> c2h; // client to host
    std::vector<uint8_t> h2c; // host to client

    bool Encrypted() const { return !c2h.empty() && !h2c.empty(); }
};

// RFC 5869 with HMAC-SHA256. Empty when any HMAC fails or length exceeds 255 blocks.
std::vector<uint8_t> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, size_t length);

// Every connection of one run derives the same pair from the run's key; the device app derives it
// the same way. An empty key gives two empty keys.
WifiSessionKeys DeriveWifiKeysFromPsk(std::span<const uint8_t> pre_shared_key);

// Keys for one paired connection, from the 32-byte root key of its pairing exchange; two empty
// keys when the root key is not 32 bytes long.
WifiSessionKeys DeriveWifiKeysFromPairing(std::span<const uint8_t> root_key);

} // namespace quillspring
