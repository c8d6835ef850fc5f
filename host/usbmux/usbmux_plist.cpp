/*
 * Writes the two usbmux request plists and reads the two replies by substring search. Each request
 * is WrapPlist around a body followed by UsbmuxClientKeys. ParseUsbmuxDeviceList cuts the reply at
 * each DeviceID key and merges sections by id through an id-to-index map. ElementText, KeyedString
 * and ParsePlistInteger extract and range-check values for both reply parsers, and KeyedString
 * passes each string through LogSafeText before it is stored.
 */
#include "host/usbmux/usbmux_plist.h"

#include <limits>
#include <string>
#include <unordered_map>

#include "common/text_kit.h"
#include "host/usbmux/usbmux_result.h"

namespace quillspring {
namespace {

constexpr std::string_view kClientVersionString = "quillspring-host";
constexpr std::string_view kProgName = "quillspringhost";
constexpr std::string_view kDeviceIdKey = "<key>DeviceID</key>";

std::string KeyElement(std::string_view key) {
    std::string element = "<key>";
    element += key;
    element += "</key>";
    return element;
}

// The text between the first `open` at or after `from` and the next `close`, both inside `text`.
std::optional<std::string_view> ElementText(std::string_view text, size_t from,
                                            std::string_view open, std::string_view close) {
    // A missing opener or closer gives none, so a value cut off by the end of the text reads as
    // absent instead of running to the end.
    const size_t start = text.find(open, from);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t content = start + open.size();
    const size_t end = text.find(close, content);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(content, end - content);
}

// The <string> behind a key element, both inside `section`; empty when either is missing.
std::string KeyedString(std::string_view section, std::string_view key) {
    const std::string element = KeyElement(key);
    // Only the first occurrence of the key counts, and the <string> taken is the first one after
    // it, even if other elements come between.
    const size_t at = section.find(element);
    if (at == std::string_view::npos) return {};
    const std::optional<std::string_view> value =
        ElementText(section, at + element.size(), "<string>", "</string>");
    if (!value) return {};
    return LogSafeText(*value);
}

// Lets the first non-empty value of a field win when sections of one device are merged.
void FillEmpty(std::string& field, std::string&& value) {
    if (field.empty()) field = std::move(value);
}

} // namespace

std::string WrapPlist(std::string_view body) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "<dict>\n";
    text += body;
    text += "</dict>\n</plist>\n";
    return text;
}

std::string UsbmuxClientKeys() {
    std::string keys = "\t<key>ClientVersionString</key>\n\t<string>";
    keys += kClientVersionString;
    keys += "</string>\n\t<key>ProgName</key>\n\t<string>";
    keys += kProgName;
    keys += "</string>\n\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n";
    return keys;
}

std::string BuildListDevicesMessage() {
    return WrapPlist("\t<key>MessageType</key>\n\t<string>ListDevices</string>\n" +
                     UsbmuxClientKeys());
}

std::string BuildConnectMessage(int32_t deviceId, uint16_t port) {
    // Swaps the two bytes: port 1 (0x0001) goes out as 256 (0x0100). The shifts happen in int, and
    // the cast keeps the low 16 bits.
    const uint16_t swapped = static_cast<uint16_t>((port >> 8) | (port << 8));
    std::string body = "\t<key>MessageType</key>\n\t<string>Connect</string>\n";
    body += "\t<key>DeviceID</key>\n\t<integer>" + std::to_string(deviceId) + "</integer>\n";
    body += "\t<key>PortNumber</key>\n\t<integer>" + std::to_string(swapped) + "</integer>\n";
    return WrapPlist(body + UsbmuxClientKeys());
}

std::optional<int64_t> ParsePlistInteger(std::string_view text, int64_t min, int64_t max) {
    bool negative = false;
    // The '-' is removed before the digit check, so "-" alone leaves empty text and is refused,
    // while "-0" reads as 0.
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Eighteen digits cannot overflow an int64; anything longer is out of every range we use.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    // The range check comes after the sign is applied, so a negative value is compared as
    // negative.
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<std::vector<UsbmuxDevice>> ParseUsbmuxDeviceList(std::string_view reply) {
    // The reply must hold "<plist" followed later by "</plist>"; the DeviceID search below still
    // covers the whole reply.
    const size_t plist = reply.find("<plist");
    if (plist == std::string_view::npos) return std::nullopt;
    if (reply.find("</plist>", plist) == std::string_view::npos) return std::nullopt;
    std::vector<UsbmuxDevice> devices;
    // Maps each id to its index in devices, so a repeated DeviceID key updates one record instead
    // of adding another.
    std::unordered_map<int32_t, size_t> byId;
    size_t start = reply.find(kDeviceIdKey);
    while (start != std::string_view::npos) {
        const size_t next = reply.find(kDeviceIdKey, start + kDeviceIdKey.size());
        // A section runs from this DeviceID key to the next one, or to the end of the reply for
        // the last section.
        const std::string_view section = reply.substr(
            start, next == std::string_view::npos ? std::string_view::npos : next - start);
        start = next;
        const std::optional<std::string_view> idText =
            ElementText(section, 0, "<integer>", "</integer>");
        // Stops and returns the devices found so far. An integer that is not a valid int32 instead
        // refuses the whole reply.
        if (!idText) break;
        const std::optional<int64_t> id = ParsePlistInteger(
            *idText, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        if (!id) return std::nullopt;
        // try_emplace keeps the first index for an id, so a device's position is that of its first
        // section.
        const auto [slot, added] = byId.try_emplace(static_cast<int32_t>(*id), devices.size());
        if (added) {
            devices.push_back({});
            devices.back().deviceId = static_cast<int32_t>(*id);
        }
        UsbmuxDevice& device = devices[slot->second];
        // KeyedString searches only this section, so a device's fields never come from a
        // neighbouring section.
        FillEmpty(device.connectionType, KeyedString(section, "ConnectionType"));
        FillEmpty(device.serialNumber, KeyedString(section, "SerialNumber"));
    }
    return devices;
}

int ParseUsbmuxConnectResult(std::string_view reply) {
    // Takes the first <integer> after the Number key, even past other elements, and accepts only
    // values from kUsbmuxOk through kUsbmuxPortUnavailable.
    const std::string element = KeyElement("Number");
    const size_t at = reply.find(element);
    if (at == std::string_view::npos) return kUsbmuxMalformedReply;
    const std::optional<std::string_view> text =
        ElementText(reply, at + element.size(), "<integer>", "</integer>");
    if (!text) return kUsbmuxMalformedReply;
    const std::optional<int64_t> number =
        ParsePlistInteger(*text, kUsbmuxOk, kUsbmuxPortUnavailable);
    return number ? static_cast<int>(*number) : kUsbmuxMalformedReply;
}

} // namespace quillspring
