// The dial against the display driver's own loopback listener, in both builds.
#include <gtest/gtest.h>

#include "drivers/display/loopback_socket.h"
#include "host/stream/display_dial.h"
#include "host/stream/testing/test_winsock.h"

namespace quillspring {
namespace {

class DisplayDialTest : public ::testing::Test {
protected:
    void SetUp() override { stream_testing::StartWinsockForTests(); }
};

TEST_F(DisplayDialTest, ConnectsToAListeningDriver) {
    ListenResult listening = ListenOnLoopback(0, 8);
    ASSERT_TRUE(listening.socket);
    const DriverSocket dialed = DialDisplayDriver(listening.socket->Port());
    ASSERT_NE(dialed, kNoDriverSocket);
    const AcceptResult accepted = listening.socket->Accept();
    ASSERT_NE(accepted.socket, kInvalidSocketHandle);

    // Bytes pass both ways over the dialled socket.
    auto driverSide = AdoptConnectedSocket(accepted.socket);
    auto hostSide = AdoptConnectedSocket(dialed); // takes it over and closes it
    const uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(hostSide->Send(hello), 3);
    uint8_t got[3] = {};
    ASSERT_EQ(driverSide->Receive(got), 3);
    EXPECT_EQ(got[2], 3);
    ASSERT_EQ(driverSide->Send(got), 3);
    ASSERT_EQ(hostSide->Receive(got), 3);
}

// A driver whose accept thread is busy: the kernel completes the connection from the backlog,
// and the driver takes it later.
TEST_F(DisplayDialTest, ConnectsBeforeASlowDriverAccepts) {
    ListenResult listening = ListenOnLoopback(0, 8);
    ASSERT_TRUE(listening.socket);
    const DriverSocket first = DialDisplayDriver(listening.socket->Port());
    const DriverSocket second = DialDisplayDriver(listening.socket->Port());
    ASSERT_NE(first, kNoDriverSocket);
    ASSERT_NE(second, kNoDriverSocket);
    for (int i = 0; i < 2; ++i) {
        const AcceptResult accepted = listening.socket->Accept();
        ASSERT_NE(accepted.socket, kInvalidSocketHandle);
        listening.socket->CloseAccepted(accepted.socket);
    }
    CloseDriverSocket(first);
    CloseDriverSocket(second);
}

TEST_F(DisplayDialTest, FailsWhenNoDriverListens) {
    // A port that was just free: the listener is gone again.
    uint16_t port = 0;
    {
        ListenResult listening = ListenOnLoopback(0, 1);
        ASSERT_TRUE(listening.socket);
        port = listening.socket->Port();
    }
    EXPECT_EQ(DialDisplayDriver(port), kNoDriverSocket);
    CloseDriverSocket(kNoDriverSocket); // nothing to close
}

} // namespace
} // namespace quillspring
