// SocketChannel over real loopback sockets, under Wine.
#include <winsock2.h>

#include <ws2tcpip.h>

#include "host/transport/socket_channel_win.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillspring {
namespace {

class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        int len = sizeof addr;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        a_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(a_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        b_ = accept(listener, nullptr, nullptr);
        closesocket(listener);
        ASSERT_NE(b_, INVALID_SOCKET);
    }
    void TearDown() override {
        if (a_ != INVALID_SOCKET) closesocket(a_);
        if (b_ != INVALID_SOCKET) closesocket(b_);
        WSACleanup();
    }

    SOCKET a_ = INVALID_SOCKET;
    SOCKET b_ = INVALID_SOCKET;
};

TEST_F(LoopbackPair, WriteDeliversEveryByteAndReadSeesTheClose) {
    SocketChannel writer(a_), reader(b_);
    std::vector<uint8_t> big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::thread send_thread([&] {
        EXPECT_TRUE(writer.Write(big.data(), big.size()));
        writer.Shutdown();
    });
    std::vector<uint8_t> got;
    uint8_t buffer[65536];
    int n;
    while ((n = reader.Read(buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
    send_thread.join();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, big);
}

TEST_F(LoopbackPair, DestroyingTheChannelLeavesTheSocketOpen) {
    { SocketChannel gone(a_); }
    SocketChannel writer(a_), reader(b_);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(writer.Write(ping, sizeof ping));
    uint8_t buffer[4];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 4);
}

TEST_F(LoopbackPair, ReadAndWriteFailOnAClosedSocket) {
    SocketChannel channel(a_);
    closesocket(a_);
    a_ = INVALID_SOCKET;
    uint8_t buffer[4] = {};
    EXPECT_LT(channel.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(channel.Write(buffer, sizeof buffer));
}

}  // namespace
}  // namespace quillspring
