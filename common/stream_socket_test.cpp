// Stream sockets over real loopback connections, in both builds: under Wine this is the Winsock
// implementation, natively the POSIX stand-in. What matters most is that another thread can end a
// blocked call at once, and that a receive time-out loses no bytes.
#include "common/stream_socket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "common/testing/stream_socket_pair.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::StreamSocketPair;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine under Wine; a call that is never woken fails it.
constexpr auto kPrompt = 2s;

// Sends 1 MiB pieces until a send fails; the peer never reads, so the sends soon block.
struct StuckSender {
    explicit StuckSender(IStreamSocket& socket) {
        done = std::async(std::launch::async, [&socket, this] {
            const std::vector<uint8_t> piece(1 << 20, 0x5A);
            for (;;) {
                if (socket.Send(piece) <= 0) return LastSocketFailure();
                ++sends;
            }
        });
    }
    // True once no send has finished for a while: the sender is blocked.
    bool WaitUntilBlocked() {
        int last = -1;
        for (auto end = Clock::now() + 20s; Clock::now() < end;) {
            if (done.wait_for(300ms) == std::future_status::ready) return false;
            if (sends.load() == last) return true;
            last = sends.load();
        }
        return false;
    }

    std::atomic<int> sends{0};
    std::future<SocketFailure> done;
};

// What the accept reports of the peer is what the tray lists a nameless device by.
TEST(StreamSocket, AcceptTellsThePeersIPv4Address) {
    ListenResult listening = ListenOnLoopback(0, 1);
    ASSERT_TRUE(listening.socket);
    const auto dialled = ConnectToLoopback(listening.socket->Port());
    ASSERT_TRUE(dialled);
    const AcceptResult accepted = listening.socket->Accept();
    ASSERT_NE(accepted.socket, kInvalidSocketHandle);
    EXPECT_EQ(accepted.peer_address, "127.0.0.1");
    (void)AdoptConnectedSocket(accepted.socket);

    const uint8_t bytes[4] = {192, 168, 1, 23};
    EXPECT_EQ(DottedIPv4(bytes), "192.168.1.23");
    const uint8_t edges[4] = {0, 255, 10, 0};
    EXPECT_EQ(DottedIPv4(edges), "0.255.10.0");
}

TEST(StreamSocket, AbortWakesABlockedReceiveAndThePeerSeesTheEnd) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    auto receive = std::async(std::launch::async, [&] {
        uint8_t buffer[16];
        const long got = pair.accepted->Receive(buffer);
        return std::make_pair(got, LastSocketFailure());
    });
    ASSERT_EQ(receive.wait_for(200ms), std::future_status::timeout) << "nothing was sent";

    pair.accepted->Abort();
    const bool woke = receive.wait_for(kPrompt) == std::future_status::ready;
    if (!woke) pair.dialled->Close(); // the peer's end does wake it: do not hang the test
    ASSERT_TRUE(woke);
    const auto [got, failure] = receive.get();
    EXPECT_LT(got, 0);
    EXPECT_EQ(failure, SocketFailure::Aborted);

    // The socket is still open, but every later call fails; the peer has the end of the stream.
    const uint8_t byte[1] = {1};
    EXPECT_LT(pair.accepted->Send(byte), 0);
    uint8_t buffer[1];
    EXPECT_EQ(pair.dialled->Receive(buffer), 0);
    pair.accepted->Close();
    pair.accepted->Close();
}

TEST(StreamSocket, AbortWakesASendBlockedOnAPeerThatStoppedReading) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    StuckSender sender(*pair.dialled);
    ASSERT_TRUE(sender.WaitUntilBlocked());

    pair.dialled->Abort();
    const bool woke = sender.done.wait_for(kPrompt) == std::future_status::ready;
    if (!woke) pair.accepted->Close(); // the peer's reset does wake it: do not hang the test
    ASSERT_TRUE(woke);
    EXPECT_EQ(sender.done.get(), SocketFailure::Aborted);
}

TEST(StreamSocket, SendTimeOutEndsASendToAPeerThatStoppedReading) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    pair.dialled->SetSendTimeout(300);
    StuckSender sender(*pair.dialled);
    const bool ended = sender.done.wait_for(10s) == std::future_status::ready;
    if (!ended) pair.accepted->Close();
    ASSERT_TRUE(ended);
    EXPECT_EQ(sender.done.get(), SocketFailure::TimedOut);
}

// Receives that time out again and again while numbered bytes trickle in: every byte arrives once,
// in order, and each empty receive says it timed out.
TEST(StreamSocket, ReceiveTimeOutsLoseNoBytes) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    constexpr int kBytes = 60;
    std::thread trickle([&] {
        for (int i = 0; i < kBytes; ++i) {
            const uint8_t byte[1] = {static_cast<uint8_t>(i)};
            ASSERT_EQ(pair.dialled->Send(byte), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 7));
        }
    });
    pair.accepted->SetReceiveTimeout(10);
    std::vector<uint8_t> got;
    int timeouts = 0;
    const auto end = Clock::now() + 20s;
    while (got.size() < kBytes && Clock::now() < end) {
        uint8_t buffer[8];
        const long n = pair.accepted->Receive(buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            continue;
        }
        ASSERT_LT(n, 0);
        ASSERT_EQ(LastSocketFailure(), SocketFailure::TimedOut);
        ++timeouts;
    }
    trickle.join();
    ASSERT_EQ(got.size(), size_t{kBytes});
    for (int i = 0; i < kBytes; ++i) EXPECT_EQ(got[i], i);
    EXPECT_GT(timeouts, 0);

    // No time-out: the receive waits for the peer's end.
    pair.accepted->SetReceiveTimeout(0);
    pair.dialled->Close();
    uint8_t buffer[1];
    EXPECT_EQ(pair.accepted->Receive(buffer), 0);
}

} // namespace
} // namespace quillspring
