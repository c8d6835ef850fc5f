/*
 * Checks the gate's count of places, and that a SilentDeviceChannel ends a silent device ten
 * seconds after it was built, gives its place back on the first byte, and limits nothing without a
 * place.
 */
#include "host/transport/silent_sessions.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/log.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::MakeMemoryChannelPair;
using testing::MemoryChannel;

size_t Count(const std::string& text, std::string_view needle) {
    size_t count = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(SilentSessionGate, HoldsTwoPlacesAndGivesEachBackOnce) {
    SilentSessionGate gate;
    int holders = -1;
    SilentSessionGate::Place first = gate.TryEnter(&holders);
    EXPECT_TRUE(first);
    EXPECT_EQ(holders, 0);
    SilentSessionGate::Place second = gate.TryEnter(&holders);
    EXPECT_TRUE(second);
    EXPECT_EQ(holders, 1);
    EXPECT_FALSE(gate.TryEnter(&holders)) << "a third silent session is refused";
    EXPECT_EQ(holders, 2);

    first.Release();
    // The second Release finds the place empty and does nothing.
    first.Release();
    EXPECT_EQ(gate.Holders(), 1) << "released once only";
    {
        SilentSessionGate::Place moved = std::move(second);
        EXPECT_FALSE(second);
        // A move hands the count over unchanged; moved gives it back when the scope ends.
        EXPECT_EQ(gate.Holders(), 1);
    }
    EXPECT_EQ(gate.Holders(), 0) << "a session that ends gives its place back";
    EXPECT_TRUE(gate.TryEnter());
}

// A device channel whose reads time out after the receive time-out the channel set, on a clock
// that the time-out moves on.
class SilentChannelTest : public ::testing::Test {
protected:
    SilentChannelTest() {
        auto pair = MakeMemoryChannelPair();
        host_ = std::move(pair.first);
        device_ = std::move(pair.second);
        // The host end's reads then fail when no bytes wait, as a socket time-out would.
        host_->SetTimeOutWhenIdle(true);
        seams_.set_receive_timeout = [this](uint32_t ms) {
            timeouts_.push_back(ms);
            timeout_ = ms;
        };
        // Each failure is reported as a time-out and moves the clock on by the time-out last set,
        // as if the read had waited it out.
        seams_.last_read_failure = [this] {
            now_ += timeout_;
            return ReadFailure::TimedOut;
        };
        seams_.now_ms = [this] { return now_.load(); };
    }

    SilentSessionGate gate_;
    std::unique_ptr<MemoryChannel> host_;
    std::unique_ptr<MemoryChannel> device_;
    DeviceWaitSeams seams_;
    std::vector<uint32_t> timeouts_;
    uint32_t timeout_ = 0;
    // A nonzero start shows the limit is measured from construction, not from zero.
    std::atomic<uint64_t> now_{5000};
    uint8_t buffer_[64] = {};
};

TEST_F(SilentChannelTest, ASilentDeviceIsEndedTenSecondsAfterItsSessionBegan) {
    ScopedLogCapture log;
    {
        SilentDeviceChannel channel(*host_, gate_.TryEnter(), seams_, "[bridge] wifi:");
        now_ += 4000; // the relay starts a little later
        // Built at 5000 and read at 9000, the channel has spent 4000 ms, sets 6000 ms, and the
        // simulated wait moves the clock to 15000.
        EXPECT_LT(channel.Read(buffer_, sizeof buffer_), 0);
        EXPECT_EQ(timeouts_, std::vector<uint32_t>{6000}) << "the rest of the ten seconds";
        EXPECT_EQ(now_.load(), 15000u);
        // Now 10000 ms are spent, so the read fails at once, sets no time-out and logs a second
        // time.
        EXPECT_LT(channel.Read(buffer_, sizeof buffer_), 0) << "and it stays ended";
        // A timed-out channel keeps its place until it is destroyed.
        EXPECT_EQ(gate_.Holders(), 1);
    }
    EXPECT_EQ(gate_.Holders(), 0);
    EXPECT_EQ(timeouts_.back(), 0u) << "the socket's time-out is restored";
    EXPECT_EQ(Count(log.Text(),
                    "[bridge] wifi: device sent nothing while it held a display for 10000 ms "
                    "\xE2\x80\x94 ending the session\n"),
              2u);
}

TEST_F(SilentChannelTest, TheFirstByteLiftsTheLimitAndGivesThePlaceBack) {
    ScopedLogCapture log;
    SilentDeviceChannel channel(*host_, gate_.TryEnter(), seams_, "[bridge] wifi:");
    ASSERT_TRUE(device_->Write(std::string_view("\x10")));
    EXPECT_EQ(channel.Read(buffer_, sizeof buffer_), 1);
    EXPECT_EQ(gate_.Holders(), 0);
    // The read came at construction, so it set the whole 10000; 0 follows the first byte.
    EXPECT_EQ(timeouts_, (std::vector<uint32_t>{10000, 0}));
    now_ += 60000; // a device that spoke may be quiet for as long as it likes
    ASSERT_TRUE(device_->Write(std::string_view("ab")));
    EXPECT_EQ(channel.Read(buffer_, sizeof buffer_), 2);
    device_->CloseWrite();
    EXPECT_EQ(channel.Read(buffer_, sizeof buffer_), 0);
    // Once the place is empty, reads go straight to the device and set no time-out.
    EXPECT_EQ(timeouts_.size(), 2u);
    EXPECT_EQ(log.Text(), "");
}

TEST_F(SilentChannelTest, WithoutAPlaceNothingIsLimited) {
    SilentDeviceChannel channel(*host_, SilentSessionGate::Place(), seams_, "[bridge] wifi:");
    EXPECT_LT(channel.Read(buffer_, sizeof buffer_), 0);
    device_->CloseWrite();
    EXPECT_EQ(channel.Read(buffer_, sizeof buffer_), 0);
    // An empty place sends the read straight to the idle host end, which fails, and no time-out is
    // ever set.
    EXPECT_TRUE(timeouts_.empty());
}

} // namespace
} // namespace quillspring
