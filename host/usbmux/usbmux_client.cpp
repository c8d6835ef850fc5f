/*
 * Performs one usbmux request and its reply over a transport, and builds listing, connecting and
 * device choice on top of it. An exchange sends the whole packet in one Send, reads the 16-byte
 * header, then reads exactly the payload length that header announces. Outputs are written only on
 * success, so callers keep their earlier values on any failure.
 */
#include "host/usbmux/usbmux_client.h"

#include <array>
#include <optional>

#include "host/usbmux/usbmux_packet.h"

namespace quillspring {

int UsbmuxExchange(IUsbmuxTransport& transport, std::string_view payload, uint32_t tag,
                   std::string& reply) {
    const std::vector<uint8_t> packet = BuildUsbmuxPacket(payload, tag);
    if (!transport.Send(packet.data(), packet.size())) return kUsbmuxTransportError;
    std::array<uint8_t, kUsbmuxHeaderSize> headerBytes;
    if (!transport.Receive(headerBytes.data(), headerBytes.size())) return kUsbmuxTransportError;
    const std::optional<UsbmuxHeader> header = DecodeUsbmuxHeader(headerBytes);
    // A rejected header stops the exchange here, before any payload is allocated or read; the
    // tests show totals of 15 and 8 MiB + 1 coming back malformed after only 16 bytes.
    if (!header) return kUsbmuxMalformedReply;
    std::string payloadText(header->totalLength - kUsbmuxHeaderSize, '\0');
    // A total of exactly 16 means an empty payload, and no Receive is made for it.
    if (!payloadText.empty() &&
        !transport.Receive(reinterpret_cast<uint8_t*>(payloadText.data()), payloadText.size())) {
        return kUsbmuxTransportError;
    }
    reply = std::move(payloadText);
    return kUsbmuxOk;
}

int UsbmuxListDevices(IUsbmuxTransport& transport, std::vector<UsbmuxDevice>& devices) {
    std::string reply;
    const int result =
        UsbmuxExchange(transport, BuildListDevicesMessage(), kUsbmuxListDevicesTag, reply);
    if (result != kUsbmuxOk) return result;
    std::optional<std::vector<UsbmuxDevice>> parsed = ParseUsbmuxDeviceList(reply);
    if (!parsed) return kUsbmuxMalformedReply;
    devices = std::move(*parsed);
    return kUsbmuxOk;
}

int UsbmuxConnect(IUsbmuxTransport& transport, int32_t deviceId, uint16_t port) {
    std::string reply;
    const int result =
        UsbmuxExchange(transport, BuildConnectMessage(deviceId, port), kUsbmuxConnectTag, reply);
    if (result != kUsbmuxOk) return result;
    return ParseUsbmuxConnectResult(reply);
}

int ListUsbmuxDevices(const UsbmuxTransportFactory& openTransport,
                      std::vector<UsbmuxDevice>& devices) {
    const std::unique_ptr<IUsbmuxTransport> transport = openTransport();
    // The transport is destroyed when this returns, so the listing connection is closed on success
    // and on failure.
    if (!transport) return kUsbmuxServiceAbsent;
    return UsbmuxListDevices(*transport, devices);
}

int FindEligibleUsbmuxDevice(const std::vector<UsbmuxDevice>& devices,
                             std::string_view wantedSerial) {
    for (size_t i = 0; i < devices.size(); ++i) {
        // Network entries are skipped: with [Network, USB] and no wanted serial, the result is 1.
        if (devices[i].connectionType != "USB") continue;
        if (!wantedSerial.empty() && devices[i].serialNumber != wantedSerial) continue;
        return static_cast<int>(i);
    }
    return -1;
}

} // namespace quillspring
