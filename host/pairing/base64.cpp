/*
 * Encodes bytes as Base64 in either the standard or the URL alphabet, and decodes the standard
 * alphabet. One encoder serves both forms: it packs each three bytes into 24 bits and emits four
 * 6-bit indexes, and adds "=" padding only when asked. The decoder keeps a running bit buffer
 * instead of working in four-character groups.
 */
#include "host/pairing/base64.h"

namespace quillspring {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::span<const uint8_t> bytes, const char* alphabet, bool pad) {
    std::string out;
    // Room for the padded length, which is rounded up to whole groups of four; the unpadded URL
    // form is never longer than this.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    // A tail of one byte gives two characters and a tail of two gives three; e.g. the single byte
    // 0xFF becomes 0xFF0000, whose top two 6-bit indexes 63 and 48 give "/w", then "==" when
    // padded.
    const size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
    return out;
}

// Maps only the standard alphabet, so "-" and "_" from the URL form are skipped by the decoder
// like any other foreign character.
int StandardValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
    return Encode(bytes, kStandard, true);
}

std::string Base64UrlEncode(std::span<const uint8_t> bytes) {
    return Encode(bytes, kUrl, false);
}

// Each valid character adds 6 bits, and once 8 are held the top 8 are emitted; e.g. "QQ" gives
// 010000 010000, emits 0x41 and keeps 4 bits that no later character completes, so they are
// dropped.
std::vector<uint8_t> Base64Decode(std::string_view text) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = StandardValue(c);
        if (v < 0) continue;
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
        bits &= (1u << count) - 1; // keep only the bits not yet emitted
    }
    return out;
}

} // namespace quillspring
