// The cable tier's device access on Windows: SetupAPI finds a present interface of a class, the
// interface is opened for overlapped I/O, and WinUSB does the transfers.
//
// Wine has no USB devices: SetupAPI finds nothing there, so nothing here reaches WinUSB, whose
// Wine exports abort the process when called. Tests of the logic above use the fake phone.
#pragma once

#include "host/usb/usb_device.h"

namespace quillspring {

class WinUsbDeviceAccess final : public IUsbDeviceAccess {
public:
    std::string FindInterfacePath(const Guid& interface_class) override;
    std::unique_ptr<IUsbInterface> Open(const std::string& path) override;
};

} // namespace quillspring
