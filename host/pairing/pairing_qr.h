// What the pairing QR code says: where to connect and, in the URL's fragment, the run's
// pre-shared key; and the code's modules, for the pair window to draw. Portable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

// The product's pairing page; the device app reads the parameters, a browser opening the address
// lands on the page. The fragment (the key) never leaves the phone.
inline constexpr std::string_view kPairingPageBase = "https://quillspring.example";

struct QrMatrix {
    bool ok = false;
    uint32_t size = 0;            // modules per side, 21..177
    std::vector<uint8_t> modules; // size * size, row by row from the top; 1 = dark

    bool Dark(uint32_t x, uint32_t y) const { return modules[size_t{y} * size + x] != 0; }
};

// Keeps A-Z a-z 0-9 "-" "_" "." "*", turns a space into "+", writes every other byte as %XX.
std::string UrlEscape(std::string_view text);

// <base>/pair?v=1&h=<host>&p=<port>, then #k=<key in base64url> when the key is not empty.
std::string BuildPairingUrl(std::string_view host, uint16_t port,
                            std::span<const uint8_t> pre_shared_key);

// Error correction MEDIUM (raised when the size allows), versions 1 to 40, automatic mask. The
// empty matrix when the text does not fit.
QrMatrix BuildQrMatrix(std::string_view text);

} // namespace quillspring
