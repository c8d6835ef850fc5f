// The property lists the host exchanges with Apple Mobile Device Service: the two requests it
// writes (ListDevices, Connect) and the two replies it reads (the device list, the Connect result).
//
// Replies are read by plain text search, not by an XML parser: the host needs only a few keys and
// never trusts the service's layout beyond them. Every number is range-checked; string values
// have control bytes replaced by '?', so a device's serial cannot break a log line in two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

struct UsbmuxDevice {
    int32_t deviceId = 0;
    std::string serialNumber;
    std::string connectionType; // "USB" for a cable; "Network" entries are Wi-Fi sync

    friend bool operator==(const UsbmuxDevice&, const UsbmuxDevice&) = default;
};

// The XML declaration, the property-list DOCTYPE, <plist>, <dict>, the body, </dict>, </plist>,
// each on its own line. Body lines start with a tab and end with a newline.
std::string WrapPlist(std::string_view body);
// ClientVersionString, ProgName and kLibUSBMuxVersion, as body lines.
std::string UsbmuxClientKeys();
std::string BuildListDevicesMessage();
// The port goes out with its two bytes swapped: network order read as a little-endian number.
std::string BuildConnectMessage(int32_t deviceId, uint16_t port);

// The devices of a ListDevices reply, in order of first appearance. The reply is cut into sections,
// each starting at a DeviceID key; a section gives the first integer inside it as the id and the
// strings behind its ConnectionType and SerialNumber keys. The service repeats DeviceID inside a
// device's own properties, so sections with the same id are one device: they are merged, the first
// non-empty value of each field winning. A section without an integer ends the list.
// None when the text is no property list or an id is not a number in the signed 32-bit range.
std::optional<std::vector<UsbmuxDevice>> ParseUsbmuxDeviceList(std::string_view reply);

// The "Number" of a Connect reply when it is one of the service's results 0..3; else
// kUsbmuxMalformedReply.
int ParseUsbmuxConnectResult(std::string_view reply);

// A plist <integer> text: an optional '-' and decimal digits, nothing else; none when it is not
// one or lies outside [min, max].
std::optional<int64_t> ParsePlistInteger(std::string_view text, int64_t min, int64_t max);

} // namespace quillspring
