// The text of paired-devices.json: one line, no whitespace, records in list order, members in a
// fixed order. The reader is tolerant: it keeps every record completed before the first structural
// error and drops records whose key does not decode to 32 bytes, so a damaged file loses only what
// is damaged.
//
//   [{"fp":"…","pk":"<base64 of 32 bytes>","label":"…","deviceId":"…","kind":"…","alias":"…",
//     "lastSeen":1700000000}]
//
// deviceId, kind and alias are written only when non-empty.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

struct PairedDevice {
    std::string fp;               // fingerprint of pk
    std::array<uint8_t, 32> pk{}; // the device's Ed25519 identity key
    std::string label;            // the name it sent (its fingerprint when it sent none)
    int64_t last_seen = 0;        // seconds since 1970 UTC at its last pairing
    std::string device_id;        // 16 hexadecimal digits, or empty
    std::string kind;             // a device kind key, or empty
    std::string alias;            // the owner's name for it, or empty

    bool operator==(const PairedDevice&) const = default;
};

std::string SerializePairedDevices(const std::vector<PairedDevice>& devices);
// intact, when given, says whether the list gave up nothing: it ran to its closing "]" with only
// white space after it, and no record was dropped (an empty text counts as intact). When not,
// writing the list back would lose what the damage hides.
std::vector<PairedDevice> ParsePairedDevices(std::string_view text, bool* intact = nullptr);

} // namespace quillspring
