/*
 * Table-driven tests of the host's pure tray helpers: rebuilding the restart command line, reading
 * the connect-notice setting, classifying the CPU-encoder cause, and mapping that cause to its
 * balloon text, name and announcer. The sign-in Run command is checked too. Each case table is
 * checked entry by entry, and the input is streamed into the failure message where that helps.
 */
#include "host/tray/host_actions.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

// Every expected line ends in a single --wait-pid=77 with no --connect-window. The second case
// shows that every earlier --wait-pid goes, not just the first, and the fourth that only the exact
// flag is dropped, since --connect-windows survives.
TEST(HostActions, RestartKeepsTheArgumentsButItsOwnWaitAndTheConnectWindow) {
    struct Case {
        const wchar_t* line;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {LR"("C:\p\quillspring_host.exe" --tray --wait-pid=1234 --connect-window)",
         LR"("C:\p\quillspring_host.exe" --tray --wait-pid=77)"},
        {LR"("C:\p\quillspring_host.exe" --wait-pid=1 --tray --wait-pid=2)",
         LR"("C:\p\quillspring_host.exe" --tray --wait-pid=77)"},
        {LR"("C:\p\quillspring_host.exe" --tray)",
         LR"("C:\p\quillspring_host.exe" --tray --wait-pid=77)"},
        {LR"("C:\p\quillspring_host.exe" --connect-windows --tray)",
         LR"("C:\p\quillspring_host.exe" --connect-windows --tray --wait-pid=77)"},
        {LR"("C:\p\quillspring_host.exe" --connect-window)",
         LR"("C:\p\quillspring_host.exe" --wait-pid=77)"},
    };
    // The kept arguments stay in their order and the new pid is appended after them, as every
    // expected line shows.
    for (const Case& c : cases) EXPECT_EQ(RestartCommandLine(c.line, 77), c.expected);
}

TEST(HostActions, ConnectNoticeSetting) {
    struct Case {
        const char* setting;
        bool usb, wifi;
    };
    // An unknown value such as garbage behaves like wifi here: no notice for USB (false), a notice
    // for Wi-Fi (true).
    constexpr Case cases[] = {{"always", true, true},
                              {"off", false, false},
                              {"wifi", false, true},
                              {"garbage", false, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(ConnectNoticeWanted(c.setting, false), c.usb) << c.setting;
        EXPECT_EQ(ConnectNoticeWanted(c.setting, true), c.wifi) << c.setting;
    }
}

TEST(HostActions, CpuEncoderCauseAndBalloon) {
    using C = CpuEncoderCause;
    struct Case {
        int kind;
        bool portable, hardware;
        C cause;
    };
    // In these rows, hardware false gives NoDriver whether or not the host is portable. Hardware
    // true gives Portable when portable and Other when not. The kind-1 row gives None.
    constexpr Case cases[] = {{1, true, false, C::None},
                              {3, true, false, C::NoDriver},
                              {4, true, true, C::Portable},
                              {3, false, true, C::Other},
                              {4, false, false, C::NoDriver}};
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyCpuEncoderCause(c.kind, c.portable, c.hardware), c.cause) << c.kind;
    }
    // Each non-None cause maps to its own balloon string id.
    EXPECT_EQ(CpuEncoderBalloonTextId(C::Portable), 1218u);
    EXPECT_EQ(CpuEncoderBalloonTextId(C::NoDriver), 1219u);
    EXPECT_EQ(CpuEncoderBalloonTextId(C::Other), 1220u);
    EXPECT_STREQ(CpuEncoderCauseName(C::NoDriver), "nodriver");
    EXPECT_STREQ(CpuEncoderCauseName(C::None), "");

    // Note returns true only when the cause differs from the remembered one. A repeated Portable
    // is false, and None is false but resets the remembered cause, so Portable after Other is
    // announced again.
    CpuEncoderAnnouncer announcer;
    EXPECT_TRUE(announcer.Note(C::Portable));
    EXPECT_FALSE(announcer.Note(C::Portable));
    EXPECT_FALSE(announcer.Note(C::None));
    EXPECT_EQ(announcer.Current(), C::None);
    EXPECT_TRUE(announcer.Note(C::Other));
    EXPECT_TRUE(announcer.Note(C::Portable));
}

// The path contains a space, so it is quoted, and --tray follows the closing quote.
TEST(HostActions, RunValueQuotesThePath) {
    EXPECT_EQ(StartAtSignInCommand(LR"(C:\Program Files\QuillSpring\quillspring_host.exe)"),
              LR"("C:\Program Files\QuillSpring\quillspring_host.exe" --tray)");
}

} // namespace
} // namespace quillspring
