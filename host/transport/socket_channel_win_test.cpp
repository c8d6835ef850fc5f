// SocketChannel over real loopback sockets, under Wine.
#include "host/transport/socket_channel_win.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "host/transport/testing/loopback_pair_win.h"

namespace quillspring {
namespace {

TEST(SocketChannel, WriteDeliversEveryByteAndReadSeesTheClose) {
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    SocketChannel writer(pair.a()), reader(pair.b());
    // 3 MiB in a pattern from i * 7, so a lost or shifted byte changes the comparison.
    std::vector<uint8_t> big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::thread send_thread([&] {
        EXPECT_TRUE(writer.Write(big.data(), big.size()));
        // Shutting down after the last byte lets the reader's loop end on a read of 0.
        writer.Shutdown();
    });
    std::vector<uint8_t> got;
    uint8_t buffer[65536];
    int n;
    while ((n = reader.Read(buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
    send_thread.join();
    // 0 is the end of the stream; a failure would be negative.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, big);
}

TEST(SocketChannel, DestroyingTheChannelLeavesTheSocketOpen) {
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    { SocketChannel gone(pair.a()); }
    // The destroyed channel left the socket open: a new channel on it still writes.
    SocketChannel writer(pair.a()), reader(pair.b());
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(writer.Write(ping, sizeof ping));
    uint8_t buffer[4];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 4);
}

TEST(SocketChannel, ReadAndWriteFailOnAClosedSocket) {
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    SocketChannel channel(pair.a());
    // The socket closes under the channel, so both Read and Write then fail on it.
    pair.CloseA();
    uint8_t buffer[4] = {};
    EXPECT_LT(channel.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(channel.Write(buffer, sizeof buffer));
}

}  // namespace
}  // namespace quillspring
