// SocketChannel over real loopback sockets, in both builds (under Wine: Winsock).
#include "host/transport/socket_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
    auto read = std::async(std::launch::async, [&] {
        uint8_t buffer[16];
        return channel.Read(buffer, sizeof buffer);
    });
    std::atomic<bool> writing{true};
    auto write = std::async(std::launch::async, [&] {
        const std::vector<uint8_t> piece(1 << 20, 0x33);
        while (channel.Write(piece.data(), piece.size())) {
        }
        writing = false;
    });
    // Long enough for the writes to fill both sockets' buffers and block.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(writing);
    ASSERT_EQ(read.wait_for(0s), std::future_status::timeout);

    channel.Shutdown();
    const bool read_woke = read.wait_for(2s) == std::future_status::ready;
    const bool write_woke = write.wait_for(2s) == std::future_status::ready;
    // What woke them before the fix, so that a failure does not hang the test.
    if (!read_woke || !write_woke) pair.dialled->Close();
    EXPECT_TRUE(read_woke);
    EXPECT_TRUE(write_woke);
    if (read_woke) {
        EXPECT_LT(read.get(), 0);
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
