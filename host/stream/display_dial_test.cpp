// The dial against the display driver's own loopback listener, in both builds.
#include "host/stream/display_dial.h"

#include <gtest/gtest.h>

#include "common/stream_socket.h"

namespace quillspring {
namespace {

TEST(DisplayDial, ConnectsToAListeningDriver) {
    ListenResult listening = ListenOnLoopback(0, 8);
    ASSERT_TRUE(listening.socket);
    const std::unique_ptr<IStreamSocket> hostSide = DialDisplayDriver(listening.socket->Port());
    ASSERT_TRUE(hostSide);
    const AcceptResult accepted = listening.socket->Accept();
    ASSERT_NE(accepted.socket, kInvalidSocketHandle);

    // Bytes pass both ways over the dialled socket.
    auto driverSide = AdoptConnectedSocket(accepted.socket);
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
TEST(DisplayDial, ConnectsBeforeASlowDriverAccepts) {
    ListenResult listening = ListenOnLoopback(0, 8);
    ASSERT_TRUE(listening.socket);
    const auto first = DialDisplayDriver(listening.socket->Port());
    const auto second = DialDisplayDriver(listening.socket->Port());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    for (int i = 0; i < 2; ++i) {
        const AcceptResult accepted = listening.socket->Accept();
        ASSERT_NE(accepted.socket, kInvalidSocketHandle);
        listening.socket->CloseAccepted(accepted.socket);
    }
}

TEST(DisplayDial, FailsWhenNoDriverListens) {
    // A port that was just free: the listener is gone again.
    uint16_t port = 0;
    {
        ListenResult listening = ListenOnLoopback(0, 1);
        ASSERT_TRUE(listening.socket);
        port = listening.socket->Port();
    }
    EXPECT_EQ(DialDisplayDriver(port), nullptr);
}

} // namespace
} // namespace quillspring
