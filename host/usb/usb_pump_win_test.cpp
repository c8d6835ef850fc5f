// The USB pump's Windows glue under Wine: idling on the real SetupAPI (no phone, no device
// notifications there), and the whole cable road over the fake phone to a display driver on a
// loopback port: the driver's own listener and client connections, with the test in the
// adapter's place plugging a monitor in at the mode the phone asks for.
#include "host/usb/usb_pump_win.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

#include "common/stream_framing.h"
#include "common/stream_messages.h"
#include "common/usb_accessory_ids.h"
#include "drivers/display/stream/client_connection.h"
#include "drivers/display/stream/device_listener.h"
#include "host/base/log.h"
#include "host/stream/host_messages.h"
#include "host/stream/peer_version.h"
#include "host/usb/testing/usb_fixtures.h"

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

class Winsock {
public:
    Winsock() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (started_) WSACleanup();
    }

private:
    bool started_ = false;
};

class RunningPump {
public:
    RunningPump(SessionRig& rig, IUsbDeviceAccess* access, uint16_t port) : rig_(rig) {
        env_.emplace(rig.RelayEnv());
        pump_ = std::async(std::launch::async,
                           [this, access, port] { UsbPumpThread(*env_, access, port); });
    }
    ~RunningPump() {
        if (pump_.valid() && pump_.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "the pump was still running";
            Quit();
            pump_.wait();
        }
    }
    // What quit does: the signal, then the USB session's driver connection; true when the pump
    // returned within a second.
    bool Quit() {
        rig_.quit = true;
        rig_.usb.driver_slot.ShutDown();
        return pump_.wait_for(1s) == std::future_status::ready;
    }

private:
    SessionRig& rig_;
    std::optional<UsbRelayEnvironment> env_;
    std::future<void> pump_;
};

TEST(UsbPumpThread, IdlesWithoutPhonesAndEndsAtQuit) {
    Winsock winsock;
    ScopedLogCapture log;
    SessionRig rig;
    RunningPump pump(rig, nullptr, 1);
    // Waits for the pump's first pass to end in its idle wait, however long the machine takes.
    const char* const idle =
        "[bridge] no device on handshake or accessory interface; waiting for plug-in\n";
    for (int i = 0; i < 1000 && !log.Contains(idle); ++i) Sleep(10);
    EXPECT_TRUE(log.Contains(idle));
    // The service can tell that the host wants USB devices.
    const HANDLE wanted = OpenMutexW(SYNCHRONIZE, FALSE, kUsbWantedMutexName);
    EXPECT_NE(wanted, nullptr);
    if (wanted) CloseHandle(wanted);
    EXPECT_TRUE(pump.Quit());
    EXPECT_EQ(rig.usb.bridge_state, UsbBridgeState::Searching);
}

// The display driver's end: its listener on a port the system picks and one client connection
// per session; the test plugs each monitor in when the device has asked for its mode.
class TestDisplayDriver {
public:
    TestDisplayDriver() {
        ok_ = listener_.Start([this](SocketHandle socket) { Accept(socket); }, 0,
                              kDeviceListenerBacklog) == kHrOk;
    }
    ~TestDisplayDriver() {
        listener_.Stop();
        std::vector<std::shared_ptr<ClientConnection>> connections;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connections.swap(connections_);
        }
        for (const auto& connection : connections) connection->Close();
    }

    bool ok() const { return ok_; }
    uint16_t Port() const { return listener_.Port(); }

    // The n-th connection once its device asked for a mode.
    std::shared_ptr<ClientConnection> WaitForMode(size_t n, ClientModeRequest& mode) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return modes_.size() > n; })) return nullptr;
        mode = modes_[n];
        return connections_[n];
    }
    // Whether the n-th monitor was unplugged by the host closing its connection.
    bool WaitForUnplug(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return unplugged_.size() > n && unplugged_[n]; });
    }

private:
    void Accept(SocketHandle socket) {
        const std::shared_ptr<ClientConnection> connection = CreateClientConnection(socket);
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t n = connections_.size();
        connection->SetClientModeCallback([this, n](uint32_t w, uint32_t h, uint32_t hz) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (modes_.size() == n) modes_.push_back({w, h, hz});
            changed_.notify_all();
        });
        connection->SetDisconnectedCallback([this, n] {
            std::lock_guard<std::mutex> lock(mutex_);
            unplugged_.resize(std::max(unplugged_.size(), n + 1));
            unplugged_[n] = true;
            changed_.notify_all();
        });
        connection->SetDisplayId(
            {0x72D0952D, 0x1DFD, 0x4C10, {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, 0x01}});
        EXPECT_TRUE(connection->Start());
        connections_.push_back(connection);
    }

    DeviceListener listener_;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<ClientConnection>> connections_;
    std::vector<ClientModeRequest> modes_;
    std::vector<bool> unplugged_;
};

std::vector<uint8_t> MessageTypesOf(std::span<const uint8_t> stream) {
    std::vector<uint8_t> types;
    while (true) {
        const FrameView frame = ReadFrame(stream, kDriverMaxPayload);
        if (frame.status != FrameStatus::Complete) return types;
        types.push_back(frame.type);
        stream = stream.subspan(frame.used);
    }
}

enum class SessionEnd { TrayDisconnect, ClientBye, PhoneUnplugged, DriverCloses, Quit };

const char* Name(SessionEnd end) {
    switch (end) {
    case SessionEnd::TrayDisconnect:
        return "tray Disconnect";
    case SessionEnd::ClientBye:
        return "the app's Bye";
    case SessionEnd::PhoneUnplugged:
        return "phone unplugged";
    case SessionEnd::DriverCloses:
        return "driver closes";
    case SessionEnd::Quit:
        return "quit";
    }
    return "";
}

// A claimed phone is switched into accessory mode, its app asks for 2400x1080 at 120 Hz, the
// driver plugs a monitor in at that mode and streams to it with the host's messages spliced in,
// and the session ends in each way a session can end, always with the monitor unplugged and the
// pump's threads joined.
TEST(UsbPumpThread, ServesAPhoneToTheDisplayDriverAndEndsEachWay) {
    Winsock winsock;
    for (const SessionEnd end :
         {SessionEnd::TrayDisconnect, SessionEnd::ClientBye, SessionEnd::PhoneUnplugged,
          SessionEnd::DriverCloses, SessionEnd::Quit}) {
        SCOPED_TRACE(Name(end));
        ScopedLogCapture log;
        TestDisplayDriver driver;
        ASSERT_TRUE(driver.ok());
        SessionRig rig;
        rig.stream.foreground.Record("paint.exe");
        FakePhone phone; // claimed by the service, not yet an accessory
        phone.Send(Cat({Message(Type::ClientName, "Pixel 8"), ClientMode(2400, 1080, 120)}));
        RunningPump pump(rig, &phone, driver.Port());

        ClientModeRequest mode;
        const std::shared_ptr<ClientConnection> monitor = driver.WaitForMode(0, mode);
        ASSERT_NE(monitor, nullptr);
        EXPECT_EQ(mode, (ClientModeRequest{2400, 1080, 120}));
        ASSERT_EQ(monitor->Bind({2400, 1080, 120, 1, 20'000'000, kCodecH264, 3}), kHrOk);
        EncodedFrame frame;
        frame.data.assign(30'000, 0xAB);
        frame.keyframe = true;
        monitor->SubmitFrame(frame);

        // Hello at the asked mode, the host's PeerVersion and the foreground application right
        // after it, then the driver's DisplayId and the frame.
        const size_t opening = 37 + MakeHostPeerVersion({}).size() +
                               MakeForegroundAppMessage("paint.exe").size() + 21 + 5 + 12 +
                               frame.data.size();
        ASSERT_TRUE(phone.WaitForReceived(opening, 10s)) << phone.Received().size();
        const Bytes got = phone.Received();
        EXPECT_EQ(MessageTypesOf(got), (std::vector<uint8_t>{1, 32, 13, 11, 3}));
        const std::optional<HelloMessage> hello =
            ParseHello(std::span(got).subspan(kFrameHeaderSize, kHelloPayloadSize));
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->width, 2400u);
        EXPECT_EQ(hello->height, 1080u);
        EXPECT_TRUE(rig.usb.driver_slot.Serving());
        EXPECT_EQ(rig.usb.bridge_state, UsbBridgeState::Streaming);
        // Kept by the reader once it has forwarded the name.
        for (int i = 0; i < 1000 && rig.usb.client.Get().name.empty(); ++i) Sleep(10);
        EXPECT_EQ(rig.usb.client.Get().name, "Pixel 8");

        switch (end) {
        case SessionEnd::TrayDisconnect:
            rig.usb.bye.Raise(GetTickCount64());
            monitor->SubmitFrame(frame);
            ASSERT_TRUE(phone.WaitForReceived(got.size() + 17 + frame.data.size() + 5, 10s));
            EXPECT_EQ(MessageTypesOf(phone.Received()),
                      (std::vector<uint8_t>{1, 32, 13, 11, 3, 3, 9}));
            break;
        case SessionEnd::ClientBye:
            phone.Send(MakeFrame(Type::Bye, Bytes{3}));
            break;
        case SessionEnd::PhoneUnplugged:
            phone.Unplug();
            break;
        case SessionEnd::DriverCloses:
            monitor->Close();
            break;
        case SessionEnd::Quit:
            EXPECT_TRUE(pump.Quit());
            break;
        }
        if (end != SessionEnd::DriverCloses) {
            EXPECT_TRUE(driver.WaitForUnplug(0));
        }
        EXPECT_TRUE(pump.Quit());
        EXPECT_EQ(phone.OpenInterfaces(), 0);
        EXPECT_FALSE(rig.usb.driver_slot.Serving());
        if (end != SessionEnd::Quit) {
            EXPECT_TRUE(log.Contains("[bridge] session ended; reconnecting")) << log.Text();
        }
        EXPECT_EQ(rig.stream.host_to_device_bytes.load(), phone.Received().size());
    }
}

} // namespace
} // namespace quillspring
