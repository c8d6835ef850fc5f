// The real SetupAPI path under Wine: it finds no interface of either class and opens nothing, so
// the USB pump can idle there without reaching WinUSB (whose Wine exports abort the process).
#include "host/usb/winusb_access_win.h"

#include <gtest/gtest.h>

#include "common/usb_accessory_ids.h"
#include "host/usb/accessory_transport.h"

namespace quillspring {
namespace {

TEST(WinUsbDeviceAccess, FindsNoPhoneWhereThereIsNone) {
    WinUsbDeviceAccess access;
    EXPECT_EQ(access.FindInterfacePath(kAoaHandshakeInterfaceGuid), "");
    EXPECT_EQ(access.FindInterfacePath(kAoaAccessoryInterfaceGuid), "");
    EXPECT_EQ(OpenWinUsbInterface(access, kAoaAccessoryInterfaceGuid), nullptr);
    EXPECT_EQ(access.Open(""), nullptr);
    EXPECT_EQ(access.Open("\\\\?\\usb#vid_18d1&pid_2d01#none#{7e1f9a20-3c4d-4b5e-8f6a-"
                          "9d0e1b2c3d4e}"),
              nullptr);
}

TEST(WinUsbDeviceAccess, HandshakeWithoutAPhoneSaysSoOnce) {
    WinUsbDeviceAccess access;
    HandshakeNoticeState notices;
    EXPECT_FALSE(SendAccessoryHandshake(access, notices));
    EXPECT_FALSE(SendAccessoryHandshake(access, notices));
    EXPECT_EQ(notices.load(), HandshakeNotice::NoDevice);
}

} // namespace
} // namespace quillspring
