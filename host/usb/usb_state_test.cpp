// The USB slot and the tray's Bye request: a request ends only the session it was raised for,
// also when sessions come and go while the tray's tick decides.
#include "host/usb/usb_state.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace quillspring {
namespace {

class CountingChannel final : public IByteChannel {
public:
    int Read(uint8_t*, size_t) override { return 0; }
    bool Write(const uint8_t*, size_t) override { return true; }
    void Shutdown() override { ++shutdowns; }
    std::atomic<int> shutdowns{0};
};

TEST(UsbByeTimeout, ShutsTheSessionAfterHalfASecondAndDropsTheRequestOnceItIsGone) {
    UsbProcessState usb;
    CountingChannel driver;
    EXPECT_EQ(ApplyUsbByeTimeout(usb, 100), UsbByeTimeout::None);
    ASSERT_TRUE(usb.driver_slot.Publish(driver, nullptr));
    const uint64_t session = usb.driver_slot.Session();
    EXPECT_NE(session, 0u);
    usb.bye.Raise(1000, session);

    EXPECT_EQ(ApplyUsbByeTimeout(usb, 1499), UsbByeTimeout::Waiting);
    EXPECT_EQ(driver.shutdowns, 0);
    EXPECT_EQ(ApplyUsbByeTimeout(usb, 1500), UsbByeTimeout::ShutDown);
    EXPECT_EQ(driver.shutdowns, 1);
    EXPECT_TRUE(usb.bye.Raised()) << "kept until the session is gone";

    usb.driver_slot.Clear();
    EXPECT_EQ(usb.driver_slot.Session(), 0u);
    EXPECT_EQ(ApplyUsbByeTimeout(usb, 2500), UsbByeTimeout::Dropped);
    EXPECT_FALSE(usb.bye.Raised());
    EXPECT_EQ(ApplyUsbByeTimeout(usb, 3500), UsbByeTimeout::None);
}

// The session the request named ended and the next one was published before the tick came: the
// newcomer is neither shut nor asked for a Bye, and the stale request goes.
TEST(UsbByeTimeout, ARequestForAnEndedSessionNeverReachesTheNextOne) {
    UsbProcessState usb;
    CountingChannel first, second;
    ASSERT_TRUE(usb.driver_slot.Publish(first, nullptr));
    const uint64_t old_session = usb.driver_slot.Session();
    usb.bye.Raise(0, old_session);
    usb.driver_slot.Clear();
    ASSERT_TRUE(usb.driver_slot.Publish(second, nullptr));
    EXPECT_NE(usb.driver_slot.Session(), old_session) << "numbers are never reused";
    EXPECT_FALSE(usb.bye.RaisedFor(usb.driver_slot.Session())) << "the new relay says no Bye";

    EXPECT_EQ(ApplyUsbByeTimeout(usb, 1000), UsbByeTimeout::Dropped);
    EXPECT_EQ(first.shutdowns + second.shutdowns, 0);
    EXPECT_FALSE(usb.bye.Raised());

    // A request for whichever session runs (the session's own, raised without a number) ends the
    // one published.
    usb.bye.Raise(0);
    EXPECT_TRUE(usb.bye.RaisedFor(usb.driver_slot.Session()));
    EXPECT_EQ(ApplyUsbByeTimeout(usb, 1000), UsbByeTimeout::ShutDown);
    EXPECT_EQ(second.shutdowns, 1);
}

TEST(UsbByeTimeout, DroppingAStaleRequestKeepsANewerOne) {
    UsbByeRequest bye;
    bye.Raise(10, 3);
    bye.Raise(20, 4);
    bye.ClearFor(3);
    EXPECT_TRUE(bye.Raised());
    EXPECT_TRUE(bye.RaisedFor(4));
    EXPECT_FALSE(bye.RaisedFor(3));
    bye.ClearFor(4);
    EXPECT_FALSE(bye.Raised());
}

// Sessions come and go on the pump's thread while the tray's tick keeps acting on a request for
// one of them: only that session's connection is ever shut.
TEST(UsbByeTimeout, SessionsChangingUnderTheTickNeverLoseTheirConnectionToAnotherOnesRequest) {
    UsbProcessState usb;
    constexpr int kSessions = 400;
    std::vector<std::unique_ptr<CountingChannel>> channels;
    for (int i = 0; i < kSessions; ++i) channels.push_back(std::make_unique<CountingChannel>());
    std::atomic<uint64_t> target{0};
    std::atomic<bool> done{false};
    std::thread pump([&] {
        for (int i = 0; i < kSessions; ++i) {
            EXPECT_TRUE(usb.driver_slot.Publish(*channels[i], nullptr));
            // The tray's Disconnect picks the tenth session.
            if (i == 10) {
                target = usb.driver_slot.Session();
                usb.bye.Raise(0, target);
            }
            std::this_thread::yield();
            usb.driver_slot.Clear();
        }
        done = true;
    });
    while (!done) (void)ApplyUsbByeTimeout(usb, 1000);
    pump.join();
    (void)ApplyUsbByeTimeout(usb, 1000);
    for (int i = 0; i < kSessions; ++i) {
        if (i != 10) {
            EXPECT_EQ(channels[i]->shutdowns, 0) << "session " << i + 1;
        }
    }
    EXPECT_FALSE(usb.bye.Raised()) << "dropped once its session was gone";
}

} // namespace
} // namespace quillspring
