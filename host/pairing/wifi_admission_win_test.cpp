// The prologue peek and admission on real loopback sockets, under Wine.
#include "host/pairing/wifi_admission_win.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "common/testing/stream_socket_pair.h"
#include "host/pairing/testing/test_device.h"
#include "host/transport/socket_channel.h"

namespace quillspring {
namespace {

using testing::StreamSocketPair;

// The accepted end of a pair as admission sees it: the socket to peek at and its stream socket.
SOCKET Raw(const StreamSocketPair& pair) {
    return static_cast<SOCKET>(pair.accepted_handle);
}

// The socket's own receive time-out, which the peek sets and resets.
DWORD ReceiveTimeout(SOCKET s) {
    DWORD ms = 1;
    int len = sizeof ms;
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len);
    return ms;
}

// Waits until the socket holds at least `count` bytes to read: a peek takes only what is there.
bool WaitForBytes(SOCKET s, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        u_long available = 0;
        if (ioctlsocket(s, FIONREAD, &available) != 0) return false;
        if (available >= count) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval tick{0, 10000};
        select(0, &readable, nullptr, nullptr, &tick); // wakes as soon as the first bytes come
    }
}

void Send(IStreamSocket& s, std::string_view bytes) {
    ASSERT_EQ(s.Send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
              static_cast<long>(bytes.size()));
}

// A stream socket that remembers the receive time-out it was last given.
class TimeoutWatch final : public IStreamSocket {
public:
    explicit TimeoutWatch(IStreamSocket& socket) : socket_(socket) {}
    long Send(std::span<const uint8_t> bytes) override { return socket_.Send(bytes); }
    long Receive(std::span<uint8_t> buffer) override { return socket_.Receive(buffer); }
    void SetReceiveTimeout(uint32_t ms) override {
        receive_timeout = ms;
        socket_.SetReceiveTimeout(ms);
    }
    void SetSendTimeout(uint32_t ms) override { socket_.SetSendTimeout(ms); }
    void Abort() override { socket_.Abort(); }
    void Close() override { socket_.Close(); }

    std::atomic<uint32_t> receive_timeout{0};

private:
    IStreamSocket& socket_;
};

TEST(PeekPairingPrologue, ClassifiesWithoutConsuming) {
    struct Case {
        const char* sent;
        PrologueProbe probe;
    };
    const Case cases[] = {
        {"QSP1\x01\x40", PrologueProbe::Magic},
        {"XYZ1", PrologueProbe::OtherBytes},
        {"QS", PrologueProbe::OtherBytes}, // forty peeks at once, then given up
    };
    for (const Case& c : cases) {
        StreamSocketPair pair;
        ASSERT_TRUE(pair.ok());
        const std::string sent = c.sent;
        Send(*pair.dialled, sent);
        ASSERT_TRUE(WaitForBytes(Raw(pair), sent.size())) << sent;
        EXPECT_EQ(PeekPairingPrologue(Raw(pair)), c.probe) << sent;
        EXPECT_EQ(ReceiveTimeout(Raw(pair)), 0u) << sent;
        std::string got(sent.size(), '\0');
        EXPECT_EQ(recv(Raw(pair), got.data(), static_cast<int>(got.size()), 0),
                  static_cast<int>(sent.size()));
        EXPECT_EQ(got, sent) << "the peek consumed nothing";
    }
}

TEST(PeekPairingPrologue, SilentAndClosedConnections) {
    StreamSocketPair silent;
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(PeekPairingPrologue(Raw(silent)), PrologueProbe::Silent);

    StreamSocketPair closed;
    ASSERT_TRUE(closed.ok());
    closed.dialled->Close();
    EXPECT_EQ(PeekPairingPrologue(Raw(closed)), PrologueProbe::Closed);
}

// While the owner is asked, the connection's socket is the thread's current pairing socket and
// reads wait up to 120 s; both are reset when admission is done.
TEST(AdmitWifiSocket, PairsOverARealSocketAndPublishesTheSocketDuringTheExchange) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    TimeoutWatch stream(*pair.accepted);
    auto store = std::make_unique<PairedDeviceStore>(std::vector<PairedDevice>{},
                                                     [](const std::string&) { return true; });
    std::array<uint8_t, 32> seed;
    seed.fill(0x44);
    HostIdentity identity(seed, "hostfp", std::move(store));
    ApprovalGate gate;
    PairingHooks hooks;
    hooks.log = [](const std::string&) {};
    SOCKET seen_socket = INVALID_SOCKET;
    uint32_t seen_timeout = 0;
    hooks.approve_new_device = [&](const std::string&, const std::string&, const std::string&) {
        seen_socket = CurrentPairingSocket();
        seen_timeout = stream.receive_timeout;
        return true;
    };

    testing::TestDevice device(0x02, 0x22);
    const auto opening = device.Opening();
    std::thread device_thread([&] {
        SocketChannel channel(*pair.dialled);
        ASSERT_TRUE(channel.Write(opening.data(), opening.size()));
        std::vector<uint8_t> frame(3 + kHostKeyxSize);
        size_t done = 0;
        while (done < frame.size()) {
            const int n = channel.Read(frame.data() + done, frame.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        ASSERT_TRUE(device.AcceptHostKeyx(std::span(frame).subspan(3)));
        const auto confirm = device.Confirm(true);
        ASSERT_TRUE(channel.Write(confirm.data(), confirm.size()));
    });
    EXPECT_TRUE(WaitForBytes(Raw(pair), opening.size())); // the thread is joined below
    AdmissionRequest request;
    request.identity = &identity;
    const AdmissionResult r = AdmitWifiSocket(Raw(pair), stream, request, gate, hooks);
    device_thread.join();

    ASSERT_TRUE(r.admitted);
    EXPECT_EQ(r.label, "paired/new");
    EXPECT_EQ(seen_socket, Raw(pair));
    EXPECT_EQ(seen_timeout, 120000u);
    EXPECT_EQ(CurrentPairingSocket(), INVALID_SOCKET);
    EXPECT_EQ(stream.receive_timeout, 0u);
    EXPECT_TRUE(identity.store().FindByKey(device.identity_public()));
}

} // namespace
} // namespace quillspring
