// The USB pump on Windows: announces that the host wants USB devices, watches for arrivals of the
// handshake and accessory interfaces, dials the display driver over loopback TCP and runs the
// portable pump with them. Start-up runs it as HostHooks::usb_pump (its own thread in tray mode,
// the main thread in console mode); it returns once env.quitting says so.
#pragma once

#include <cstdint>

#include "host/stream/host_messages.h"
#include "host/usb/usb_device.h"
#include "host/usb/usb_relay.h"

namespace quillspring {

// `access`: the phones (null: WinUSB). `driver_port`: the driver's listener (tests move it).
void UsbPumpThread(const UsbRelayEnvironment& env, IUsbDeviceAccess* access = nullptr,
                   uint16_t driver_port = kDisplayDriverPort);

} // namespace quillspring
