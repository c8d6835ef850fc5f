// Sockets leave nothing behind: a host or driver that served many connections holds no more
// kernel handles or heap than after its first. A listener sees every connection, however they
// come.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stream_socket.h"
#include "common/testing/process_figures_win.h"
#include "common/testing/stream_socket_pair.h"

namespace quillspring {
namespace {

// Connects a pair, moves bytes both ways while the other thread is in a call on the same
// socket, aborts and closes both ends.
void OneConnection() {
    testing::StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    std::thread reader([&] {
        std::array<uint8_t, 64> buffer{};
        while (pair.accepted->Receive(buffer) > 0) {
        }
    });
    const std::array<uint8_t, 64> bytes{1, 2, 3};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(pair.dialled->Send(bytes), 64);
    pair.dialled->Abort();
    reader.join();
    pair.accepted->Close();
    pair.dialled->Close();
}

TEST(StreamSocketWin, ConnectionsLeaveNoHandlesOrHeapBehind) {
    constexpr int kConnections = 40;
    // Winsock, the heaps and the runtime are warm after the first few.
    for (int i = 0; i < 3; ++i) OneConnection();
    const std::optional<uint32_t> handles = CountProcessHandles();
    ASSERT_TRUE(handles) << "the system handle table cannot be read";
    const HeapFigures heap = WalkProcessHeaps();
    for (int i = 0; i < kConnections; ++i) OneConnection();
    const std::optional<uint32_t> handlesAfter = CountProcessHandles();
    const HeapFigures heapAfter = WalkProcessHeaps();
    ASSERT_TRUE(handlesAfter);
    // A lock that kept two semaphores and 400 bytes per socket would add 160 handles and 32 KB.
    EXPECT_LE(*handlesAfter, *handles + 4) << "handles before: " << *handles;
    EXPECT_LE(heapAfter.bytesInUse, heap.bytesInUse + 8 * 1024)
        << "heap bytes in use before: " << heap.bytesInUse;
}

// Connections that come close together, so that one may come while the last is being accepted:
// each is accepted, and none waits for the next to come. (Wine signals a connection that an
// accept already took, and does not signal the next one until an accept succeeds.)
TEST(StreamSocketWin, AListenerAcceptsEveryConnectionOfQuickPairs) {
    ListenResult listening = ListenOnLoopback(0, 8);
    ASSERT_TRUE(listening.socket);
    IListeningSocket& listener = *listening.socket;
    std::mutex mutex;
    std::condition_variable changed;
    size_t accepted = 0;
    std::thread accepting([&] {
        for (;;) {
            const AcceptResult result = listener.Accept();
            if (result.socket == kInvalidSocketHandle) return;
            listener.CloseAccepted(result.socket);
            std::lock_guard<std::mutex> lock(mutex);
            ++accepted;
            changed.notify_all();
        }
    });
    constexpr size_t kPairs = 150;
    size_t pair = 0;
    for (; pair < kPairs; ++pair) {
        std::vector<std::unique_ptr<IStreamSocket>> dialled;
        for (int i = 0; i < 2; ++i) dialled.push_back(ConnectToLoopback(listener.Port()));
        ASSERT_TRUE(dialled[0] && dialled[1]);
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(3),
                              [&] { return accepted == 2 * (pair + 1); })) {
            break;
        }
    }
    listener.Abort();
    accepting.join();
    EXPECT_EQ(pair, kPairs) << "a connection of pair " << pair << " was never accepted";
}

} // namespace
} // namespace quillspring
