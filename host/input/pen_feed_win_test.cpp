// The pen feed's Windows calls under Wine: the HID queries on Wine's own virtual HID collections,
// the missing configuration-manager calls, and the collection write through a message pipe that
// plays the pen's HID collection.
#include "host/input/pen_feed_win.h"

#include <windows.h>

#include <setupapi.h>
#include <winternl.h> // NTSTATUS, which hidpi.h uses without declaring

#include <gtest/gtest.h>

// hidpi.h needs hidusage.h first, and none of them declares extern "C" itself.
// clang-format off
extern "C" {
#include <hidusage.h>
#include <hidpi.h>
#include <hidsdi.h>
}
// clang-format on

namespace quillspring {
namespace {

// HID interfaces as SetupDi lists them (Wine's configuration-manager list fails).
std::vector<std::wstring> SetupDiHidInterfaces() {
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    std::vector<std::wstring> paths;
    const HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &data); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        std::vector<uint8_t> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

TEST(PenFeedWindows, RefusesOtherVendorsCollectionsAndCannotTellTheParentUnderWine) {
    const std::vector<std::wstring> paths = SetupDiHidInterfaces();
    if (paths.empty()) GTEST_SKIP() << "no HID interfaces on this system";
    for (const std::wstring& path : paths) {
        EXPECT_FALSE(QualifiesAsPenFeedCollection(path));
        // Wine has no interface properties: the lookup comes back empty instead of aborting.
        EXPECT_FALSE(IsPenDriverCollection(path));
    }
    EXPECT_FALSE(QualifiesAsPenFeedCollection(L"\\\\?\\hid#no_such_device"));
}

TEST(PenFeedWindows, WithoutADriverTheFeedStaysClosed) {
    PenFeed feed(WindowsPenFeedSystem());
    EXPECT_FALSE(feed.Open());
    EXPECT_STREQ(feed.Name(), "none");
}

TEST(PenFeedWindows, WritesOutputReportsToTheTestCollectionUntilItGoesAway) {
    const std::wstring name =
        L"\\\\.\\pipe\\QuillSpringNibFeedTest" + std::to_wstring(GetCurrentProcessId());
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                           0, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    PenFeed feed(WindowsPenFeedSystem(name));
    ASSERT_TRUE(feed.Open());
    EXPECT_EQ(feed.Mode(), PenFeedMode::Collection);
    ASSERT_TRUE(feed.Submit(BuildHidPenReport(0x11, 100, 200, 300, -400, 500, 600)));

    uint8_t message[64];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server, message, sizeof message, &got, nullptr));
    ASSERT_EQ(got, 14u); // one message per report
    EXPECT_EQ(message[0], 2);
    EXPECT_EQ(DecodeHidPenReport(std::span(message, 14))->x, 100);

    CloseHandle(server);
    EXPECT_FALSE(feed.Submit(BuildHidPenReport(0x10, 1, 2, 0, 0, 0, 0)));
    EXPECT_EQ(GetLastError(),
              static_cast<DWORD>(ERROR_NO_DATA)); // the write's error, after the close
    EXPECT_EQ(feed.Mode(), PenFeedMode::None);
}

} // namespace
} // namespace quillspring
