/*
 * Parses the label a device sends at the end of ClientKeyx in three ways: a scan for the silent
 * marker, a scan for the device-id and kind markers, and a cleaned display name. The name is
 * cleaned by dropping control bytes, then replacing each ill-formed UTF-8 run with U+FFFD, then
 * trimming spaces. DecodeLabel then caps the result at kMaxLabelBytes on a character boundary.
 * Device kinds map between their enum value, the stored key and the display name through one table
 * indexed by that value.
 */
#include "host/pairing/pairing_label.h"

#include "common/text_kit.h"

namespace quillspring {
namespace {

constexpr uint8_t kSilentMarker = 0x01;
constexpr uint8_t kDeviceIdMarker = 0x02;
constexpr uint8_t kKindMarker = 0x03;
// 16 nibble bytes carry the 8 bytes of the device id.
constexpr size_t kDeviceIdNibbles = 16;

struct KindNames {
    std::string_view key;
    std::string_view display;
};
// Indexed by the enum's value, so its order must follow PairingDeviceKind; entry 0 is None with
// empty strings.
constexpr KindNames kKinds[] = {
    {"", ""},         {"android", "Android"},  {"androidTv", "Android TV"}, {"iphone", "iPhone"},
    {"ipad", "iPad"}, {"appleTv", "Apple TV"},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Nibble n travels as 0x10 | n, so a nibble byte is 0x10 to 0x1F.
bool IsNibbleByte(uint8_t b) {
    return b >= 0x10 && b <= 0x1F;
}
bool IsContinuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// The number of bytes of the well-formed UTF-8 character at text[i], or 0 when the bytes there
// are ill-formed; then *skip holds the length of the ill-formed prefix to replace (at least 1).
size_t WellFormedLength(std::string_view text, size_t i, size_t* skip) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    *skip = 1;
    if (lead < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0; // no overlong forms
        if (lead == 0xED) hi = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        // A sequence cut short at the end becomes one replacement for all its bytes: F0 9F 98 at
        // the end gives skip 3.
        if (i + k >= text.size()) return 0;
        const uint8_t b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : IsContinuation(b);
        // A bad byte stops the run; it is not consumed. ED A0 80 fails at A0 (above 9F) with skip
        // 1, and A0 and 80 are then each replaced, giving three U+FFFD.
        if (!ok) return 0;
        *skip = k + 1;
    }
    return need;
}

// Trims only the ASCII space; a text of only spaces becomes empty.
std::string TrimSpaces(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

PairingDeviceKind PairingDeviceKindFromNibble(uint8_t nibble) {
    return nibble >= 1 && nibble <= 5 ? static_cast<PairingDeviceKind>(nibble)
                                      : PairingDeviceKind::None;
}

std::string_view PairingDeviceKindKey(PairingDeviceKind kind) {
    const auto i = static_cast<size_t>(kind);
    // Guards against a value outside the enum, which would index past the table.
    return i < std::size(kKinds) ? kKinds[i].key : std::string_view();
}

std::string_view PairingDeviceKindDisplayName(PairingDeviceKind kind) {
    const auto i = static_cast<size_t>(kind);
    return i < std::size(kKinds) ? kKinds[i].display : std::string_view();
}

PairingDeviceKind ParsePairingDeviceKind(std::string_view key) {
    // Starts at 1, so the empty key matches no entry and falls through to None.
    for (size_t i = 1; i < std::size(kKinds); ++i) {
        if (kKinds[i].key == key) return static_cast<PairingDeviceKind>(i);
    }
    return PairingDeviceKind::None;
}

std::string SanitizeLabelText(std::string_view text) {
    std::string printable;
    for (char c : text) {
        // Control bytes, including every marker and nibble byte, go first, so the UTF-8 check
        // below runs on the bytes that remain.
        if (!IsControlByte(static_cast<uint8_t>(c))) printable += c;
    }
    std::string valid;
    for (size_t i = 0; i < printable.size();) {
        size_t skip = 1;
        const size_t n = WellFormedLength(printable, i, &skip);
        if (n == 0) {
            valid += kReplacement;
            i += skip;
        } else {
            valid.append(printable, i, n);
            i += n;
        }
    }
    return TrimSpaces(valid);
}

std::string DecodeLabel(std::span<const uint8_t> label) {
    std::string name = SanitizeLabelText(
        std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
    if (name.size() <= kMaxLabelBytes) return name;
    // Replacement characters can make a 64-byte label longer; keep it within the label's size.
    size_t cut = kMaxLabelBytes;
    while (cut > 0 && IsContinuation(static_cast<uint8_t>(name[cut]))) --cut;
    // Trimmed again because the cut can leave a space at the end.
    return TrimSpaces(std::string_view(name).substr(0, cut));
}

bool IsInteractiveLabel(std::span<const uint8_t> label) {
    for (uint8_t b : label) {
        // The silent marker counts wherever it appears; an empty label is interactive.
        if (b == kSilentMarker) return false;
    }
    return true;
}

LabelMetadata DecodeLabelMetadata(std::span<const uint8_t> label) {
    LabelMetadata meta;
    size_t i = 0;
    while (i < label.size()) {
        const uint8_t b = label[i];
        // Written as size - i - 1 so the test cannot overflow; i is always below size here.
        if (b == kDeviceIdMarker && label.size() - i - 1 >= kDeviceIdNibbles) {
            const auto nibbles = label.subspan(i + 1, kDeviceIdNibbles);
            bool valid = true;
            for (uint8_t n : nibbles) valid = valid && IsNibbleByte(n);
            if (valid) {
                meta.has_id = true;
                for (size_t j = 0; j < meta.id.size(); ++j) {
                    // Two nibble bytes make one id byte, high nibble first: 0x10, 0x11 give 0x01.
                    meta.id[j] = static_cast<uint8_t>((nibbles[2 * j] & 0x0F) << 4 |
                                                      (nibbles[2 * j + 1] & 0x0F));
                }
                i += 1 + kDeviceIdNibbles;
                continue;
            }
        } else if (b == kKindMarker && i + 1 < label.size() && IsNibbleByte(label[i + 1])) {
            // The low nibble picks the kind; 6 to 15 give None, which still overrides an earlier
            // kind.
            meta.kind = PairingDeviceKindFromNibble(label[i + 1] & 0x0F);
            i += 2;
            continue;
        }
        // Reached by plain name bytes and by a marker whose tail is short or invalid; only that
        // byte is stepped over and the bytes after it are scanned again.
        ++i;
    }
    return meta;
}

} // namespace quillspring
