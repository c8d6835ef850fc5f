// Device sessions over real loopback sockets: the listener, client connections made the way the
// adapter makes them, and test devices on the other end.
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/stream/client_connection.h"
#include "drivers/display/stream/device_listener.h"
#include "drivers/display/testing/test_device_client.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

// Gives each slot index its own display id; only the last byte varies, so indexes are distinct up
// to 255.
Guid SlotId(size_t index) {
    return Guid{0x72D0952D,
                0x1DFD,
                0x4C10,
                {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, static_cast<uint8_t>(index)}};
}

// Plays the adapter: one connection per accepted socket, callbacks that only queue, and the
// Advisory count broadcast under the lock that all connections share.
class LoopbackHarness {
public:
    // A listener start failure is recorded in started_ rather than thrown; every test asserts
    // Started() before using the port.
    explicit LoopbackHarness(uint32_t sendTimeoutMs = kDeviceSendTimeoutMs)
        : sendTimeoutMs_(sendTimeoutMs) {
        // Port 0 lets the listener pick a free port, which tests read back through Port().
        started_ = listener_.Start([this](SocketHandle socket) { OnConnect(socket); }, 0,
                                   kDeviceListenerBacklog) == kHrOk;
    }

    // The listener is stopped first, so OnConnect cannot add a connection while the rest are being
    // closed.
    ~LoopbackHarness() {
        listener_.Stop();
        std::vector<std::shared_ptr<ClientConnection>> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The list is taken out under the lock, and the connections are closed after the lock
            // is released; the callbacks installed in OnConnect lock mutex_ themselves.
            all.swap(connections_);
        }
        for (auto& connection : all) {
            // Slots emptied by Unplug hold null.
            if (connection) connection->Close();
        }
    }

    bool Started() const { return started_; }
    uint16_t Port() const { return listener_.Port(); }
    DeviceListener& Listener() { return listener_; }

    std::shared_ptr<ClientConnection> WaitForConnection(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits up to 5 s for a connection at this index. It returns null on time-out, which tests
        // turn into an assertion failure.
        changed_.wait_for(lock, 5s, [&] { return connections_.size() > index; });
        return connections_.size() > index ? connections_[index] : nullptr;
    }

    // True once the disconnected callback of the connection at this index has run, within 5 s.
    bool WaitForDeparture(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            return std::find(departures_.begin(), departures_.end(), index) != departures_.end();
        });
    }

    // What the slot worker does when a connection ends: close it outside the lock and drop it.
    void Unplug(size_t index) {
        std::shared_ptr<ClientConnection> connection;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The slot is swapped with null rather than erased, so the vector keeps its size and
            // later connections still get new indexes. After unplugging index 0, the next device
            // gets index 1.
            connection.swap(connections_[index]);
            // Recounts and re-announces the active displays while still under the lock, as
            // OnConnect does.
            Broadcast();
        }
        connection->Close();
    }

    std::vector<ClientModeRequest> Modes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return modes_;
    }

private:
    // Runs on the listener's accept path for each accepted socket.
    void OnConnect(SocketHandle socket) {
        auto connection = CreateClientConnection(socket, sendTimeoutMs_);
        std::lock_guard<std::mutex> lock(mutex_);
        // The index is the position the connection will take in connections_; the callbacks
        // capture it so departures_ can be matched by WaitForDeparture.
        const size_t index = connections_.size();
        connection->SetDisconnectedCallback([this, index] {
            std::lock_guard<std::mutex> lock(mutex_);
            departures_.push_back(index);
            changed_.notify_all();
        });
        connection->SetClientModeCallback([this](uint32_t w, uint32_t h, uint32_t hz) {
            std::lock_guard<std::mutex> lock(mutex_);
            modes_.push_back({w, h, hz});
            changed_.notify_all();
        });
        // The display id is set before Start, together with the callbacks, ahead of any device
        // traffic.
        connection->SetDisplayId(SlotId(index));
        // A connection that fails to start is dropped unlisted, and the next accepted socket gets
        // the same index.
        if (!connection->Start()) return;
        // The lock is held through Start, push and Broadcast, so a test waiting on changed_ sees a
        // connection only after it has started and been told the count.
        connections_.push_back(std::move(connection));
        Broadcast();
        changed_.notify_all();
    }

    // Callers hold mutex_. Every live connection gets the same active count, which is the number
    // of non-null slots.
    void Broadcast() {
        uint8_t active = 0;
        for (auto& c : connections_) active += c ? 1 : 0;
        for (auto& c : connections_) {
            if (c) c->SetAdvisoryInfo(active, 3, 8);
        }
    }

    const uint32_t sendTimeoutMs_;
    std::mutex mutex_; // the adapter's device lock
    std::condition_variable changed_;
    std::vector<std::shared_ptr<ClientConnection>> connections_;
    std::vector<size_t> departures_;
    std::vector<ClientModeRequest> modes_;
    DeviceListener listener_; // last: stopped first
    bool started_ = false;
};

// Parameters for a 1920x1080 stream with the software encoder kind, enough for Bind to succeed.
EncoderParams Params() {
    EncoderParams params;
    params.width = 1920;
    params.height = 1080;
    params.encoderKind = static_cast<uint8_t>(EncoderKind::Software);
    return params;
}

// Each byte depends on its position, changing every 8 bytes, and on the timestamp, so received
// data can be compared byte for byte. Only timestamp 1 is a keyframe.
EncodedFrame PatternFrame(size_t size, int64_t timestamp) {
    EncodedFrame frame;
    frame.data.resize(size);
    for (size_t i = 0; i < size; ++i) frame.data[i] = static_cast<uint8_t>((i >> 3) ^ timestamp);
    frame.timestamp = timestamp;
    frame.keyframe = timestamp == 1;
    return frame;
}

TEST(LoopbackSession, DeviceHoldsAFullConversation) {
    LoopbackHarness harness;
    ASSERT_TRUE(harness.Started());
    TestDeviceClient device(harness.Port());
    ASSERT_TRUE(device.Connected());
    auto connection = harness.WaitForConnection(0);
    ASSERT_TRUE(connection);
    // Binding is what makes the connection send its opening messages; the test reads them in
    // order: Hello, DisplayId, Advisory.
    ASSERT_EQ(connection->Bind(Params()), kHrOk);

    auto hello = device.Next();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->type, 1);
    const auto helloFields = ParseHello(hello->payload);
    ASSERT_TRUE(helloFields);
    EXPECT_EQ(hello->payload.size(), 32u);
    EXPECT_EQ(helloFields->encoderKind, 3);
    EXPECT_EQ(helloFields->width, 1920u);
    EXPECT_EQ(helloFields->height, 1080u);
    EXPECT_NE(helloFields->qpcFrequency, 0u);
    auto displayId = device.Next();
    ASSERT_TRUE(displayId);
    EXPECT_EQ(displayId->type, 11);
    EXPECT_EQ(ParseDisplayId(displayId->payload), SlotId(0));
    auto advisory = device.Next();
    ASSERT_TRUE(advisory);
    EXPECT_EQ(advisory->type, 8);
    // The active count is 1 because this is the only connection in the harness.
    EXPECT_EQ(ParseAdvisory(advisory->payload), (AdvisoryMessage{1, 3, 8, 0}));

    // The reply has to echo the device's 64-bit time unchanged.
    ASSERT_TRUE(device.Send(BuildTimeSyncRequestMessage(0x0102030405060708)));
    auto reply = device.NextOfType(StreamMessageType::TimeSync);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.size(), 16u);
    EXPECT_EQ(ParseTimeSyncReply(reply->payload)->echoedDeviceTime, 0x0102030405060708u);

    ASSERT_TRUE(device.Send(BuildClientModeMessage({1080, 2400, 60})));
    ASSERT_TRUE(
        device.Send(BuildClientCapsMessage(kClientCapsFrameChunk | kClientCapsHardwareCursor)));
    // A reply to this later request shows that the mode and caps messages sent before it have been
    // handled, so the checks below do not race the receive thread.
    ASSERT_TRUE(device.Send(BuildTimeSyncRequestMessage(2)));
    ASSERT_TRUE(device.NextOfType(StreamMessageType::TimeSync));
    EXPECT_EQ(harness.Modes(), (std::vector<ClientModeRequest>{{1080, 2400, 60}}));
    EXPECT_EQ(connection->ClientFeatures(), 0x11u);

    for (int64_t t = 1; t <= 3; ++t) {
        // Frame sizes are 40000, 500 and 120000 bytes. Only the small second frame is expected to
        // arrive whole, and the larger ones as chunks.
        const EncodedFrame frame = PatternFrame(t == 2 ? 500 : 40000 * t, t);
        connection->SubmitFrame(frame);
        auto video = device.NextOfType(StreamMessageType::VideoFrame);
        ASSERT_TRUE(video) << t;
        EXPECT_EQ(video->fromChunks, t != 2);
        const auto parsed = ParseVideoFrame(video->payload);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->captureTime, static_cast<uint64_t>(t));
        EXPECT_EQ(parsed->keyframe, t == 1);
        EXPECT_TRUE(std::equal(parsed->data.begin(), parsed->data.end(), frame.data.begin(),
                               frame.data.end()));
    }
}

// The first device stops reading while frames keep coming; a second device must still be
// accepted, announced and served, and stopping must not wait for the first.
TEST(LoopbackSession, DeviceThatStopsReadingStallsOnlyItself) {
    // Held by pointer so the harness can be destroyed on another thread and the time that takes
    // can be bounded at the end.
    auto harness = std::make_unique<LoopbackHarness>();
    ASSERT_TRUE(harness->Started());
    TestDeviceClient slow(harness->Port());
    auto first = harness->WaitForConnection(0);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Bind(Params()), kHrOk);
    ASSERT_TRUE(slow.NextOfType(StreamMessageType::Advisory));
    // From here the first device's socket fills up, and the connection's writes stall.
    slow.PauseReading();
    const EncodedFrame big = PatternFrame(1 << 20, 5);
    // Until the first connection's writes back up, frames replace one another in its queue.
    for (int i = 0; i < 2000 && first->Counters().coalesced < 3; ++i) {
        first->SubmitFrame(big);
        std::this_thread::sleep_for(2ms);
    }
    // At least three frames were replaced unsent, which shows the first connection's sends have
    // backed up.
    ASSERT_GE(first->Counters().coalesced, 3u);

    TestDeviceClient other(harness->Port());
    // Accepting and announcing the second device must go ahead while the first connection is
    // stalled.
    auto second = harness->WaitForConnection(1); // the accept callback broadcast the Advisory
    ASSERT_TRUE(second);
    ASSERT_EQ(second->Bind(Params()), kHrOk);
    EXPECT_TRUE(other.NextOfType(StreamMessageType::Hello, 3s));
    auto advisory = other.NextOfType(StreamMessageType::Advisory, 3s);
    ASSERT_TRUE(advisory);
    // The second device is told that two displays are active, including the stalled one.
    EXPECT_EQ(ParseAdvisory(advisory->payload)->activeDisplays, 2);
    second->SubmitFrame(PatternFrame(100, 9));
    EXPECT_TRUE(other.NextOfType(StreamMessageType::VideoFrame, 3s));

    // The test's own references are dropped so that the harness destructor is the one closing both
    // connections.
    first.reset();
    second.reset();
    auto stopping = std::async(std::launch::async, [&] { harness.reset(); });
    // Tearing down, including closing the stalled connection, must finish within 5 s.
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
}

// A device that keeps its end open but never reads again is let go once a write has waited too
// long: the connection ends by itself (the adapter then unplugs the monitor), and the pointer
// thread's writes, queued behind the stuck one, return instead of waiting for ever.
TEST(LoopbackSession, DeviceThatNeverReadsAgainIsLetGo) {
    ScopedDriverLogCapture log;
    // A 300 ms send time-out; the expected log line below names the same value.
    LoopbackHarness harness(300);
    ASSERT_TRUE(harness.Started());
    TestDeviceClient stuck(harness.Port());
    auto connection = harness.WaitForConnection(0);
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->Bind(Params()), kHrOk);
    ASSERT_TRUE(stuck.NextOfType(StreamMessageType::Advisory));
    stuck.PauseReading();

    std::atomic<bool> stop{false};
    // Keeps large frames coming until the connection ends or the test stops it.
    auto frames = std::async(std::launch::async, [&] {
        const EncodedFrame big = PatternFrame(1 << 20, 5);
        while (!stop && connection->IsConnected()) {
            connection->SubmitFrame(big);
            std::this_thread::sleep_for(2ms);
        }
    });
    // Cursor writes from a second thread, queued behind the stuck frame write, must also return
    // once the connection ends.
    auto pointer = std::async(std::launch::async, [&] {
        for (int i = 0; !stop && connection->IsConnected(); ++i) {
            connection->SendCursorPosition(BuildCursorPositionPayload(1, i, i, true, 0));
            std::this_thread::sleep_for(1ms);
        }
    });
    // The connection ends by itself; nothing in the test closes it.
    const bool departed = harness.WaitForDeparture(0);
    stop = true;
    EXPECT_TRUE(departed);
    EXPECT_EQ(frames.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pointer.wait_for(5s), std::future_status::ready);
    // Both writer threads returned, and the connection reports itself closed.
    EXPECT_FALSE(connection->IsConnected());
    // Said once, however many writes were waiting.
    EXPECT_EQ(log.Count("[quillspring] ClientConnection: the device read nothing for 300 ms (send "
                        "time-out) -> closing the connection\n"),
              1u)
        << log.Text();
    // Drops and closes the slot as the adapter would after the departure.
    harness.Unplug(0);
}

// Closing a connection ends only its own use of the socket library: the listener keeps serving.
TEST(LoopbackSession, ListenerServesAgainAfterADeviceLeaves) {
    LoopbackHarness harness;
    ASSERT_TRUE(harness.Started());
    {
        TestDeviceClient device(harness.Port());
        auto connection = harness.WaitForConnection(0);
        ASSERT_TRUE(connection);
        ASSERT_EQ(connection->Bind(Params()), kHrOk);
        ASSERT_TRUE(device.NextOfType(StreamMessageType::Hello));
    }
    ASSERT_TRUE(harness.WaitForDeparture(0));
    // Index 0 stays in the vector as null, so the next device is expected at index 1.
    harness.Unplug(0);

    TestDeviceClient again(harness.Port());
    auto connection = harness.WaitForConnection(1);
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->Bind(Params()), kHrOk);
    auto hello = again.NextOfType(StreamMessageType::Hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->payload.size(), 32u);
}

TEST(LoopbackSession, PeersThatResetBeforeAcceptDoNotEndTheListener) {
    LoopbackHarness harness;
    ASSERT_TRUE(harness.Started());
    // Each call connects and resets; whether the listener accepted it first may vary.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ConnectAndReset(harness.Port()));
    TestDeviceClient device(harness.Port());
    ASSERT_TRUE(device.Connected());
    std::shared_ptr<ClientConnection> connection;
    // The reset peers may or may not have been accepted before they went.
    for (size_t index = 0; index < 4; ++index) {
        auto candidate = harness.WaitForConnection(index);
        if (candidate && candidate->IsConnected()) connection = candidate;
    }
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->Bind(Params()), kHrOk);
    EXPECT_TRUE(device.NextOfType(StreamMessageType::Hello));
}

TEST(LoopbackListener, StopsPromptlyAndOwnsItsPortAlone) {
    ScopedDriverLogCapture log;
    DeviceListener listener;
    ASSERT_EQ(listener.Start([](SocketHandle) {}, 0, kDeviceListenerBacklog), kHrOk);
    const uint16_t port = listener.Port();
    ASSERT_NE(port, 0);

    // A second listen on the same port has to fail at the bind-and-listen step, because the first
    // listener holds it.
    const ListenResult second = ListenOnLoopback(port, 1);
    EXPECT_FALSE(second.socket);
    EXPECT_EQ(second.failedStep, ListenStep::BindListen);

    // Stop is run on another thread so that a hang shows as a 2 s time-out rather than a stuck
    // test.
    auto stopping = std::async(std::launch::async, [&] { listener.Stop(); });
    ASSERT_EQ(stopping.wait_for(2s), std::future_status::ready);
    // A second Stop after stopping; afterwards connecting to the port must fail.
    listener.Stop();
    EXPECT_EQ(ConnectToLoopback(port), nullptr);
    // The listening line is written once, for the one Start.
    EXPECT_EQ(log.Count("[quillspring] DeviceListener: listening on loopback"), 1u);
}

} // namespace
} // namespace quillspring
