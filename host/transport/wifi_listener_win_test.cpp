#include "host/transport/wifi_listener_win.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/stream_framing.h"
#include "host/base/log.h"
#include "host/pairing/host_identity.h"
#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/test_device.h"
#include "host/power/keep_awake.h"
#include "host/stream/host_messages.h"
#include "host/stream/testing/stream_builders.h"
#include "host/stream/testing/test_winsock.h"
#include "host/transport/key_derivation.h"
#include "host/transport/pairing_qr_key.h"
#include "host/transport/testing/socket_tier_fakes_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using stream_testing::Cat;
using stream_testing::DriverHello;
using stream_testing::Frame;
using stream_testing::VideoFrame;
using testing::FakeDisplayDriver;
using testing::NoPowerRequests;
using testing::StreamMessage;
using testing::TestDeviceConnection;
using testing::Type;
using testing::WaitUntil;

// A device's connection before it speaks records: the pairing exchange.
class PlainConnection {
public:
    explicit PlainConnection(uint16_t port) : socket_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const DWORD timeout_ms = 5000;
        if (socket_ == INVALID_SOCKET ||
            setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                       sizeof timeout_ms) != 0 ||
            connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            Close();
        }
    }
    ~PlainConnection() { Close(); }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;

    bool connected() const { return socket_ != INVALID_SOCKET; }
    bool Send(const std::vector<uint8_t>& bytes) {
        return send(socket_, reinterpret_cast<const char*>(bytes.data()),
                    static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }
    // Up to size bytes: fewer when the host closed, failed or kept quiet for 5 s.
    std::vector<uint8_t> Receive(size_t size) {
        std::vector<uint8_t> bytes(size);
        size_t done = 0;
        while (done < size) {
            const int n = recv(socket_, reinterpret_cast<char*>(bytes.data() + done),
                               static_cast<int>(size - done), 0);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }
    SOCKET Release() {
        const DWORD no_timeout = 0;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&no_timeout),
                   sizeof no_timeout);
        return std::exchange(socket_, INVALID_SOCKET);
    }

private:
    void Close() {
        if (socket_ != INVALID_SOCKET) closesocket(std::exchange(socket_, INVALID_SOCKET));
    }

    SOCKET socket_;
};

// The listener on a free port, with its own registry and a fake driver on another.
class WifiListenerTest : public ::testing::Test {
protected:
    WifiListenerTest() : keep_awake_(power_, {}), registry_() {
        stream_testing::StartWinsockForTests();
        env_ = std::make_unique<SessionEnvironment>(
            SessionEnvironment{stream_, keep_awake_, {}, {}, {}, {}});
    }
    ~WifiListenerTest() override { Stop(); }

    void Start(uint16_t driver_port, const std::function<void(WifiListenerConfig&)>& adjust = {}) {
        WifiListenerConfig config;
        config.port = 0;
        config.tier = {env_.get(), &registry_, [this] { return quit_.load(); }, driver_port};
        config.host_transports = [] { return MakeHostTransportsMessage(1); };
        if (adjust) adjust(config);
        listener_ = std::thread([config] { WifiListenerThread(config); });
        ASSERT_TRUE(WaitUntil([] { return WifiListeningPort() != 0; }));
        port_ = WifiListeningPort();
    }
    void Stop() {
        if (!listener_.joinable()) return;
        quit_ = true;
        registry_.StopAll();
        listener_.join();
    }
    WifiSessionKeys PskKeys() const { return DeriveWifiKeysFromPsk(PairingQrKey()); }
    SocketSessionId OnlySession() {
        const auto views = registry_.Snapshot();
        return views.size() == 1 ? views[0].id : kNoSocketSession;
    }

    StreamProcessState stream_;
    NoPowerRequests power_;
    KeepAwakeState keep_awake_;
    std::unique_ptr<SessionEnvironment> env_;
    SocketSessionRegistry registry_;
    std::atomic<bool> quit_{false};
    std::thread listener_;
    uint16_t port_ = 0;
};

TEST_F(WifiListenerTest, SealedSessionRelaysBothWaysAndTheTrayByeComesBetweenMessages) {
    FakeDisplayDriver driver;
    Start(driver.port());
    ScopedLogCapture log;
    TestDeviceConnection device(port_, PskKeys());
    ASSERT_TRUE(device.connected());
    const std::vector<uint8_t> name = Frame(StreamMessageType::ClientName, {'T', 'a', 'b'});
    ASSERT_TRUE(device.Send(name));

    // The device's bytes reach the driver as they were.
    EXPECT_EQ(driver.WaitForReceived(name.size(), 5s), name);
    ASSERT_TRUE(WaitUntil([&] {
        const auto views = registry_.Snapshot();
        return views.size() == 1 && views[0].client_name == "Tab";
    }));
    EXPECT_EQ(registry_.Snapshot().at(0).peer_address, "127.0.0.1") << "as the accept saw it";

    // The driver's stream reaches the device whole, with the host's messages between them.
    const std::vector<uint8_t> hello = DriverHello(1920, 1080, 1);
    const std::vector<uint8_t> frame = VideoFrame(300000, 0x77);
    ASSERT_TRUE(driver.Send(Cat({hello, frame})));
    std::optional<StreamMessage> m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::HostTransports));
    EXPECT_EQ(m->payload.at(0), 1);
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::Hello));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::PeerVersion));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::VideoFrame));
    EXPECT_EQ(m->payload.size(), frame.size() - kFrameHeaderSize);
    EXPECT_TRUE(std::equal(m->payload.begin(), m->payload.end(), frame.begin() + kFrameHeaderSize));

    // Half a frame is on its way when the tray disconnects the device: the Bye waits for its end.
    const std::vector<uint8_t> next = VideoFrame(50000, 0x33);
    ASSERT_TRUE(driver.Send({next.begin(), next.begin() + 20000}));
    std::thread tray([&] { EXPECT_TRUE(registry_.Disconnect(OnlySession())); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(driver.Send({next.begin() + 20000, next.end()}));
    tray.join();
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::VideoFrame));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::Bye));
    EXPECT_TRUE(m->payload.empty());
    EXPECT_TRUE(device.EndedCleanly());
    EXPECT_TRUE(driver.WaitForClosed(5s));
    ASSERT_TRUE(WaitUntil([] { return ActiveSocketSessions.load() == 0; }));
    EXPECT_TRUE(log.Contains("[bridge] wifi: device connected (1 session active)\n"));
    EXPECT_TRUE(log.Contains("[bridge] wifi: encrypted session (AES-256-GCM, qr-psk)\n"));
    // Said just after the session has left the count.
    EXPECT_TRUE(WaitUntil([&] {
        return log.Contains("[bridge] wifi: session ended; 0 still active\n");
    })) << log.Text();
}

// A device the host has never seen pairs over the listener: the owner is shown the code the
// device shows and allows it, the device is pinned, and the session that follows is sealed with
// the keys of that pairing.
TEST_F(WifiListenerTest, ANewDevicePairsWithTheOwnersApprovalAndItsSessionIsSealed) {
    FakeDisplayDriver driver;
    std::array<uint8_t, 32> seed;
    seed.fill(0x51);
    HostIdentity identity(
        seed, "hostfp",
        std::make_unique<PairedDeviceStore>(std::vector<PairedDevice>{},
                                            [](const std::string&) { return true; }));
    std::mutex asked_mutex;
    std::vector<std::string> codes_shown;
    Start(driver.port(), [&](WifiListenerConfig& config) {
        config.current_identity = [&identity] { return &identity; };
        config.pairing.approve_new_device = [&](const std::string& code, const std::string&,
                                                const std::string&) {
            std::lock_guard<std::mutex> lock(asked_mutex);
            codes_shown.push_back(code);
            return true;
        };
    });
    ScopedLogCapture log;

    testing::TestDevice app(0x06, 0x26);
    const std::string label = "Tab";
    PlainConnection pairing(port_);
    ASSERT_TRUE(pairing.connected());
    ASSERT_TRUE(pairing.Send(
        app.Opening(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()))));
    const std::vector<uint8_t> host_keyx = pairing.Receive(3 + kHostKeyxSize);
    ASSERT_EQ(host_keyx.size(), 3 + kHostKeyxSize);
    ASSERT_TRUE(app.AcceptHostKeyx(std::span(host_keyx).subspan(3)));
    ASSERT_TRUE(pairing.Send(app.Confirm(true)));

    // From here on the device speaks sealed records with the pairing's keys.
    TestDeviceConnection device(testing::AcceptedSocket{pairing.Release()},
                                DeriveWifiKeysFromPairing(app.root_key()));
    const std::vector<uint8_t> name = Frame(StreamMessageType::ClientName, {'T', 'a', 'b'});
    ASSERT_TRUE(device.Send(name));
    EXPECT_EQ(driver.WaitForReceived(name.size(), 5s), name);
    ASSERT_TRUE(driver.Send(DriverHello(1280, 720, 1)));
    std::optional<StreamMessage> m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::HostTransports));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::Hello));

    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        EXPECT_EQ(codes_shown, std::vector<std::string>{app.code()});
    }
    const std::vector<PairedDevice> pinned = identity.store().Snapshot();
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].fp, app.fingerprint());
    EXPECT_EQ(pinned[0].label, "Tab");
    EXPECT_TRUE(log.Contains("[bridge] wifi: encrypted session (AES-256-GCM, paired/new)\n"));
    Stop();
    EXPECT_TRUE(device.EndedCleanly());
}

TEST_F(WifiListenerTest, QuietDriverStillGetsTheTrayByeOutAndTheSessionEnds) {
    FakeDisplayDriver driver;
    driver.SetGreeting(DriverHello(1280, 720, 1));
    Start(driver.port());
    TestDeviceConnection device(port_, PskKeys());
    ASSERT_TRUE(device.Send(Frame(StreamMessageType::ClientName, {'A'})));
    ASSERT_TRUE(WaitUntil([&] { return OnlySession() != kNoSocketSession; }));
    ASSERT_TRUE(driver.WaitForReceived(6, 5s).size() >= 6);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(registry_.Disconnect(OnlySession()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::optional<StreamMessage> m;
    std::vector<uint8_t> types;
    while ((m = device.Next())) types.push_back(m->type);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), Type(StreamMessageType::Bye));
    EXPECT_TRUE(device.EndedCleanly());
}

TEST_F(WifiListenerTest, BadRecordBeforeTheSessionNeverReachesTheDriver) {
    FakeDisplayDriver driver;
    Start(driver.port());
    ScopedLogCapture log;
    TestDeviceConnection device(port_, PskKeys());
    WifiSessionKeys wrong;
    wrong.c2h.assign(32, 0x01);
    wrong.h2c.assign(32, 0x02);
    RecordSealer sealer(wrong.c2h);
    std::vector<uint8_t> record;
    ASSERT_TRUE(sealer.Seal(Frame(StreamMessageType::ClientName, {'X'}), record));
    ASSERT_TRUE(device.SendRaw(record));
    const std::optional<StreamMessage> advisory = device.Next();
    ASSERT_TRUE(advisory);
    EXPECT_EQ(advisory->type, Type(StreamMessageType::HostTransports));
    EXPECT_TRUE(device.EndedCleanly());
    ASSERT_TRUE(WaitUntil([] { return ActiveSocketSessions.load() == 0; }));
    EXPECT_TRUE(log.Contains("[bridge] wifi: device->host auth/length failure before the "
                             "session; dropping\n"))
        << log.Text();
    EXPECT_EQ(driver.accepted(), 0);
}

TEST_F(WifiListenerTest, HoldKeepsTheDeviceUntilTheDriverComesUp) {
    FakeDisplayDriver driver(/*down=*/true);
    driver.SetGreeting(DriverHello(800, 600, 1));
    Start(driver.port());
    ScopedLogCapture log;
    TestDeviceConnection device(port_, PskKeys());
    const std::vector<uint8_t> name = Frame(StreamMessageType::ClientName, {'H'});
    ASSERT_TRUE(device.Send(name));
    std::optional<StreamMessage> m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::HostTransports));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::Hello)); // the sizeless intro
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::PeerVersion));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::DriverStatus));
    EXPECT_EQ(m->payload.at(0), 4);
    EXPECT_EQ(HeldSocketSessions.load(), 1);

    driver.Up();
    // Announcements may repeat; DriverStatus 0 comes before the driver's first byte.
    do {
        m = device.Next();
        ASSERT_TRUE(m);
    } while (!(m->type == Type(StreamMessageType::DriverStatus) && m->payload[0] == 0));
    m = device.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type(StreamMessageType::Hello));
    EXPECT_EQ(driver.WaitForReceived(name.size(), 5s), name); // the held bytes, replayed
    EXPECT_EQ(HeldSocketSessions.load(), 0);
    EXPECT_TRUE(log.Contains("driver is back after hold"));
}

TEST_F(WifiListenerTest, QuitEndsSessionsInEveryPhaseAndTheListener) {
    FakeDisplayDriver driver;
    driver.SetGreeting(DriverHello(640, 480, 1));
    Start(driver.port());
    TestDeviceConnection relaying(port_, PskKeys());
    ASSERT_TRUE(relaying.Send(Frame(StreamMessageType::ClientName, {'R'})));
    ASSERT_TRUE(driver.WaitForReceived(6, 5s).size() >= 6);
    TestDeviceConnection waiting(port_, PskKeys()); // silent: in its first-byte wait
    ASSERT_TRUE(WaitUntil([&] { return registry_.Snapshot().size() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    std::thread stopping([this] { Stop(); });
    // The devices read on, as the app does, and close when the host has.
    EXPECT_TRUE(relaying.EndedCleanly());
    EXPECT_TRUE(waiting.EndedCleanly());
    stopping.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ActiveSocketSessions.load(), 0);
    EXPECT_FALSE(WifiListenerUp.load());
}

// A device that goes quiet after its first message and neither reads nor closes, as an app frozen
// in the background: quit still ends its session and the listener at once. Under Wine the
// session's read of the device used to wait until the device closed.
TEST_F(WifiListenerTest, QuitDoesNotWaitForADeviceThatNeverCloses) {
    FakeDisplayDriver driver;
    driver.SetGreeting(DriverHello(640, 480, 1));
    Start(driver.port());
    auto device = std::make_unique<TestDeviceConnection>(port_, PskKeys());
    ASSERT_TRUE(device->Send(Frame(StreamMessageType::ClientName, {'F'})));
    ASSERT_TRUE(driver.WaitForReceived(6, 5s).size() >= 6); // relaying
    std::this_thread::sleep_for(100ms);

    const auto start = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [this] { Stop(); });
    const bool stopped = stopping.wait_for(5s) == std::future_status::ready;
    if (!stopped) device.reset(); // the device's close is what ended it before
    ASSERT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(ActiveSocketSessions.load(), 0);
    EXPECT_TRUE(driver.WaitForClosed(5s));
}

TEST_F(WifiListenerTest, PeersThatResetDoNotEndTheListener) {
    FakeDisplayDriver driver;
    Start(driver.port());
    for (int i = 0; i < 50; ++i) testing::ConnectAndReset(port_);
    ASSERT_TRUE(WaitUntil([] { return ActiveSocketSessions.load() == 0; }));
    EXPECT_TRUE(WifiListenerUp.load());
    TestDeviceConnection device(port_, PskKeys());
    ASSERT_TRUE(device.Send(Frame(StreamMessageType::ClientName, {'Z'})));
    EXPECT_EQ(driver.WaitForReceived(6, 5s).size(), 6u);
}

// The pre-shared key's records carry no per-connection value: bytes captured from one connection
// open on the next one too. Pinned here as the protocol stands; only a change on both sides can
// close it.
TEST_F(WifiListenerTest, ReplayedPreSharedKeyRecordsAreAccepted) {
    FakeDisplayDriver driver;
    Start(driver.port());
    RecordSealer sealer(PskKeys().c2h);
    std::vector<uint8_t> captured;
    ASSERT_TRUE(sealer.Seal(Frame(StreamMessageType::ClientName, {'C', 'a', 'p'}), captured));
    for (int connection = 1; connection <= 2; ++connection) {
        TestDeviceConnection replay(port_, {});
        ASSERT_TRUE(replay.SendRaw(captured));
        ASSERT_TRUE(WaitUntil([&] { return driver.accepted() == connection; }));
        EXPECT_EQ(driver.WaitForReceived(8, 5s).size(), 8u) << connection;
        EXPECT_TRUE(registry_.Disconnect(OnlySession()));
        EXPECT_FALSE(replay.EndedCleanly()) << "a clear reader cannot parse the sealed stream";
        ASSERT_TRUE(WaitUntil([] { return ActiveSocketSessions.load() == 0; }));
    }
}

} // namespace
} // namespace quillspring

namespace quillspring {
namespace {

// Another socket already holds the Wi-Fi port: the listener says so in its line and returns, and
// the rest of the host goes on without the Wi-Fi tier. (On Windows the listener's exclusive use
// also keeps a later socket from binding beside it; Wine follows Linux rules there.)
TEST(WifiListenerPort, PortAlreadyTakenDisablesTheTierWithItsLine) {
    stream_testing::StartWinsockForTests();
    ListenResult taken = Listen(ListenAddress::Any, 0, 1);
    ASSERT_TRUE(taken.socket);
    SocketSessionRegistry registry;
    WifiListenerConfig config;
    config.port = taken.socket->Port();
    config.tier.registry = &registry;
    config.tier.quit = [] { return false; };
    ScopedLogCapture log;
    WifiListenerThread(config);
    // The code depends on who holds the port how (10048 in use, 10013 held exclusively).
    const std::string line = log.Text();
    const std::string head =
        "[bridge] wifi: bind/listen on :" + std::to_string(config.port) + " failed (";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_TRUE(line.ends_with("); LAN pairing disabled\n")) << line;
    EXPECT_TRUE(line.find("(10048)") != std::string::npos ||
                line.find("(10013)") != std::string::npos)
        << line;
    EXPECT_FALSE(WifiListenerUp.load());
    EXPECT_EQ(WifiListeningPort(), 0);
}

} // namespace
} // namespace quillspring
