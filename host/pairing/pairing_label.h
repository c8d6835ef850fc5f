// The label at the tail of ClientKeyx: optional metadata markers, then the device's name in UTF-8.
//
//   0x01                      the connection is silent (a reconnect; no prompt may be raised)
//   0x02 + 16 nibble bytes    the 8-byte device id, high nibble first, nibble n sent as 0x10 | n
//   0x03 + 1 nibble byte      the device kind
//
// Every marker and nibble byte is below 0x20, so sanitising the label leaves the name alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillspring {

inline constexpr size_t kMaxLabelBytes = 64;

enum class PairingDeviceKind : uint8_t {
    None = 0,
    Android = 1,
    AndroidTv = 2,
    Iphone = 3,
    Ipad = 4,
    AppleTv = 5,
};

// 1..5 give their kind, anything else None.
PairingDeviceKind PairingDeviceKindFromNibble(uint8_t nibble);
// The key stored in paired-devices.json and used by the settings page ("android" ... "appleTv";
// "" for None) and the name shown for it ("Android" ... "Apple TV").
std::string_view PairingDeviceKindKey(PairingDeviceKind kind);
std::string_view PairingDeviceKindDisplayName(PairingDeviceKind kind);
// Exact, case-sensitive match of a key; None for anything else.
PairingDeviceKind ParsePairingDeviceKind(std::string_view key);

// Drops bytes below 0x20 and 0x7F, replaces every ill-formed UTF-8 sequence with U+FFFD and trims
// spaces at both ends. The result is valid UTF-8, safe for the log, the store and the prompt.
std::string SanitizeLabelText(std::string_view text);

// The name shown for a device: the sanitised label, cut to 64 bytes on a character boundary.
std::string DecodeLabel(std::span<const uint8_t> label);
// False when the label marks the connection as silent.
bool IsInteractiveLabel(std::span<const uint8_t> label);

struct LabelMetadata {
    bool has_id = false;
    std::array<uint8_t, 8> id{};
    PairingDeviceKind kind = PairingDeviceKind::None;
};
// Scans the whole label; a later marker overrides an earlier one, and a marker without a valid
// tail is stepped over.
LabelMetadata DecodeLabelMetadata(std::span<const uint8_t> label);

} // namespace quillspring
