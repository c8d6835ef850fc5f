// The whole cable road under Wine: the USB pump in this process over a fake phone, and the display
// driver loaded in screen_runner on a loopback port. The phone is switched into accessory mode, its
// app asks for a mode, the driver plugs a monitor in at that mode, the host splices its messages
// into the announcement, and each way a session can end unplugs the monitor.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "common/stream_framing.h"
#include "common/stream_messages.h"
#include "host/usb/testing/usb_fixtures.h"
#include "host/usb/usb_pump_win.h"
#include "tests/testing/screen_runner_process_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Cat;
using testing::ClientMode;
using testing::FakePhone;
using testing::Message;
using testing::SessionRig;
using Type = StreamMessageType;

std::vector<uint8_t> MessageTypesOf(std::span<const uint8_t> stream) {
    std::vector<uint8_t> types;
    while (true) {
        const FrameView frame = ReadFrame(stream, kDriverMaxPayload);
        if (frame.status != FrameStatus::Complete) return types;
        types.push_back(frame.type);
        stream = stream.subspan(frame.used);
    }
}

// One phone on the cable, served by the pump until the test ends the session.
class CableSession {
public:
    explicit CableSession(uint16_t port) {
        rig_.stream.foreground.Record("paint.exe");
        phone_.Send(Cat({Message(Type::ClientName, "Pixel 8"), ClientMode(2400, 1080, 120)}));
        env_.emplace(rig_.RelayEnv());
        pump_ =
            std::async(std::launch::async, [this, port] { UsbPumpThread(*env_, &phone_, port); });
    }
    ~CableSession() { EXPECT_TRUE(Quit()); }

    // What quit does: the signal, then the driver connection; true when the pump returned.
    bool Quit() {
        rig_.quit = true;
        rig_.usb.driver_slot.ShutDown();
        return pump_.wait_for(5s) == std::future_status::ready;
    }

    SessionRig& rig() { return rig_; }
    FakePhone& phone() { return phone_; }

private:
    SessionRig rig_;
    FakePhone phone_;
    std::optional<UsbRelayEnvironment> env_;
    std::future<void> pump_;
};

enum class End { ClientBye, TrayDisconnect, PhoneUnplugged, Quit };

TEST(UsbCable, APhoneIsAMonitorAtItsModeUntilTheSessionEnds) {
    WSADATA winsock;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &winsock), 0);
    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    Runner runner(port);
    ASSERT_TRUE(runner.Started());
    ASSERT_TRUE(
        runner.WaitFor("[runner] ready: devices connect to 127.0.0.1:" + std::to_string(port)));

    size_t sessions = 0;
    for (const End end : {End::ClientBye, End::TrayDisconnect, End::PhoneUnplugged, End::Quit}) {
        SCOPED_TRACE(static_cast<int>(end));
        CableSession session(port);
        ++sessions;
        EXPECT_TRUE(runner.WaitFor(
            "[quillspring] display slot 0 plugged in for 2400x1080@120 (client mode", sessions));
        // The driver's announcement with the host's PeerVersion and the foreground application
        // spliced in right after its Hello.
        ASSERT_TRUE(session.phone().WaitForReceived(37 + 19 + 14 + 21, 20s));
        const std::vector<uint8_t> types = MessageTypesOf(session.phone().Received());
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ(std::vector<uint8_t>(types.begin(), types.begin() + 4),
                  (std::vector<uint8_t>{1, 32, 13, 11}));
        EXPECT_TRUE(session.rig().usb.driver_slot.Serving());

        switch (end) {
        case End::ClientBye:
            session.phone().Send(MakeFrame(Type::Bye, Bytes{3}));
            break;
        case End::TrayDisconnect:
            // The driver sends nothing more, so the tray's timer shuts the connection down; the
            // stream stands at a boundary and the Bye goes out at the end.
            session.rig().usb.bye.Raise(GetTickCount64());
            session.rig().usb.driver_slot.ShutDown();
            break;
        case End::PhoneUnplugged:
            session.phone().Unplug();
            break;
        case End::Quit:
            EXPECT_TRUE(session.Quit());
            break;
        }
        EXPECT_TRUE(runner.WaitFor("[quillspring] client disconnected -> display slot 0 unplugged",
                                   sessions));
        if (end == End::TrayDisconnect) {
            const Bytes got = session.phone().Received();
            ASSERT_GE(got.size(), 5u);
            EXPECT_EQ(Bytes(got.end() - 5, got.end()), MakeByeMessage());
        }
        EXPECT_TRUE(session.Quit());
        EXPECT_EQ(session.phone().OpenInterfaces(), 0);
    }
    EXPECT_EQ(runner.Stop(), 0u) << runner.Output();
    WSACleanup();
}

} // namespace
} // namespace quillspring
