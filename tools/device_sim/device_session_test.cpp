// The simulated device against a stand-in of the display driver built on the driver's own
// connection code: real sockets, real H.264, the device's own clock.
#include "tools/device_sim/device_session.h"

#include <gtest/gtest.h>
#include <thread>

#include "common/container_id_family.h"
#include "tools/device_sim/testing/test_driver.h"
#include "tools/stream_png/h264_picture.h"

namespace quillspring::device_sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Polls a condition that the device is not told about (the driver's side).
bool Eventually(const std::function<bool()>& test) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

DeviceOptions Direct(uint16_t port, ClientModeRequest mode) {
    DeviceOptions options;
    options.port = port;
    options.expect.host_messages = false;
    options.mode = mode;
    options.connect_wait = 2s;
    options.time_sync_every = 100ms;
    return options;
}

TEST(PenBatch, TwoSamplesTimedInMicrosecondsFromTheFirstAndAStrokeThenAHover) {
    const InputBatch batch = PenBatchAt(100000); // 100 ms into a stroke
    ASSERT_EQ(batch.samples.size(), 2u);
    EXPECT_EQ(batch.samples[0].time, 0u);
    EXPECT_EQ(batch.samples[1].time, 8000u);
    const PointerRecord& pen = batch.samples[1].pointers.at(0);
    EXPECT_EQ(pen.tool, kPointerToolPen);
    EXPECT_EQ(pen.flags, kPointerFlagInRange | kPointerFlagDown);
    EXPECT_GT(pen.pressure, 0u);
    // 1000 ms into the 1200 ms cycle the pen hovers without pressure.
    const PointerRecord hover = PenBatchAt(1000000).samples[1].pointers.at(0);
    EXPECT_EQ(hover.flags, kPointerFlagInRange);
    EXPECT_EQ(hover.pressure, 0u);
    // What goes on the wire decodes to the same batch.
    InputBatch decoded;
    ASSERT_TRUE(DecodeInputBatch(EncodeInputBatch(batch), decoded));
    EXPECT_EQ(decoded, batch);
    EXPECT_EQ(PenBatchAt(0).samples[0].time, 0u); // the clock's first instant
}

class DeviceSessionTest : public ::testing::Test {
protected:
    void StartDriver(TestDriver::FrameMakerFactory frames) {
        driver_ = std::make_unique<TestDriver>(TestDriver::Options{std::move(frames)});
        ASSERT_TRUE(driver_->Start());
    }
    std::unique_ptr<TestDriver> driver_;
};

TEST_F(DeviceSessionTest, DecodesTheDriversPictureAndMeasuresItsRoad) {
    StartDriver(TestPictureFrames());
    DeviceSession device(Direct(driver_->Port(), {640, 360, 60}));
    ASSERT_TRUE(device.Start()) << device.Snapshot().error;
    ASSERT_TRUE(device.WaitUntil(
        [](const DeviceState& s) { return s.decoded_pictures >= 20 && s.time_sync_replies >= 2; },
        kWait))
        << device.Snapshot().error;

    const DeviceState s = device.Snapshot();
    ASSERT_EQ(s.hellos.size(), 1u);
    EXPECT_EQ(s.hellos[0].width, 640u);
    EXPECT_EQ(s.hellos[0].height, 360u);
    EXPECT_EQ(s.hellos[0].encoderKind, static_cast<uint8_t>(EncoderKind::Software));
    ASSERT_EQ(s.display_ids.size(), 1u);
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(s.display_ids[0]), 0u);
    EXPECT_GE(s.stats.key_frames, 1u);
    EXPECT_EQ(s.keyframe_requests, 0u) << "the stream began with a key frame";
    EXPECT_GT(s.input_batches, 0u);
    // One machine, one clock: the road from capture to arrival is short and never negative.
    ASSERT_TRUE(s.stats.capture_to_arrival_median_ms);
    EXPECT_GT(*s.stats.capture_to_arrival_median_ms, 0);
    EXPECT_LT(*s.stats.capture_to_arrival_median_ms, 1000);
    EXPECT_TRUE(s.stats.jitter_ms);
    EXPECT_GT(s.stats.frames_per_second, 0);

    const TestPictureMatch match = MatchTestPicture(device.LastPicture(), kLossyMeanErrorLimit);
    EXPECT_TRUE(match.matches) << "mean error " << match.meanError;

    // Turning the device re-announces the stream at the new size.
    ASSERT_TRUE(device.SendClientMode({360, 640, 60}));
    // Pictures of the new stream, not only enough pictures in all: the decoder starts afresh with
    // each stream, so a slow machine could still be between the two.
    ASSERT_TRUE(device.WaitUntil(
        [](const DeviceState& s) {
            return s.hellos.size() == 2 && s.frames_since_hello >= 5 && s.decoded_pictures >= 30;
        },
        kWait));
    EXPECT_EQ(device.Snapshot().hellos[1].height, 640u);
    EXPECT_EQ(device.LastPicture().height, 640u);

    device.Close();
    EXPECT_EQ(device.Snapshot().end, SessionEnd::Closed);
    EXPECT_EQ(driver_->Modes().size(), 2u);
}

TEST_F(DeviceSessionTest, AsksForAKeyFrameWhenItJoinsBetweenKeyFrames) {
    // A stream that loses its first key frame: the device sees only the frames that depend on it
    // until it asks for a new one.
    StartDriver([](const ClientModeRequest& mode) -> TestDriver::FrameMaker {
        auto pictures = TestPictureFrames()(mode);
        auto first = std::make_shared<bool>(true);
        return [pictures, first](uint32_t index, bool keyframe) {
            EncodedFrame frame = pictures(index, keyframe);
            if (std::exchange(*first, false)) frame.data.clear(); // never sent
            return frame;
        };
    });
    DeviceSession device(Direct(driver_->Port(), {320, 240, 60}));
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(
        device.WaitUntil([](const DeviceState& s) { return s.decoded_pictures >= 5; }, kWait));
    const DeviceState s = device.Snapshot();
    EXPECT_EQ(s.keyframe_requests, 1u);
    EXPECT_GE(s.stats.key_frames, 1u);
}

TEST_F(DeviceSessionTest, AsksForAKeyFrameWhenPicturesWereLostOnTheWay) {
    // The driver's queue replaced two pictures before they left: the device notices the gap and
    // the stream recovers with the key frame it asks for.
    StartDriver([](const ClientModeRequest& mode) -> TestDriver::FrameMaker {
        auto pictures = TestPictureFrames()(mode);
        return [pictures](uint32_t index, bool keyframe) {
            EncodedFrame frame = pictures(index, keyframe);
            if (index == 6 || index == 7) frame.data.clear(); // never sent
            return frame;
        };
    });
    DeviceSession device(Direct(driver_->Port(), {640, 360, 60}));
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(device.WaitUntil(
        [](const DeviceState& s) { return s.keyframe_requests >= 1 && s.decoded_pictures >= 30; },
        kWait));
    const DeviceState s = device.Snapshot();
    // One request for the gap (a busy machine may drop another picture on the real connection).
    EXPECT_GE(s.keyframe_requests, 1u);
    EXPECT_GE(s.stats.key_frames, 2u);
    EXPECT_TRUE(MatchTestPicture(device.LastPicture(), kLossyMeanErrorLimit).matches);
}

TEST_F(DeviceSessionTest, MisbehavesAsItIsTold) {
    StartDriver(BulkFrames(200000));
    struct Case {
        const char* what;
        std::function<void(DeviceOptions&)> setup;
        SessionEnd end;
    };
    const Case cases[] = {
        {"a TimeSync of nine bytes makes the driver hang up",
         [](DeviceOptions& o) { o.misdeed = Misdeed::TimeSyncOfNineBytes; },
         SessionEnd::PeerClosed},
        {"an Input with a byte too many makes the driver hang up",
         [](DeviceOptions& o) { o.misdeed = Misdeed::InputWithExtraByte; }, SessionEnd::PeerClosed},
        {"hanging up inside a frame", [](DeviceOptions& o) { o.disconnect_mid_frame = true; },
         SessionEnd::LeftMidFrame},
    };
    uint32_t gone = 0;
    for (const Case& c : cases) {
        DeviceOptions options = Direct(driver_->Port(), {1280, 720, 60});
        options.decode = false;
        c.setup(options);
        DeviceSession device(options);
        ASSERT_TRUE(device.Start()) << c.what;
        EXPECT_TRUE(device.WaitUntil(
            [](const DeviceState& s) { return s.end != SessionEnd::Running; }, kWait))
            << c.what;
        EXPECT_EQ(device.Snapshot().end, c.end) << c.what << ": " << device.Snapshot().error;
        ++gone;
        EXPECT_TRUE(Eventually([&] { return driver_->Disconnected() == gone; })) << c.what;
    }
}

TEST_F(DeviceSessionTest, ADeviceThatStopsReadingMakesTheDriverDropOldFrames) {
    StartDriver(BulkFrames(200000));
    DeviceOptions options = Direct(driver_->Port(), {1280, 720, 60});
    options.decode = false;
    options.stop_reading_after = 0ms;
    DeviceSession device(options);
    ASSERT_TRUE(device.Start());
    EXPECT_TRUE(Eventually([&] { return driver_->Counters().coalesced >= 10; }));
    EXPECT_FALSE(device.Snapshot().reading);
    EXPECT_EQ(device.Snapshot().end, SessionEnd::Running);
}

} // namespace
} // namespace quillspring::device_sim
