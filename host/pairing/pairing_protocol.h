// The wire format and the derived values of the pairing exchange.
//
// The device opens the connection with the 4-byte prologue "QSP1" (never answered), then every
// message is a frame: u8 type, u16 little-endian length 1..128, value.
//
//   1 ClientKeyx     device -> host  64..128  client ephemeral X25519 (32) | client identity
//                                             Ed25519 (32) | label (0..64)
//   2 HostKeyx       host -> device  128      host ephemeral (32) | host identity (32) | host
//                                             signature (64)
//   3 ClientConfirm  device -> host  65       confirm byte (1 = accepted) | client signature
//                                             (64 zero bytes when declined)
//   4 PairNotice     host -> device  1        1 = refused: an unknown device reconnected silently
//
// Both sides build the 128-byte transcript client ephemeral | client identity | host ephemeral |
// host identity, derive the root key from the X25519 secret and the transcript, sign context |
// transcript with their identities and show a six-digit code hashed from the transcript.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/pairing/pairing_crypto.h"

namespace quillspring {

inline constexpr std::array<uint8_t, 4> kPairingPrologue = {'Q', 'S', 'P', '1'};

enum class PairingMessage : uint8_t {
    ClientKeyx = 1,
    HostKeyx = 2,
    ClientConfirm = 3,
    PairNotice = 4,
};

inline constexpr size_t kPairingFrameHeaderSize = 3;
inline constexpr size_t kMaxPairingFrameValue = 128;
inline constexpr size_t kMinClientKeyxSize = 64;
inline constexpr size_t kMaxClientKeyxSize = 128;
inline constexpr size_t kHostKeyxSize = 128;
inline constexpr size_t kClientConfirmSize = 65;
inline constexpr size_t kPairingTranscriptSize = 128;
inline constexpr uint8_t kPairNoticeRefused = 1;

using PairingTranscript = std::array<uint8_t, kPairingTranscriptSize>;

// type, u16 LE length, value. The value must be 1..128 bytes.
std::vector<uint8_t> BuildPairingMessage(PairingMessage type, std::span<const uint8_t> value);
std::vector<uint8_t> BuildPairNotice(uint8_t code);

PairingTranscript BuildPairingTranscript(std::span<const uint8_t, 32> client_ephemeral,
                                         std::span<const uint8_t, 32> client_identity,
                                         std::span<const uint8_t, 32> host_ephemeral,
                                         std::span<const uint8_t, 32> host_identity);

// HKDF-SHA256(shared secret, root salt, info = transcript) of 32 bytes; empty on failure.
std::vector<uint8_t> DerivePairingRootKey(std::span<const uint8_t, 32> shared_secret,
                                          const PairingTranscript& transcript);

// SHA-256 of prefix | bytes; false when hashing failed.
[[nodiscard]] bool Sha256WithPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> bytes,
                                    std::span<uint8_t, 32> out);

// Six decimal digits with leading zeros; empty when hashing failed.
std::string ComputePairingSas(const PairingTranscript& transcript);

// base64url of the first 8 bytes of SHA-256(key): 11 characters; empty when hashing failed.
std::string KeyFingerprint(std::span<const uint8_t, 32> public_key);

// 16 lowercase hexadecimal digits, first byte first.
std::string DeviceIdHex(std::span<const uint8_t, 8> id);

Signature64 SignHostProof(std::span<const uint8_t, 32> host_seed,
                          const PairingTranscript& transcript);
[[nodiscard]] bool VerifyClientProof(std::span<const uint8_t, 32> client_public_key,
                                     const PairingTranscript& transcript,
                                     std::span<const uint8_t, 64> signature);

} // namespace quillspring
