/*
 * Converts test vectors between hexadecimal text and bytes. Hex pairs digits high nibble first,
 * skips spaces and throws on a non-hex digit or an odd digit count; Bytes copies text as its raw
 * bytes.
 */
#include "host/transport/testing/hex.h"

#include <stdexcept>

#include "common/text_kit.h"

namespace quillspring::testing {
namespace {

int Nibble(char c) {
    const int value = HexDigitValue(c);
    if (value < 0) throw std::invalid_argument("not a hexadecimal digit");
    return value;
}

} // namespace

std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    // -1 while no nibble is pending; a space may fall inside a byte, so "a f" gives {0xaf}.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int n = Nibble(c);
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | n));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits");
    return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
    return ToLowerHex(bytes);
}

std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace quillspring::testing
