// A native stand-in of the display driver for the device simulator's tests and the benchmark: the
// driver's own DeviceListener and ClientConnection on a free loopback port, with a small capture
// loop per connection in place of the monitor. Once a connection's ClientMode arrives, the loop
// binds the stream at that mode and submits frames at the mode's pace (or a pace given), stamped
// with the performance counter at capture, as the driver's capture loop does; a new ClientMode
// rebinds it.
//
// The frames come from a factory called per stream on the connection's capture thread. Stop (also
// done by destruction) stops the listener and joins every capture thread before closing its
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/stream_messages.h"
#include "drivers/display/encoders/encoder_types.h"
#include "drivers/display/stream/client_connection.h"
#include "drivers/display/stream/device_listener.h"

namespace quillspring::device_sim {

class TestDriver {
public:
    // Makes frame `index` of one stream; the driver stamps its time. keyframe: one was asked for.
    using FrameMaker = std::function<EncodedFrame(uint32_t index, bool keyframe)>;
    using FrameMakerFactory = std::function<FrameMaker(const ClientModeRequest& mode)>;

    struct Options {
        FrameMakerFactory frames;
        uint8_t encoder_kind = static_cast<uint8_t>(EncoderKind::Software);
        uint32_t frames_per_second = 0; // 0: the refresh rate the device asked for
    };

    explicit TestDriver(Options options);
    ~TestDriver();
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    // Listens on a free port of 127.0.0.1; false when it cannot.
    [[nodiscard]] bool Start();
    uint16_t Port() const { return listener_.Port(); }
    void Stop();

    uint32_t Connections() const;
    // Every ClientMode the driver was asked for, in order.
    std::vector<ClientModeRequest> Modes() const;
    // The frame counters of every connection, added up.
    ConnectionCounters Counters() const;
    // Connections whose device has gone.
    uint32_t Disconnected() const;

    struct Monitor; // one connection and its capture thread

private:
    void Accept(SocketHandle socket);

    const Options options_;
    DeviceListener listener_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Monitor>> monitors_;
    std::vector<ClientModeRequest> modes_;
    bool stopped_ = false;
};

// Frames of the runner's test picture, encoded as H.264, at the mode's size.
TestDriver::FrameMakerFactory TestPictureFrames();
// Frames of the given size that are not pictures (a key frame every 60), for measuring the road.
TestDriver::FrameMakerFactory BulkFrames(size_t bytes);

} // namespace quillspring::device_sim
