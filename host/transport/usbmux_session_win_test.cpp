// The iOS cable tier end to end over loopback: the tier's thread against the fake Apple Mobile
// Device Service, each tunnel run as a socket session to a fake display driver, and a device app
// listening behind the tunnel in the clear.
#include "host/transport/usbmux_session_win.h"

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/stream_framing.h"
#include "host/base/log.h"
#include "host/power/keep_awake.h"
#include "host/stream/host_messages.h"
#include "host/stream/testing/stream_builders.h"
#include "host/stream/testing/test_winsock.h"
#include "host/transport/testing/socket_tier_fakes_win.h"
#include "host/usbmux/tcp_usbmux_transport_win.h"
#include "host/usbmux/testing/fake_usbmux_service_win.h"
#include "host/usbmux/usbmux_thread.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::DriverHello;
using stream_testing::Frame;
using stream_testing::VideoFrame;
using testing::FakeDisplayDriver;
using testing::FakeUsbmuxService;
using testing::NoPowerRequests;
using testing::StreamMessage;
using testing::TestDeviceApp;
using testing::TestDeviceConnection;
using testing::Type;
using testing::WaitUntil;

constexpr uint32_t kTestReplyTimeoutMs = 1000;

// The next message from the host, which must be of that type.
std::optional<StreamMessage> Expect(TestDeviceConnection& device, StreamMessageType type) {
    std::optional<StreamMessage> m = device.Next();
    EXPECT_TRUE(m) << "no message where " << int(Type(type)) << " was due";
    if (!m) return m;
    EXPECT_EQ(m->type, Type(type));
    return m;
}

// The tier on its own thread with its own registry, against the fake service and a fake driver,
// as start-up runs it. The advisory reads the tier's own unreachable flag, as the host's does.
class UsbmuxCableTier : public ::testing::Test {
protected:
    UsbmuxCableTier() : keep_awake_(power_, {}), registry_() {
        env_ = std::make_unique<SessionEnvironment>(
            SessionEnvironment{stream_, keep_awake_, {}, {}, {}, {}});
    }
    void SetUp() override { ASSERT_TRUE(service_.Start()); }
    ~UsbmuxCableTier() override {
        Quit();
        service_.Stop();
    }

    FakeUsbmuxService::Device Ipad(int32_t id = 5, std::string serial = "DMPXK0AAAAAA") {
        return {id, std::move(serial), "USB", {{kUsbmuxDeviceAppPort, app_.port()}}};
    }

    // `serve_done` runs on the tier's thread after each tunnel's session.
    void StartTier(uint16_t driver_port, std::function<void()> serve_done = {}) {
        const SocketTierContext context{env_.get(), &registry_, [this] { return quit_.load(); },
                                        driver_port};
        auto advisory = [this] {
            return MakeHostTransportsMessage(HostTransportsValue(false, unreachable_.load()));
        };
        UsbmuxThreadConfig config;
        config.openTransport = TcpUsbmuxTransportFactory(service_.port(), kTestReplyTimeoutMs);
        config.serve = ServeTunnelSocket(
            [context, advisory, serve_done](SOCKET tunnel, const UsbmuxDevice& device) {
                UsbmuxDeviceSession(context, advisory, tunnel, device);
                if (serve_done) serve_done();
            });
        config.quitRequested = [this] { return quit_.load(); };
        // The tier's waits are recorded and cut short, so that its back-off costs no time.
        config.waitForQuit = [this](uint32_t ms) {
            if (on_wait_) on_wait_(ms);
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, 10ms, [this] { return quit_.load(); });
        };
        config.serviceUnreachable = &unreachable_;
        tier_ = std::thread([config] { UsbmuxThread(config); });
    }

    // As the tray's Quit: the quit signal, every socket session stopped, the tier joined.
    void Quit() {
        if (!tier_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        registry_.StopAll();
        tier_.join();
    }

    // First: the members below open sockets.
    struct Winsock {
        Winsock() { stream_testing::StartWinsockForTests(); }
    } winsock_;
    StreamProcessState stream_;
    NoPowerRequests power_;
    KeepAwakeState keep_awake_;
    std::unique_ptr<SessionEnvironment> env_;
    SocketSessionRegistry registry_;
    FakeUsbmuxService service_;
    TestDeviceApp app_;
    std::atomic<bool> unreachable_{false};
    std::function<void(uint32_t)> on_wait_; // set before StartTier
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread tier_;
};

TEST_F(UsbmuxCableTier, IpadStreamsThroughTheTunnelAndGetsByeOnQuit) {
    FakeDisplayDriver driver;
    service_.Attach({2, "f0e1d2c3b4a5", "Network", {}});
    service_.Attach(Ipad(5, "DMPXK0AAAAAA"));
    ScopedLogCapture log;
    StartTier(driver.port());
    const auto device = app_.Accept();
    ASSERT_TRUE(device);

    // Device to driver: byte for byte, a large message of no type the host reads included.
    Bytes blob(200000);
    std::mt19937 rng(11);
    for (uint8_t& b : blob) b = static_cast<uint8_t>(rng());
    const Bytes upstream = Cat({Frame(StreamMessageType::ClientName, {'i', 'P', 'a', 'd'}),
                                Frame(0x70, blob), Frame(StreamMessageType::KeyframeRequest)});
    ASSERT_TRUE(device->Send(upstream));
    EXPECT_EQ(driver.WaitForReceived(upstream.size(), 5s), upstream);
    ASSERT_TRUE(WaitUntil([&] {
        const auto views = registry_.Snapshot();
        return views.size() == 1 && views[0].client_name == "iPad" && views[0].driver_dialled;
    }));

    // Driver to device: the advisory first, then the driver's stream with the host's messages
    // spliced in at its boundaries, the frame's bytes unchanged.
    const Bytes frame = VideoFrame(300000, 0x5a);
    ASSERT_TRUE(driver.Send(Cat({DriverHello(2732, 2048, 1), frame})));
    std::optional<StreamMessage> m = Expect(*device, StreamMessageType::HostTransports);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.at(0), 0) << "the service is reachable";
    Expect(*device, StreamMessageType::Hello);
    Expect(*device, StreamMessageType::PeerVersion);
    m = Expect(*device, StreamMessageType::VideoFrame);
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::equal(m->payload.begin(), m->payload.end(), frame.begin() + kFrameHeaderSize,
                           frame.end()));

    const auto start = std::chrono::steady_clock::now();
    std::thread quitting([this] { Quit(); });
    Expect(*device, StreamMessageType::Bye);
    EXPECT_TRUE(device->EndedCleanly());
    quitting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(driver.WaitForClosed(5s));
    EXPECT_EQ(ActiveSocketSessions.load(), 0);

    const auto requests = service_.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].messageType, "Connect");
    EXPECT_EQ(requests[1].deviceId, "5") << "the Network entry is not a cable";
    for (const char* line : {
             "[bridge] usbmux: tunnel up -> device 5 (DMPXK0AAAAAA) :27184\n",
             "[bridge] usbmux: device 5 (DMPXK0AAAAAA) connected (1 session active)\n",
             "[bridge] wifi: CLEAR-TEXT session (usbmux/cable)\n",
             "[bridge] usbmux: session ended; 0 still active\n",
         }) {
        EXPECT_TRUE(log.Contains(line)) << line << "in\n" << log.Text();
    }
}

TEST_F(UsbmuxCableTier, DetachEndsTheSessionAndTheNextAttachIsServed) {
    FakeDisplayDriver driver;
    driver.SetGreeting(DriverHello(1668, 2388, 1));
    service_.Attach(Ipad(5));
    ScopedLogCapture log;
    StartTier(driver.port());
    auto device = app_.Accept();
    ASSERT_TRUE(device);
    Expect(*device, StreamMessageType::HostTransports);
    Expect(*device, StreamMessageType::Hello);
    ASSERT_TRUE(device->Send(Frame(StreamMessageType::ClientName, {'A'})));
    ASSERT_EQ(driver.WaitForReceived(6, 5s).size(), 6u);

    // The cable is pulled while the session relays: the service cuts the tunnel.
    service_.Detach(5);
    EXPECT_TRUE(device->EndedCleanly());
    EXPECT_TRUE(driver.WaitForClosed(5s));
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = log.Text();
        return text.find("no USB device attached - waiting", text.find("session ended")) !=
               std::string::npos;
    })) << log.Text();
    EXPECT_EQ(ActiveSocketSessions.load(), 0);
    EXPECT_TRUE(registry_.Snapshot().empty());

    // Plugged in again: a new tunnel, a new session, a new driver connection.
    service_.Attach(Ipad(6));
    device = app_.Accept();
    ASSERT_TRUE(device);
    Expect(*device, StreamMessageType::HostTransports);
    Expect(*device, StreamMessageType::Hello);
    EXPECT_EQ(driver.accepted(), 2);
    EXPECT_TRUE(log.Contains("[bridge] usbmux: device 6 (DMPXK0AAAAAA) connected (1 session "
                             "active)\n"));
}

TEST_F(UsbmuxCableTier, ServiceGoingAwayEndsTheSessionAndTheTierComesBackAfterBackOff) {
    FakeDisplayDriver driver;
    driver.SetGreeting(DriverHello(1179, 2556, 1));
    service_.Attach(Ipad(5));
    const uint16_t service_port = service_.port();
    std::mutex waits_mutex;
    std::vector<uint32_t> waits;
    std::vector<bool> unreachable_while_waiting;
    on_wait_ = [&](uint32_t ms) {
        std::lock_guard<std::mutex> lock(waits_mutex);
        waits.push_back(ms);
        unreachable_while_waiting.push_back(unreachable_.load());
        if (waits.size() == 2) {
            EXPECT_TRUE(service_.Start(service_port));
        }
    };
    ScopedLogCapture log;
    StartTier(driver.port());
    auto device = app_.Accept();
    ASSERT_TRUE(device);
    Expect(*device, StreamMessageType::HostTransports);

    // The service stops (an update, say): the tunnel goes with it.
    service_.Stop();
    EXPECT_TRUE(device->EndedCleanly());

    // After two waits of 2000 ms it is back, with the device still attached.
    device = app_.Accept(20s);
    ASSERT_TRUE(device);
    const std::optional<StreamMessage> m = Expect(*device, StreamMessageType::HostTransports);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.at(0), 0) << "the flag is cleared before the session starts";
    Expect(*device, StreamMessageType::Hello);
    EXPECT_FALSE(unreachable_.load());
    {
        std::lock_guard<std::mutex> lock(waits_mutex);
        EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 2000}));
        EXPECT_EQ(unreachable_while_waiting, (std::vector<bool>{true, true}));
    }
    const std::string text = log.Text();
    const std::string away = "[bridge] usbmux: Apple Mobile Device Service not reachable";
    ASSERT_NE(text.find(away), std::string::npos) << text;
    EXPECT_EQ(text.find(away, text.find(away) + 1), std::string::npos) << "reported once";
    EXPECT_LT(text.find("session ended; 0 still active"), text.find(away));
}

TEST_F(UsbmuxCableTier, DriverDownHoldsTheDeviceUntilTheDriverListens) {
    FakeDisplayDriver driver(/*down=*/true);
    driver.SetGreeting(DriverHello(2048, 1536, 1));
    service_.Attach(Ipad(5));
    ScopedLogCapture log;
    StartTier(driver.port());
    const auto device = app_.Accept();
    ASSERT_TRUE(device);
    Expect(*device, StreamMessageType::Hello); // the sizeless intro
    Expect(*device, StreamMessageType::PeerVersion);
    std::optional<StreamMessage> m = Expect(*device, StreamMessageType::DriverStatus);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.at(0), 4);
    const Bytes held = Frame(StreamMessageType::ClientName, {'H', 'e', 'l', 'd'});
    ASSERT_TRUE(device->Send(held));

    driver.Up();
    do {
        m = device->Next();
        ASSERT_TRUE(m);
    } while (!(m->type == Type(StreamMessageType::DriverStatus) && m->payload.at(0) == 0));
    // The session's advisory comes before the driver's first byte.
    Expect(*device, StreamMessageType::HostTransports);
    Expect(*device, StreamMessageType::Hello);
    EXPECT_EQ(driver.WaitForReceived(held.size(), 5s), held);
    EXPECT_TRUE(log.Contains("[bridge] usbmux: driver not listening on 127.0.0.1:27184 "
                             "\xE2\x80\x94 holding session, honest status to client\n"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[bridge] usbmux: driver is back after hold \xE2\x80\x94 "
                             "relaying\n"));
}

TEST_F(UsbmuxCableTier, QuitEndsAHeldSessionPromptly) {
    FakeDisplayDriver driver(/*down=*/true);
    service_.Attach(Ipad(5));
    StartTier(driver.port());
    const auto device = app_.Accept();
    ASSERT_TRUE(device);
    Expect(*device, StreamMessageType::Hello);
    ASSERT_TRUE(WaitUntil([] { return HeldSocketSessions.load() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    std::thread quitting([this] { Quit(); });
    // Whole messages to the end (a Bye among them unless the hold saw the quit signal first).
    EXPECT_TRUE(device->EndedCleanly());
    quitting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(HeldSocketSessions.load(), 0);
    EXPECT_EQ(ActiveSocketSessions.load(), 0);
    EXPECT_EQ(driver.accepted(), 0);
}

// Quit began (every socket session stopped) just as a tunnel came up: the tunnel is closed
// unserved, nothing is dialled and nothing waits on it.
TEST_F(UsbmuxCableTier, TunnelUpAfterEverySessionWasStoppedIsClosedUnserved) {
    FakeDisplayDriver driver;
    service_.Attach(Ipad(5));
    registry_.StopAll();
    ScopedLogCapture log;
    // The quit signal follows once the first tunnel has been dealt with.
    StartTier(driver.port(), [this] { quit_ = true; });
    const auto device = app_.Accept();
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->Next()) << "not a byte over a refused tunnel";
    EXPECT_TRUE(device->EndedCleanly());
    const auto start = std::chrono::steady_clock::now();
    Quit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(driver.accepted(), 0);
    EXPECT_EQ(ActiveSocketSessions.load(), 0);
    EXPECT_TRUE(log.Contains("[bridge] usbmux: device 5 (DMPXK0AAAAAA) tunnel up while the host "
                             "stops; closing it\n"))
        << log.Text();
    EXPECT_FALSE(log.Contains("connected ("));
}

} // namespace
} // namespace quillspring
