// The client and the tier over real loopback sockets, against the fake Apple Mobile Device
// Service: the --usbmux-list command, the TCP transport's failures, tunnels carrying bytes to a
// device app, detach mid-session, and the service going away and coming back.
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "host/base/log.h"
#include "host/usbmux/tcp_usbmux_transport_win.h"
#include "host/usbmux/testing/fake_usbmux_service_win.h"
#include "host/usbmux/testing/usbmux_replies.h"
#include "host/usbmux/usbmux_list_command.h"
#include "host/usbmux/usbmux_thread.h"

namespace quillspring {
namespace {

using testing::FakeUsbmuxService;
using namespace std::chrono_literals;

// Short enough that the "never answers" case fails quickly with a transport error instead of
// hanging.
constexpr uint32_t kTestReplyTimeoutMs = 300;

// A device app that echoes every connection's bytes back until the connection closes.
class EchoApp {
public:
    EchoApp() {
        listener_ = testing::ListenOnLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    // `Run` polls in 20 ms steps, so it sees `stop_` promptly. The listener is closed only after
    // the join, so the thread never touches a closed socket.
    ~EchoApp() {
        stop_ = true;
        thread_.join();
        closesocket(listener_);
    }
    uint16_t port() const { return port_; }

private:
    // Serves one connection at a time: a second tunnel is not accepted until the current one
    // closes.
    void Run() {
        while (!stop_) {
            // A negative result ends the thread and zero means the poll timed out; both `Run` and
            // `Echo` re-check `stop_` after each timeout.
            const int ready = testing::WaitReadable(listener_, 20);
            if (ready < 0) return;
            if (ready == 0) continue;
            const SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) continue;
            Echo(s);
            closesocket(s);
        }
    }
    void Echo(SOCKET s) {
        char buffer[65536];
        while (!stop_) {
            const int ready = testing::WaitReadable(s, 20);
            if (ready < 0) return;
            if (ready == 0) continue;
            const int got = recv(s, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            // The loop handles partial sends; a send failure drops the connection.
            for (int sent = 0; sent < got;) {
                const int n = send(s, buffer + sent, got - sent, 0);
                if (n <= 0) return;
                sent += n;
            }
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends in chunks of at most 64 KiB and returns false as soon as any send fails.
bool SendAll(SOCKET s, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const int n = send(s, reinterpret_cast<const char*>(bytes.data() + done),
                           static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 16)), 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Stops early if the peer closes or fails, returning only the bytes received so far, so a short
// echo shows how much arrived.
std::vector<uint8_t> ReceiveExactly(SOCKET s, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t done = 0; done < n;) {
        const int got =
            recv(s, reinterpret_cast<char*>(bytes.data() + done), static_cast<int>(n - done), 0);
        if (got <= 0) {
            bytes.resize(done);
            break;
        }
        done += static_cast<size_t>(got);
    }
    return bytes;
}

// Sends a large random block through the tunnel and checks the echo is byte-exact.
void ExpectEchoedExactly(SOCKET tunnel) {
    // 1 MiB of bytes from a fixed seed. It is written on another thread while this one reads,
    // because writing it all first could stall once the echoed bytes fill the socket buffers.
    std::vector<uint8_t> block(1 << 20);
    std::mt19937 rng(11);
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    std::thread writer([&] { EXPECT_TRUE(SendAll(tunnel, block)); });
    const std::vector<uint8_t> echoed = ReceiveExactly(tunnel, block.size());
    writer.join();
    EXPECT_TRUE(echoed == block) << "echoed " << echoed.size() << " of " << block.size();
}

// Runs the tier's thread body on a thread of its own, as start-up does; destroying it requests
// quit and joins.
class TierThread {
public:
    // Always installs its own `quitRequested`, and fills in `waitForQuit` only when the test left
    // it empty. The default wakes early once quit is set.
    explicit TierThread(UsbmuxThreadConfig config) : config_(std::move(config)) {
        config_.quitRequested = [this] { return quit_.load(); };
        if (!config_.waitForQuit) {
            config_.waitForQuit = [this](uint32_t ms) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return quit_.load(); });
            };
        }
        // Started last, after `config_` is complete, because the body reads the config from the
        // new thread.
        thread_ = std::thread([this] { UsbmuxThread(config_); });
    }
    ~TierThread() {
        RequestQuit();
        thread_.join();
    }

    // `quit_` is set under the mutex so that a waiter between its predicate check and its sleep
    // cannot miss the notification.
    void RequestQuit() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
    }

private:
    UsbmuxThreadConfig config_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_; // last: joined before the rest goes
};

// Polls every 2 ms until the predicate holds, and returns false once `limit` (10 s by default) has
// passed.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Winsock for as long as the fixture's members live.
struct WinsockScope {
    WinsockScope() {
        WSADATA wsa;
        started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    ~WinsockScope() {
        if (started) WSACleanup();
    }
    bool started = false;
};

class UsbmuxOverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(winsock_.started);
        ASSERT_TRUE(service_.Start());
    }

    // The device app's port on this fake device leads to the echo app's loopback port, so a tunnel
    // to it reaches EchoApp.
    FakeUsbmuxService::Device Ipad(int32_t id = 5, std::string serial = "DMPXK0AAAAAA") {
        return {id, std::move(serial), "USB", {{kUsbmuxDeviceAppPort, app_.port()}}};
    }
    UsbmuxTransportFactory Factory() {
        return TcpUsbmuxTransportFactory(service_.port(), kTestReplyTimeoutMs);
    }

    WinsockScope winsock_;
    FakeUsbmuxService service_;
    EchoApp app_;
};

// Flat and Nested device lists must produce the same output. The wanted serial selects id 8, and
// the command only lists, sending one ListDevices request per run.
TEST_F(UsbmuxOverLoopback, ListCommandInBothLayouts) {
    service_.Attach({2, "f0e1d2c3b4a5", "Network", {}});
    service_.Attach(Ipad(5, "DMPXK0AAAAAA"));
    service_.Attach(Ipad(8, "DMPXK0BBBBBB"));
    for (auto layout : {testing::DeviceListLayout::Flat, testing::DeviceListLayout::Nested}) {
        service_.SetLayout(layout);
        ScopedLogCapture log;
        EXPECT_EQ(RunUsbmuxListCommand(Factory(), "DMPXK0BBBBBB"), 0);
        EXPECT_EQ(log.Text(), "[bridge] usbmux: 3 device(s) visible\n"
                              "  id=2     Network   f0e1d2c3b4a5\n"
                              "  id=5     USB       DMPXK0AAAAAA\n"
                              "  id=8     USB       DMPXK0BBBBBB\n"
                              "[bridge] usbmux: would dial id=8 on port 27184\n");
    }
    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].messageType, "ListDevices");
    EXPECT_EQ(requests[0].tag, 1u);
}

// Nothing listens on the chosen port, so the command exits with 2 and prints the three advisory
// lines. The text names 27015 whichever port was used.
TEST_F(UsbmuxOverLoopback, ListCommandWhenTheServiceIsAway) {
    ScopedLogCapture log;
    EXPECT_EQ(RunUsbmuxListCommand(TcpUsbmuxTransportFactory(testing::UnusedLoopbackPort()), ""),
              2);
    EXPECT_EQ(log.Text(),
              "[bridge] usbmux: Apple Mobile Device Service is not reachable on 127.0.0.1:27015\n"
              "[bridge] usbmux: install the free Apple Devices app (or iTunes) to enable the iOS "
              "cable tier\n"
              "[bridge] usbmux: WiFi is unaffected - iOS clients can still connect over the "
              "LAN\n");
}

// Every case first resets the raw reply, the list payload and the fault so that none leaks into
// the next. Each case must exit with 3 and name its failure.
TEST_F(UsbmuxOverLoopback, ListCommandWhenTheServiceAnswersWrong) {
    struct Case {
        const char* name;
        std::function<void(FakeUsbmuxService&)> setUp;
        const char* failure;
    };
    const Case cases[] = {
        {"total 15", [](auto& s) { s.SetRawReply(testing::ReplyHeader(15, 1)); },
         "malformed reply"},
        {"total 8 MiB + 1", [](auto& s) { s.SetRawReply(testing::ReplyHeader(0x800001, 1)); },
         "malformed reply"},
        {"exactly 16", [](auto& s) { s.SetRawReply(testing::ReplyHeader(16, 1)); },
         "malformed reply"},
        {"id not a number",
         [](auto& s) {
             s.SetListPayload("<plist><key>DeviceID</key><integer>5x</integer></plist>");
         },
         "malformed reply"},
        {"closes before replying",
         [](auto& s) { s.SetFault(FakeUsbmuxService::Fault::CloseBeforeReply); },
         "transport error"},
        {"closes inside the header",
         [](auto& s) { s.SetFault(FakeUsbmuxService::Fault::CloseInsideHeader); },
         "transport error"},
        {"never answers", [](auto& s) { s.SetFault(FakeUsbmuxService::Fault::NeverAnswer); },
         "transport error"},
    };
    for (const Case& c : cases) {
        service_.SetRawReply(std::nullopt);
        service_.SetListPayload(std::nullopt);
        service_.SetFault(FakeUsbmuxService::Fault::None);
        c.setUp(service_);
        ScopedLogCapture log;
        EXPECT_EQ(RunUsbmuxListCommand(Factory(), ""), 3) << c.name;
        EXPECT_EQ(log.Text(),
                  std::string("[bridge] usbmux: enumeration failed (") + c.failure + ")\n")
            << c.name;
    }
}

TEST_F(UsbmuxOverLoopback, ExchangeReadsAnEmptyReplyOfExactlyAHeader) {
    service_.SetRawReply(testing::ReplyHeader(16, 1));
    TcpUsbmuxTransport transport(service_.port(), kTestReplyTimeoutMs);
    ASSERT_TRUE(transport.Open());
    // Pre-filled so the check proves the exchange clears it to an empty payload.
    std::string reply = "untouched";
    EXPECT_EQ(UsbmuxExchange(transport, BuildListDevicesMessage(), 1, reply), kUsbmuxOk);
    EXPECT_EQ(reply, "");
}

TEST_F(UsbmuxOverLoopback, ConnectResultsAndTheTunnelCarriesBytesBothWays) {
    FakeUsbmuxService::Device deaf = Ipad(9, "DEAF");
    // The fake device's app port leads to a loopback port nobody listens on, so the service cannot
    // complete the Connect.
    deaf.appPorts[kUsbmuxDeviceAppPort] = testing::UnusedLoopbackPort();
    service_.Attach(Ipad(5));
    service_.Attach(deaf);
    struct Case {
        int32_t id;
        uint16_t port;
        int result;
    };
    const Case cases[] = {
        {5, 27185, kUsbmuxPortUnavailable}, // the app listens on another port
        {9, 27184, kUsbmuxPortUnavailable}, // nothing listens behind the port
        {77, 27184, kUsbmuxDeviceNotConnected},
        {5, 27184, kUsbmuxOk},
    };
    std::unique_ptr<TcpUsbmuxTransport> tunnel;
    // Every case uses its own connection, and only the successful one is kept, because it has
    // become the tunnel.
    for (const Case& c : cases) {
        auto transport = std::make_unique<TcpUsbmuxTransport>(service_.port(), kTestReplyTimeoutMs);
        ASSERT_TRUE(transport->Open());
        EXPECT_EQ(UsbmuxConnect(*transport, c.id, c.port), c.result) << c.id << ":" << c.port;
        if (c.result == kUsbmuxOk) tunnel = std::move(transport);
    }
    ASSERT_TRUE(tunnel);
    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].messageType, "Connect");
    EXPECT_EQ(requests[3].deviceId, "5");
    // 12394 is the wire value the fake service records for the requested port 27184.
    EXPECT_EQ(requests[3].portNumber, "12394");
    EXPECT_EQ(requests[3].tag, 2u);

    // The raw socket is taken out of the transport so that it can be echoed over and closed here.
    const SOCKET socket = tunnel->ReleaseSocket();
    ASSERT_NE(socket, INVALID_SOCKET);
    ExpectEchoedExactly(socket);
    closesocket(socket);
}

// A session that proves its tunnel reaches the device app, then waits for the tunnel to end.
struct RecordingSession {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> running{0};

    // Each session first proves its tunnel with a 1 MiB echo, then blocks on a one-byte read. A
    // return of 0 means the tunnel was closed, for example by a detach. Any data, error or timeout
    // counts as "tunnel failed".
    UsbmuxTunnelSession Hook() {
        return [this](SOCKET tunnel, const UsbmuxDevice& device) {
            ++running;
            ExpectEchoedExactly(tunnel);
            Record("started " + std::to_string(device.deviceId) + " " + device.serialNumber);
            // Bounded, so a failing test cannot hang in its tier's join.
            const DWORD timeoutMs = 10000;
            setsockopt(tunnel, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                       sizeof timeoutMs);
            char byte;
            const int got = recv(tunnel, &byte, 1, 0);
            Record(got == 0 ? "tunnel closed" : "tunnel failed");
            closesocket(tunnel);
            --running;
        };
    }
    void Record(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// Device 8 is the only USB device with the wanted serial, since id 3 shares the serial but is a
// Network entry. The tier waits 5 ms between passes and ignores quit during those waits. Detaching
// device 8 must end the session and bring back the no-device line.
TEST_F(UsbmuxOverLoopback, TierServesAnAttachedDeviceUntilItIsDetached) {
    RecordingSession session;
    std::atomic<bool> unreachable{false};
    UsbmuxThreadConfig config;
    config.serviceUnreachable = &unreachable;
    config.wantedSerial = "DMPXK0BBBBBB";
    config.openTransport = Factory();
    config.serve = ServeTunnelSocket(session.Hook());
    config.waitForQuit = [](uint32_t) { std::this_thread::sleep_for(5ms); };

    ScopedLogCapture log;
    std::optional<TierThread> tier;
    tier.emplace(std::move(config));
    ASSERT_TRUE(Eventually([&] { return log.Contains("no USB device attached"); }));
    service_.Attach({3, "DMPXK0BBBBBB", "Network", {}});
    service_.Attach(Ipad(5, "DMPXK0AAAAAA"));
    service_.Attach(Ipad(8, "DMPXK0BBBBBB"));
    ASSERT_TRUE(Eventually([&] { return session.Events().size() == 1; }));
    EXPECT_EQ(service_.OpenTunnels(), 1);
    service_.Detach(8);
    ASSERT_TRUE(Eventually([&] { return session.Events().size() == 2; }));
    ASSERT_TRUE(Eventually([&] {
        const std::string text = log.Text();
        // If "tunnel up" has not been logged yet, `find` starts from npos and fails, so this waits
        // for a no-device line that comes after the tunnel.
        return text.find("no USB device attached", text.find("tunnel up")) != std::string::npos;
    }));
    tier.reset();

    EXPECT_EQ(session.Events(),
              (std::vector<std::string>{"started 8 DMPXK0BBBBBB", "tunnel closed"}));
    EXPECT_EQ(log.Text(),
              "[bridge] usbmux: watching Apple Mobile Device Service for a USB device (dialing "
              "port 27184)\n"
              "[bridge] usbmux: no USB device attached - waiting\n"
              "[bridge] usbmux: tunnel up -> device 8 (DMPXK0BBBBBB) :27184\n"
              "[bridge] usbmux: no USB device attached - waiting\n");
    EXPECT_FALSE(unreachable);
}

// The service is down at first and is restarted on its old port during the third wait, because the
// factory is fixed to that port. The three 2000 ms waits all see the flag true, and the fourth
// pass brings the tunnel up.
TEST_F(UsbmuxOverLoopback, TierWaitsForTheServiceAndComesBackWhenItDoes) {
    const uint16_t port = service_.port();
    service_.Stop();
    RecordingSession session;
    std::vector<uint32_t> waits;
    std::vector<bool> flagWhileWaiting;
    std::atomic<bool> unreachable{false};
    UsbmuxThreadConfig config;
    config.serviceUnreachable = &unreachable;
    config.openTransport = Factory();
    config.serve = ServeTunnelSocket(session.Hook());
    config.waitForQuit = [&](uint32_t ms) {
        waits.push_back(ms);
        flagWhileWaiting.push_back(unreachable);
        if (waits.size() == 3) {
            service_.Attach(Ipad(5));
            ASSERT_TRUE(service_.Start(port));
        }
    };

    ScopedLogCapture log;
    std::optional<TierThread> tier;
    tier.emplace(std::move(config));
    ASSERT_TRUE(Eventually([&] { return session.Events().size() == 1; }));
    EXPECT_FALSE(unreachable) << "cleared once the tunnel came up";
    // Quit lets the running session finish; here the device's leaving ends it.
    tier->RequestQuit();
    service_.Detach(5);
    tier.reset();

    EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 2000, 2000}));
    EXPECT_EQ(flagWhileWaiting, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(log.Text(),
              "[bridge] usbmux: watching Apple Mobile Device Service for a USB device (dialing "
              "port 27184)\n"
              "[bridge] usbmux: Apple Mobile Device Service not reachable on 127.0.0.1:27015 - "
              "install the free Apple Devices app (or iTunes) to enable the iOS cable tier; WiFi "
              "is unaffected\n"
              "[bridge] usbmux: tunnel up -> device 5 (DMPXK0AAAAAA) :27184\n");
}

} // namespace
} // namespace quillspring
