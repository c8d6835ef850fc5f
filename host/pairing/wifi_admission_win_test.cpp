// The prologue peek and admission on real loopback sockets, under Wine.
#include "host/pairing/wifi_admission_win.h"

#include <gtest/gtest.h>
#include <thread>

#include "host/pairing/testing/test_device.h"
#include "host/transport/socket_channel_win.h"
#include "host/transport/testing/loopback_pair_win.h"

namespace quillspring {
namespace {

DWORD ReceiveTimeout(SOCKET s) {
    DWORD ms = 1;
    int len = sizeof ms;
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len);
    return ms;
}

void Send(SOCKET s, std::string_view bytes) {
    ASSERT_EQ(send(s, bytes.data(), static_cast<int>(bytes.size()), 0),
              static_cast<int>(bytes.size()));
}

TEST(PeekPairingPrologue, ClassifiesWithoutConsuming) {
    struct Case {
        const char* sent;
        PrologueProbe probe;
    };
    const Case cases[] = {
        {"QSP1\x01\x40", PrologueProbe::Magic},
        {"XYZ1", PrologueProbe::OtherBytes},
        {"QS", PrologueProbe::OtherBytes},  // forty peeks at once, then given up
    };
    for (const Case& c : cases) {
        testing::LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        const std::string sent = c.sent;
        Send(pair.a(), sent);
        Sleep(20);  // let the bytes arrive: a peek does not wait for more than is there
        EXPECT_EQ(PeekPairingPrologue(pair.b()), c.probe) << sent;
        EXPECT_EQ(ReceiveTimeout(pair.b()), 0u) << sent;
        std::string got(sent.size(), '\0');
        EXPECT_EQ(recv(pair.b(), got.data(), static_cast<int>(got.size()), 0),
                  static_cast<int>(sent.size()));
        EXPECT_EQ(got, sent) << "the peek consumed nothing";
    }
}

TEST(PeekPairingPrologue, SilentAndClosedConnections) {
    testing::LoopbackPair silent;
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(PeekPairingPrologue(silent.b()), PrologueProbe::Silent);

    testing::LoopbackPair closed;
    ASSERT_TRUE(closed.ok());
    closed.CloseA();
    EXPECT_EQ(PeekPairingPrologue(closed.b()), PrologueProbe::Closed);
}

// While the owner is asked, the connection's socket is the thread's current pairing socket and
// reads wait up to 120 s; both are reset when admission is done.
TEST(AdmitWifiSocket, PairsOverARealSocketAndPublishesTheSocketDuringTheExchange) {
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    auto store = std::make_unique<PairedDeviceStore>(std::vector<PairedDevice>{},
                                                     [](const std::string&) { return true; });
    std::array<uint8_t, 32> seed;
    seed.fill(0x44);
    HostIdentity identity(seed, "hostfp", std::move(store));
    ApprovalGate gate;
    PairingHooks hooks;
    hooks.log = [](const std::string&) {};
    SOCKET seen_socket = INVALID_SOCKET;
    DWORD seen_timeout = 0;
    hooks.approve_new_device = [&](const std::string&, const std::string&, const std::string&) {
        seen_socket = CurrentPairingSocket();
        seen_timeout = ReceiveTimeout(pair.b());
        return true;
    };

    testing::TestDevice device(0x02, 0x22);
    std::thread device_thread([&] {
        SocketChannel channel(pair.a());
        const auto opening = device.Opening();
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
    Sleep(20);
    AdmissionRequest request;
    request.identity = &identity;
    const AdmissionResult r = AdmitWifiSocket(pair.b(), request, gate, hooks);
    device_thread.join();

    ASSERT_TRUE(r.admitted);
    EXPECT_EQ(r.label, "paired/new");
    EXPECT_EQ(seen_socket, pair.b());
    EXPECT_EQ(seen_timeout, 120000u);
    EXPECT_EQ(CurrentPairingSocket(), INVALID_SOCKET);
    EXPECT_EQ(ReceiveTimeout(pair.b()), 0u);
    EXPECT_TRUE(identity.store().FindByKey(device.identity_public()));
}

}  // namespace
}  // namespace quillspring
