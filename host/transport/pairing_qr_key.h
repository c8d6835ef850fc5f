// The run's pre-shared key, carried only by the pairing QR code (and the console's pairing
// address): 32 random bytes made on first use and kept for the process. Empty when the random
// source failed; the LAN tier then refuses every device that does not pair.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quillspring {

// Thread-safe; the first call makes the key.
std::span<const uint8_t> PairingQrKey();

// 32 bytes from fill_random, or empty (logged) when it fails.
std::vector<uint8_t>
GeneratePairingQrKey(const std::function<bool(std::span<uint8_t>)>& fill_random);

} // namespace quillspring
