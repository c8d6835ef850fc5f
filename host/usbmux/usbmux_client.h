// The usbmux client: one request and its reply over a connection to Apple Mobile Device Service,
// listing the attached devices, asking for a tunnel to a device's port, and picking the device the
// cable tier dials. Portable; the connection comes through IUsbmuxTransport (a TCP socket on
// 127.0.0.1:27015 in the product, a scripted stand-in in tests). Called from the tier's thread and
// from the --usbmux-list command; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/usbmux/usbmux_plist.h"
#include "host/usbmux/usbmux_result.h"

namespace quillspring {

inline constexpr uint16_t kUsbmuxServicePort = 27015;
// The port the device app listens on, and the one the tier asks the service to tunnel to.
inline constexpr uint16_t kUsbmuxDeviceAppPort = 27184;

// One connection to the service. After a Connect answered 0 the same connection is the tunnel
// to the device's port, and its owner decides what becomes of it.
class IUsbmuxTransport {
public:
    virtual ~IUsbmuxTransport() = default;
    // True only when every byte went out.
    [[nodiscard]] virtual bool Send(const uint8_t* data, size_t n) = 0;
    // Exactly n bytes; false on a close, an error or a time-out.
    [[nodiscard]] virtual bool Receive(uint8_t* buffer, size_t n) = 0;
};

// Opens a new connection to the service; null when the service does not answer.
using UsbmuxTransportFactory = std::function<std::unique_ptr<IUsbmuxTransport>()>;

// Sends one request and reads its reply's payload. kUsbmuxTransportError when a send or receive
// fails, kUsbmuxMalformedReply when the reply's length is out of range (no payload is read then).
int UsbmuxExchange(IUsbmuxTransport& transport, std::string_view payload, uint32_t tag,
                   std::string& reply);
int UsbmuxListDevices(IUsbmuxTransport& transport, std::vector<UsbmuxDevice>& devices);
// The service's result 0..3, or a negative client result.
int UsbmuxConnect(IUsbmuxTransport& transport, int32_t deviceId, uint16_t port);

// Lists over a connection of its own, closed before it returns; kUsbmuxServiceAbsent when the
// service does not answer.
int ListUsbmuxDevices(const UsbmuxTransportFactory& openTransport,
                      std::vector<UsbmuxDevice>& devices);

// The first device on a USB cable, with the wanted serial unless that is empty; -1 when none.
int FindEligibleUsbmuxDevice(const std::vector<UsbmuxDevice>& devices,
                             std::string_view wantedSerial);

} // namespace quillspring
