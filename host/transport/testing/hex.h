// Hexadecimal text for test vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring::testing {

// "00ff" -> {0x00, 0xff}; spaces are skipped so that vectors can be grouped by field.
std::vector<uint8_t> Hex(std::string_view text);
std::string ToHex(std::span<const uint8_t> bytes);
std::vector<uint8_t> Bytes(std::string_view text);

} // namespace quillspring::testing
