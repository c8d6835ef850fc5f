/*
 * Builds the service's replies as text and bytes: property lists wrapped in one shared document
 * frame, and packets whose 16-byte header holds four little-endian words.
 */
#include "host/usbmux/testing/usbmux_replies.h"

namespace quillspring::testing {
namespace {

std::string Document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           body + "</dict>\n</plist>\n";
}

// Low byte first: 21 (0x15) becomes 15 00 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

} // namespace

// Writes the device properties in sorted key order; Flat leaves out only the inner DeviceID, and
// speed, location and product are the same fixed values for every device.
std::string DeviceListPlist(const std::vector<ListedDevice>& devices, DeviceListLayout layout) {
    std::string body = "\t<key>DeviceList</key>\n\t<array>\n";
    for (const ListedDevice& d : devices) {
        const std::string id = std::to_string(d.deviceId);
        body += "\t\t<dict>\n";
        body += "\t\t\t<key>DeviceID</key>\n\t\t\t<integer>" + id + "</integer>\n";
        body += "\t\t\t<key>MessageType</key>\n\t\t\t<string>Attached</string>\n";
        body += "\t\t\t<key>Properties</key>\n\t\t\t<dict>\n";
        body += "\t\t\t\t<key>ConnectionSpeed</key>\n\t\t\t\t<integer>480000000</integer>\n";
        body += "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>" + d.connectionType +
                "</string>\n";
        if (layout == DeviceListLayout::Nested) {
            body += "\t\t\t\t<key>DeviceID</key>\n\t\t\t\t<integer>" + id + "</integer>\n";
        }
        body += "\t\t\t\t<key>LocationID</key>\n\t\t\t\t<integer>336592896</integer>\n";
        body += "\t\t\t\t<key>ProductID</key>\n\t\t\t\t<integer>4776</integer>\n";
        body +=
            "\t\t\t\t<key>SerialNumber</key>\n\t\t\t\t<string>" + d.serialNumber + "</string>\n";
        body += "\t\t\t</dict>\n\t\t</dict>\n";
    }
    body += "\t</array>\n";
    return Document(body);
}

std::string ConnectResultPlist(int number) {
    return Document("\t<key>MessageType</key>\n\t<string>Result</string>\n"
                    "\t<key>Number</key>\n\t<integer>" +
                    std::to_string(number) + "</integer>\n");
}

// The total counts the header too: the payload "hello" gives 16 + 5 = 21.
std::vector<uint8_t> ReplyPacket(std::string_view payload, uint32_t tag) {
    std::vector<uint8_t> packet = ReplyHeader(static_cast<uint32_t>(16 + payload.size()), tag);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Any total is written as given, so tests can announce lengths below 16 or beyond the client's
// limit.
std::vector<uint8_t> ReplyHeader(uint32_t totalLength, uint32_t tag) {
    std::vector<uint8_t> header;
    PutU32(header, totalLength);
    PutU32(header, 1);
    PutU32(header, 8);
    PutU32(header, tag);
    return header;
}

} // namespace quillspring::testing
