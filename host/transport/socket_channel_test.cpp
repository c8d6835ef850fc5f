// SocketChannel over real loopback sockets, in both builds (under Wine: Winsock).
#include "host/transport/socket_channel.h"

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

TEST(SocketChannel, WriteDeliversEveryByteAndReadSeesTheEnd) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    SocketChannel writer(*pair.dialled), reader(*pair.accepted);
    std::vector<uint8_t> big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::thread send_thread([&] {
        EXPECT_TRUE(writer.Write(big.data(), big.size()));
        writer.Shutdown(); // after every byte: the reader sees the end of the stream
    });
    std::vector<uint8_t> got;
    uint8_t buffer[65536];
    int n;
    while ((n = reader.Read(buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
    send_thread.join();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, big);
}

TEST(SocketChannel, DestroyingTheChannelLeavesTheSocketOpen) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    { SocketChannel gone(*pair.dialled); }
    SocketChannel writer(*pair.dialled), reader(*pair.accepted);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(writer.Write(ping, sizeof ping));
    uint8_t buffer[4];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 4);
}

// A relay's two threads on one device socket: the reader waits for a device that sends nothing,
// the writer for a device that stopped reading. Shutdown from a third thread ends both at once;
// under Wine, shutdown() alone woke neither, and the host's quit waited for ever.
TEST(SocketChannel, ShutdownWakesABlockedReadAndABlockedWrite) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    SocketChannel channel(*pair.accepted);
    std::atomic<bool> reading{false};
    auto read = std::async(std::launch::async, [&] {
        uint8_t buffer[16];
        reading = true;
        return channel.Read(buffer, sizeof buffer);
    });
    // One write far larger than both sockets' buffers can grow to together (on Linux at most
    // 4 MiB to send and 32 MiB to receive): once the device end has its first bytes, the write is
    // under way and cannot end before the device reads the rest, which it never does.
    const std::vector<uint8_t> flood(64 << 20, 0x33);
    auto write =
        std::async(std::launch::async, [&] { return channel.Write(flood.data(), flood.size()); });
    pair.dialled->SetReceiveTimeout(60000); // a writer that never sends fails here, not hangs
    uint8_t first = 0;
    ASSERT_EQ(pair.dialled->Receive({&first, 1}), 1);
    EXPECT_EQ(first, 0x33);
    while (!reading) std::this_thread::yield();
    ASSERT_EQ(read.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(write.wait_for(0s), std::future_status::timeout);

    channel.Shutdown();
    const bool read_woke = read.wait_for(5s) == std::future_status::ready;
    const bool write_woke = write.wait_for(5s) == std::future_status::ready;
    // What woke them before the fix, so that a failure does not hang the test.
    if (!read_woke || !write_woke) pair.dialled->Close();
    EXPECT_TRUE(read_woke);
    EXPECT_TRUE(write_woke);
    if (read_woke) {
        EXPECT_LT(read.get(), 0);
    }
    if (write_woke) {
        EXPECT_FALSE(write.get());
    }
}

TEST(OwningSocketChannel, ClosesItsSocketWhenDestroyed) {
    StreamSocketPair pair;
    ASSERT_TRUE(pair.ok());
    {
        OwningSocketChannel owner(std::move(pair.dialled));
        const uint8_t ping[] = {'p'};
        ASSERT_TRUE(owner.Write(ping, sizeof ping));
    }
    SocketChannel reader(*pair.accepted);
    uint8_t buffer[4];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 1);
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
}

} // namespace
} // namespace quillspring
