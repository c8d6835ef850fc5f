// The Android Open Accessory side of the cable tier: opening a phone's WinUSB interface, asking a
// phone that the service has claimed to switch into accessory mode, and finding and configuring
// the accessory's bulk pipe pair. The USB pump decides when; everything here runs on its thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/guid.h"
#include "host/usb/usb_device.h"

namespace quillspring {

// The accessory requests (all on the default control pipe).
inline constexpr uint8_t kAoaRequestTypeIn = 0xC0;  // device to host, vendor, device
inline constexpr uint8_t kAoaRequestTypeOut = 0x40; // host to device, vendor, device
inline constexpr uint8_t kAoaGetProtocol = 51;
inline constexpr uint8_t kAoaSendString = 52;
inline constexpr uint8_t kAoaStart = 53;

// The identification strings, by index: manufacturer, model, description, version, URI, serial.
// The app's accessory filter matches the manufacturer and the model.
inline constexpr size_t kAccessoryStringCount = 6;
extern const std::array<std::string_view, kAccessoryStringCount> kAccessoryStrings;

// Writes to the phone give up after this long (a phone that stopped reading).
inline constexpr uint32_t kAccessoryOutTimeoutMs = 2000;

// Which waiting line was printed last, so that neither repeats while nothing changes. The pump
// clears it once an accessory's pipes are open, so a later loss is reported again.
enum class HandshakeNotice : uint8_t { None = 0, NoDevice = 1, AlreadyAccessory = 2 };
using HandshakeNoticeState = std::atomic<HandshakeNotice>;

// The first present interface of the class, opened; null when there is none or it cannot be
// opened.
std::unique_ptr<IUsbInterface> OpenWinUsbInterface(IUsbDeviceAccess& access,
                                                   const Guid& interface_class);

// Asks the claimed phone to come back as an accessory: GET_PROTOCOL, the six strings, START.
// True when START was accepted. The handshake interface is released before it returns.
[[nodiscard]] bool SendAccessoryHandshake(IUsbDeviceAccess& access, HandshakeNoticeState& notices);

struct BulkPipePair {
    uint8_t in = 0;
    uint8_t out = 0;

    friend bool operator==(const BulkPipePair&, const BulkPipePair&) = default;
};

// The bulk pipes of alternate setting 0; where several qualify, the last listed of each direction.
std::optional<BulkPipePair> FindBulkPipePair(IUsbInterface& usb);

// IN allows partial reads, OUT ends transfers with a short packet and gives up after 2000 ms.
// The IN pipe keeps no time-out. A refused policy is logged and the session goes on without it.
void ConfigureAccessoryPipes(IUsbInterface& usb, BulkPipePair pipes);

// The IN pipe's transfer time-out: 250 ms while the session waits, holds or drains, else 0.
void SetInPipeTimeout(IUsbInterface& usb, uint8_t in_pipe, uint32_t milliseconds);

} // namespace quillspring
