// Replies of Apple Mobile Device Service, written independently of the host's own writer so that a
// mistake in one is not mirrored in the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring::testing {

struct ListedDevice {
    int32_t deviceId = 0;
    std::string serialNumber;
    std::string connectionType = "USB";
};

enum class DeviceListLayout {
    // DeviceID once per device, beside its properties.
    Flat,
    // DeviceID also inside the device's Properties dictionary, between ConnectionType and
    // SerialNumber (keys in sorted order), as the service itself writes it.
    Nested,
};

std::string DeviceListPlist(const std::vector<ListedDevice>& devices, DeviceListLayout layout);
std::string ConnectResultPlist(int number);

// A reply packet: header (total, version 1, type 8, tag) and payload.
std::vector<uint8_t> ReplyPacket(std::string_view payload, uint32_t tag);
// Just a header, with any total length.
std::vector<uint8_t> ReplyHeader(uint32_t totalLength, uint32_t tag);

} // namespace quillspring::testing
