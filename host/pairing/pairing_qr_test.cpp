#include "host/pairing/pairing_qr.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillspring {
namespace {

TEST(UrlEscape, KeepsUnreservedAndEscapesTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a b/c", "a+b%2Fc"},
        {"192.168.1.7", "192.168.1.7"},
        {"AZaz09-_.*", "AZaz09-_.*"},
        {"~!#&=?%", "%7E%21%23%26%3D%3F%25"},
        {"\xC3\xA9\x7F", "%C3%A9%7F"}, // non-ASCII and DEL, upper-case digits
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlEscape(c.in), c.out) << c.in;
}

TEST(BuildPairingUrl, PutsTheKeyInTheFragment) {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xF0 + i);
    const std::string url = BuildPairingUrl("192.168.1.7", 27185, key);
    const std::string prefix = "https://quillspring.example/pair?v=1&h=192.168.1.7&p=27185#k=";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    const std::string fragment = url.substr(prefix.size());
    EXPECT_EQ(fragment.size(), 43u);
    // f0 f1 f2 -> 8PHy in base64url; no padding and no characters outside the URL alphabet.
    EXPECT_EQ(fragment.substr(0, 4), "8PHy");
    EXPECT_EQ(fragment.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(BuildPairingUrl, WithoutKeyHasNoFragment) {
    EXPECT_EQ(BuildPairingUrl("192.168.1.7", 27185, {}),
              "https://quillspring.example/pair?v=1&h=192.168.1.7&p=27185");
    EXPECT_EQ(BuildPairingUrl("a b", 1, {}), "https://quillspring.example/pair?v=1&h=a+b&p=1");
}

// The 15 format bits as the QR standard places them: the copy around the top-left finder and the
// copy split between the two other finders (x is the column, y the row).
struct FormatCopies {
    uint32_t first = 0;
    uint32_t second = 0;
};

FormatCopies ReadFormatBits(const QrMatrix& m) {
    auto bit = [&](uint32_t x, uint32_t y) { return m.Dark(x, y) ? 1u : 0u; };
    FormatCopies f;
    for (uint32_t i = 0; i <= 5; ++i) f.first |= bit(8, i) << i;
    f.first |= bit(8, 7) << 6;
    f.first |= bit(8, 8) << 7;
    f.first |= bit(7, 8) << 8;
    for (uint32_t i = 9; i < 15; ++i) f.first |= bit(14 - i, 8) << i;
    for (uint32_t i = 0; i < 8; ++i) f.second |= bit(m.size - 1 - i, 8) << i;
    for (uint32_t i = 8; i < 15; ++i) f.second |= bit(8, m.size - 15 + i) << i;
    return f;
}

// Remainder of the format codeword by the BCH generator x^10 + x^8 + x^5 + x^4 + x^2 + x + 1.
uint32_t BchRemainder(uint32_t value) {
    for (int bit = 14; bit >= 10; --bit) {
        if (value & (1u << bit)) value ^= 0x537u << (bit - 10);
    }
    return value;
}

bool FinderAt(const QrMatrix& m, uint32_t left, uint32_t top) {
    for (uint32_t dy = 0; dy < 7; ++dy) {
        for (uint32_t dx = 0; dx < 7; ++dx) {
            const uint32_t ring = std::max(dx > 3 ? dx - 3 : 3 - dx, dy > 3 ? dy - 3 : 3 - dy);
            const bool dark = ring != 2; // dark outer ring, light ring, dark 3x3 centre
            if (m.Dark(left + dx, top + dy) != dark) return false;
        }
    }
    return true;
}

TEST(BuildQrMatrix, EncodesAPairingUrlAsTheStandardLaysItOut) {
    const std::vector<uint8_t> key(32, 0x5A);
    const std::string url = BuildPairingUrl("192.168.1.7", 27185, key);
    ASSERT_EQ(url.size(), 104u);
    const QrMatrix m = BuildQrMatrix(url);
    ASSERT_TRUE(m.ok);
    // 104 bytes in byte mode: version 6 holds 106 at level M (version 5 only 84); Q would hold 74.
    EXPECT_EQ(m.size, 41u);
    ASSERT_EQ(m.modules.size(), 41u * 41u);
    EXPECT_TRUE(FinderAt(m, 0, 0));
    EXPECT_TRUE(FinderAt(m, m.size - 7, 0));
    EXPECT_TRUE(FinderAt(m, 0, m.size - 7));
    // The timing pattern on row 6 alternates, starting dark; the dark module is in column 8.
    for (uint32_t x = 8; x < m.size - 8; ++x) EXPECT_EQ(m.Dark(x, 6), x % 2 == 0) << x;
    EXPECT_TRUE(m.Dark(8, m.size - 8));
    // Both copies of the format bits agree, form a BCH codeword, and say level M. A matrix written
    // column for row would fail here, since the two copies are not placed symmetrically.
    const FormatCopies f = ReadFormatBits(m);
    EXPECT_EQ(f.first, f.second);
    const uint32_t unmasked = f.first ^ 0x5412u;
    EXPECT_EQ(BchRemainder(unmasked), 0u);
    EXPECT_EQ(unmasked >> 13, 0u) << "level M is 00";
    for (uint8_t v : m.modules) EXPECT_LE(v, 1);
}

TEST(BuildQrMatrix, TooLongTextGivesTheEmptyMatrix) {
    // Version 40 at level M holds 2331 bytes.
    const QrMatrix fits = BuildQrMatrix(std::string(2331, 'x'));
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.size, 177u);
    const QrMatrix empty = BuildQrMatrix(std::string(2332, 'x'));
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_TRUE(empty.modules.empty());
}

} // namespace
} // namespace quillspring
