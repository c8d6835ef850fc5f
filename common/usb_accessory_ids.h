// The names by which the host and the device-host service meet over Android phones on the cable:
// the device interfaces the host looks for, and the named mutex whose existence tells the service
// that the host wants USB devices.
#pragma once

#include "common/guid.h"

namespace quillspring {

// A phone the service has bound to WinUSB, before the accessory switch. The service writes this
// GUID on every phone it claims.
inline constexpr Guid kAoaHandshakeInterfaceGuid{
    0xC2D4E5F6, 0x1A2B, 0x3C4D, {0x5E, 0x6F, 0x7A, 0x8B, 0x9C, 0x0D, 0x1E, 0x2F}};

// A phone in accessory mode; a driver package outside the product assigns it.
inline constexpr Guid kAoaAccessoryInterfaceGuid{
    0x7E1F9A20, 0x3C4D, 0x4B5E, {0x8F, 0x6A, 0x9D, 0x0E, 0x1B, 0x2C, 0x3D, 0x4E}};

// Created by the host's USB pump without ownership and kept open until the host exits; the service
// claims phones for WinUSB only while it exists.
inline constexpr const wchar_t* kUsbWantedMutexName = L"Global\\QuillSpring.UsbWanted";

} // namespace quillspring
