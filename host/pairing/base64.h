// Base64 in the two forms the pairing uses: the standard alphabet with "=" padding (keys in
// paired-devices.json) and the URL alphabet without padding (fingerprints).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

std::string Base64Encode(std::span<const uint8_t> bytes);
// Skips every character outside the standard alphabet ("=" included) and emits a byte whenever
// eight bits have been collected.
std::vector<uint8_t> Base64Decode(std::string_view text);

// A-Z a-z 0-9 "-" "_", never "=".
std::string Base64UrlEncode(std::span<const uint8_t> bytes);

} // namespace quillspring
