/*
 * Drives ClientConnection through a fake socket: the tests write the device's bytes into it and
 * read back what the driver sent as parsed messages. The fixture gives the connection a tick that
 * the tests move by hand and fixed performance-counter values, records disconnects and client
 * modes, and starts the receive thread in SetUp. RoundTrip orders each test, because the reply to
 * a TimeSync proves that every message sent before it was handled. Holding sends in the fake wire
 * stalls the transmit thread inside a write, which the tests use to force frame replacement,
 * diagnostic seconds and a Close of blocked threads.
 */
#include "drivers/display/stream/client_connection.h"

#include <future>
#include <gtest/gtest.h>
#include <random>

#include "common/input_messages.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/testing/fake_stream_socket.h"

namespace quillspring {
namespace {

// Every performance-counter read returns this value, so each TimeSync reply must carry it.
constexpr uint64_t kCounter = 0x0000112233445566;
// Reported as the performance frequency; the last field of each expected Hello must equal it.
constexpr uint64_t kFrequency = 10000000;
// The id set in SetUp; each DisplayId message the driver sends must carry it back.
const Guid kDisplayId{0x72D0952D, 0x1DFD, 0x4C10, {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, 0x03}};

// Takes a raw type byte, so tests can send type numbers that StreamMessageType does not name.
std::vector<uint8_t> Frame(uint8_t type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    AppendFrame(out, type, payload);
    return out;
}

std::vector<uint8_t> Frame(StreamMessageType type, std::vector<uint8_t> payload = {}) {
    return Frame(static_cast<uint8_t>(type), std::move(payload));
}

EncodedFrame MakeEncodedFrame(size_t size, int64_t timestamp, bool keyframe = false) {
    EncodedFrame frame;
    frame.data.resize(size);
    // The content depends on the index and the timestamp, so frames of equal size still differ.
    // For example, timestamp 1 gives bytes 1, 8, 15 and so on.
    for (size_t i = 0; i < size; ++i) frame.data[i] = static_cast<uint8_t>(i * 7 + timestamp);
    frame.timestamp = timestamp;
    frame.keyframe = keyframe;
    return frame;
}

// The stream the tests bind; its size, rate, bitrate and HEVC codec reappear in the expected Hello
// values.
EncoderParams StreamParams() {
    EncoderParams params;
    params.width = 1080;
    params.height = 2400;
    params.fpsNum = 60;
    params.fpsDen = 1;
    params.bitrateBps = 20000000;
    params.codec = kCodecHevc;
    params.encoderKind = static_cast<uint8_t>(EncoderKind::Software);
    return params;
}

class ClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        wire_ = std::make_shared<FakeWire>();
        DriverClock clock;
        // The tick reads tick_, so a test moves time by adding to it, as RunSecond adds 1000.
        clock.tickMs = [this] { return tick_.load(); };
        clock.performanceCounter = [] { return kCounter; };
        clock.performanceFrequency = [] { return kFrequency; };
        connection_ =
            std::make_unique<ClientConnection>(std::make_unique<FakeStreamSocket>(wire_), clock);
        // Both callbacks notify the wire so that a pending WaitUntil checks its condition again.
        connection_->SetDisconnectedCallback([this] {
            ++disconnects_;
            wire_->Notify();
        });
        connection_->SetClientModeCallback([this](uint32_t w, uint32_t h, uint32_t hz) {
            {
                std::lock_guard<std::mutex> lock(modesMutex_);
                modes_.push_back({w, h, hz});
            }
            wire_->Notify();
        });
        connection_->SetDisplayId(kDisplayId);
        ASSERT_TRUE(connection_->Start());
    }

    // Destroying the connection closes it and joins both threads while the wire is still alive.
    void TearDown() override { connection_.reset(); }

    void DeviceSends(const std::vector<uint8_t>& bytes) { wire_->DeviceSends(bytes); }

    // Sends a TimeSync and waits for its answer, so that everything the device sent before it
    // has been handled.
    void RoundTrip() {
        // A new marker each time, so a reply left over from an earlier RoundTrip cannot satisfy
        // the search.
        const uint64_t marker = ++markers_;
        DeviceSends(BuildTimeSyncRequestMessage(marker));
        ASSERT_TRUE(wire_->WaitUntil([&] {
            std::vector<uint8_t> expected = BuildTimeSyncReplyMessage(marker, kCounter);
            // The reply is searched for in the raw bytes, so it is found wherever it falls among
            // other messages.
            return std::search(wire_->fromDriver.begin(), wire_->fromDriver.end(), expected.begin(),
                               expected.end()) != wire_->fromDriver.end();
        })) << "no TimeSync answer";
    }

    bool WaitForDisconnect() {
        return wire_->WaitUntil([this] { return disconnects_ > 0; });
    }

    std::vector<FakeWire::Message> MessagesOfType(StreamMessageType type) const {
        std::vector<FakeWire::Message> out;
        for (auto& m : wire_->DriverMessages()) {
            if (m.type == static_cast<uint8_t>(type)) out.push_back(std::move(m));
        }
        return out;
    }

    // One diagnostic second: the transmit thread is held in the write of one frame while the test
    // submits `more` frames (all but the last replaced unsent), then the tick moves on by a second
    // and the writes go on. The last frame is written after the second was evaluated.
    void RunSecond(int more) {
        const size_t framesBefore = MessagesOfType(StreamMessageType::VideoFrame).size();
        // With sends held, the first frame is taken and then stuck in its write, so the following
        // submits replace one another in the queue.
        wire_->HoldSends(true);
        connection_->SubmitFrame(MakeEncodedFrame(10, ++timestamp_));
        ASSERT_TRUE(wire_->WaitUntil([&] { return wire_->heldSends == 1; }));
        for (int i = 0; i < more; ++i) connection_->SubmitFrame(MakeEncodedFrame(10, ++timestamp_));
        // The tick moves while the thread is held, so its next wake finds a full second gone and
        // runs the diagnostics before it takes the last frame.
        tick_ += 1000;
        wire_->HoldSends(false);
        // Two more VideoFrames: the held one and the last replacement.
        ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::VideoFrame, framesBefore + 2));
    }

    void BindAndClear(uint32_t featureMask = 0) {
        // The caps are sent and confirmed handled before Bind, so the frames that follow see the
        // mask.
        if (featureMask != 0) {
            DeviceSends(BuildClientCapsMessage(featureMask));
            RoundTrip();
        }
        ASSERT_EQ(connection_->Bind(StreamParams()), kHrOk);
        std::lock_guard<std::mutex> lock(wire_->mutex);
        // Clears the announcement so each test counts only what comes after it.
        wire_->fromDriver.clear();
    }

    std::shared_ptr<FakeWire> wire_;
    std::atomic<uint64_t> tick_{100000};
    std::unique_ptr<ClientConnection> connection_;
    std::atomic<int> disconnects_{0};
    std::mutex modesMutex_;
    std::vector<ClientModeRequest> modes_;
    uint64_t markers_ = 0;
    int64_t timestamp_ = 0;
};

TEST_F(ClientConnectionTest, BindAnnouncesTheStream) {
    ScopedDriverLogCapture log;
    // Known before Bind, so Bind sends the Advisory as its third message.
    connection_->SetAdvisoryInfo(1, 3, 8);
    ASSERT_EQ(connection_->Bind(StreamParams()), kHrOk);
    const auto messages = wire_->DriverMessages();
    // No cursor messages: none were cached.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, 1);
    const auto hello = ParseHello(messages[0].payload);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (HelloMessage{2, true, 0, 3, 1080, 2400, 60, 1, 20000000, kFrequency}));
    EXPECT_EQ(messages[1].type, 11);
    EXPECT_EQ(ParseDisplayId(messages[1].payload), kDisplayId);
    EXPECT_EQ(messages[2].type, 8);
    // A flags value of 0: not degraded, with these counts.
    EXPECT_EQ(ParseAdvisory(messages[2].payload), (AdvisoryMessage{1, 3, 8, 0}));
    EXPECT_TRUE(connection_->IsBound());
    // Bind raised the keyframe request; the first take clears it and the second finds nothing.
    EXPECT_TRUE(connection_->TakeKeyframeRequest());
    EXPECT_FALSE(connection_->TakeKeyframeRequest());
    EXPECT_TRUE(log.Contains("[quillspring] Bind 1080x2400 @60/1 (first)\n"));

    // A rebind repeats the Hello and the DisplayId and logs RE-BIND, while the transmit thread
    // from the first Bind keeps running.
    ASSERT_EQ(connection_->Bind(StreamParams()), kHrOk);
    EXPECT_TRUE(log.Contains("[quillspring] Bind 1080x2400 @60/1 (RE-BIND)\n"));
    EXPECT_EQ(MessagesOfType(StreamMessageType::Hello).size(), 2u);
    EXPECT_EQ(MessagesOfType(StreamMessageType::DisplayId).size(), 2u);
}

// Before a stream is bound, a Resync still gets a Hello: encoder kind 0, the committed size.
TEST_F(ClientConnectionTest, ResyncBeforeBindAnswersWithTheDefaults) {
    connection_->SetCommittedSize(886, 0); // ignored: both must be known
    connection_->SetCommittedSize(886, 1920);
    // The Resync's payload bytes play no part in the answer.
    DeviceSends(Frame(StreamMessageType::Resync, {1, 2, 3}));
    RoundTrip();
    const auto hellos = MessagesOfType(StreamMessageType::Hello);
    ASSERT_EQ(hellos.size(), 1u);
    ASSERT_EQ(hellos[0].payload.size(), 32u);
    // With nothing bound, the Hello has false for HEVC and encoder kind 0, takes its size from the
    // committed 886x1920, and takes its rate and bitrate from a default-constructed EncoderParams.
    EXPECT_EQ(*ParseHello(hellos[0].payload),
              (HelloMessage{2, false, 0, 0, 886, 1920, 60, 1, 20000000, kFrequency}));
    EXPECT_TRUE(MessagesOfType(StreamMessageType::Advisory).empty()); // not known yet
    EXPECT_TRUE(connection_->TakeKeyframeRequest());
    // Seeded with other values, so the assertion shows that the take overwrote them.
    Viewport viewport{1, 1, 1, 1};
    ASSERT_TRUE(connection_->TakePendingViewport(viewport));
    EXPECT_EQ(viewport, kFullViewport);
}

TEST_F(ClientConnectionTest, ResyncResendsHelloAdvisoryAndCursorCaches) {
    connection_->SetAdvisoryInfo(2, 3, 8);
    const auto shape = BuildCursorShapePayload({5, 1, 1, 1, 0, 0}, std::vector<uint8_t>(4, 9));
    const auto position = BuildCursorPositionPayload(5, 10, 20, true, 77);
    connection_->SendCursorShape(shape);
    connection_->SendCursorPosition(position);
    EXPECT_TRUE(MessagesOfType(StreamMessageType::CursorShape).empty()); // not bound: cached

    // This viewport arrives before the Resync, so the Resync's full viewport must replace it.
    DeviceSends(BuildViewportMessage({1, 2, 3, 4}));
    DeviceSends(Frame(StreamMessageType::Resync));
    RoundTrip();
    const auto messages = wire_->DriverMessages();
    ASSERT_GE(messages.size(), 4u);
    // The order follows HandleResync: Hello, Advisory, then the cached shape before the cached
    // position.
    EXPECT_EQ(messages[0].type, 1);
    EXPECT_EQ(messages[1].type, 8);
    EXPECT_EQ(messages[2].type, 14);
    EXPECT_EQ(messages[2].payload, shape);
    EXPECT_EQ(messages[3].type, 15);
    EXPECT_EQ(messages[3].payload, position);
    // The Resync's full viewport replaced the one before it.
    Viewport viewport;
    ASSERT_TRUE(connection_->TakePendingViewport(viewport));
    EXPECT_EQ(viewport, kFullViewport);
}

TEST_F(ClientConnectionTest, TimeSyncIsAnsweredWithTheEchoAndTheCounter) {
    DeviceSends(BuildTimeSyncRequestMessage(0xDEADBEEF01020304));
    ASSERT_TRUE(wire_->WaitForDriverMessages(1));
    std::lock_guard<std::mutex> lock(wire_->mutex);
    // The only bytes on the wire are the reply, matched byte for byte.
    EXPECT_EQ(wire_->fromDriver, BuildTimeSyncReplyMessage(0xDEADBEEF01020304, kCounter));
    EXPECT_EQ(wire_->fromDriver.size(), 21u);
}

// Messages the connection reads and passes over, each followed by one that must still parse.
TEST_F(ClientConnectionTest, UnreadTypesAreSkippedWhole) {
    // Each payload's length is its type number: type 31 carries 31 bytes, and type 0 carries none.
    for (uint8_t type : {0, 4, 9, 20, 22, 31, 200}) {
        DeviceSends(Frame(type, std::vector<uint8_t>(type, 0x06)));
    }
    // A payload of exactly the limit is still read, because ReceiveLoop ends only on a length
    // above it.
    DeviceSends(Frame(200, std::vector<uint8_t>(kDriverMaxPayload, 0x06))); // the largest
    // This message is understood only if every payload before it was skipped whole.
    DeviceSends(Frame(StreamMessageType::KeyframeRequest));
    RoundTrip();
    EXPECT_TRUE(connection_->IsConnected());
    EXPECT_TRUE(connection_->TakeKeyframeRequest());
}

struct EndingCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logLine;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionEnds : public ClientConnectionTest,
                       public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ConnectionEnds, OnProtocolErrors) {
    ScopedDriverLogCapture log;
    DeviceSends(GetParam().bytes);
    // Sent after the bad message; the missing reply shows that reading stopped at the error.
    DeviceSends(BuildTimeSyncRequestMessage(1)); // never answered
    ASSERT_TRUE(WaitForDisconnect());
    EXPECT_FALSE(connection_->IsConnected());
    EXPECT_TRUE(MessagesOfType(StreamMessageType::TimeSync).empty());
    if (GetParam().logLine) {
        EXPECT_TRUE(log.Contains(GetParam().logLine)) << log.Text();
    }
    // A Close after the connection has ended adds no second disconnect.
    connection_->Close();
    EXPECT_EQ(disconnects_, 1);
}

std::vector<uint8_t> InputOfLength(size_t length) {
    InputBatch batch;
    batch.samples.resize(1);
    batch.samples[0].pointers.resize(1);
    auto payload = EncodeInputBatch(batch); // 26 bytes
    // Resizing cuts the payload or pads it with zeros, so lengths 25 and 27 are each one byte off
    // the valid size.
    payload.resize(length);
    return Frame(StreamMessageType::Input, payload);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ConnectionEnds,
    ::testing::Values(
        EndingCase{"TimeSync of 0 bytes", Frame(StreamMessageType::TimeSync), nullptr},
        EndingCase{"TimeSync of 9 bytes",
                   Frame(StreamMessageType::TimeSync, std::vector<uint8_t>(9, 0)), nullptr},
        EndingCase{"Input of 1 byte", Frame(StreamMessageType::Input, {0}),
                   "[quillspring] input: malformed Input packet -> drop\n"},
        EndingCase{"Input one byte too long", InputOfLength(27),
                   "[quillspring] input: malformed Input packet -> drop\n"},
        EndingCase{"Input one byte short", InputOfLength(25),
                   "[quillspring] input: malformed Input packet -> drop\n"}),
    [](const auto& info) {
        // Turns the case name into a test name of letters, digits and underscores, as gtest
        // requires; "Input of 1 byte" becomes "Input_of_1_byte".
        std::string name = info.param.name;
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(ClientConnectionTest, OverlongHeaderEndsTheConnectionBeforeItsPayload) {
    // The header declares one byte over the limit, and 100 bytes of would-be payload follow it.
    const auto header = EncodeFrameHeader(200, kDriverMaxPayload + 1);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + 100, 0xAA);
    DeviceSends(bytes);
    ASSERT_TRUE(WaitForDisconnect());
    // Only the header was consumed; the connection ended before reading any of the payload.
    EXPECT_EQ(wire_->DeviceBytesRead(), kFrameHeaderSize);
}

TEST_F(ClientConnectionTest, PayloadsAreAcceptedByTheirLength) {
    ScopedDriverLogCapture log;
    DeviceSends(Frame(StreamMessageType::Input, {0, 0x55})); // empty batch: valid
    DeviceSends(InputOfLength(26));
    // Of the two ClientModes, only the 16-byte one is reported; the 11-byte one is dropped without
    // ending the connection.
    DeviceSends(Frame(StreamMessageType::ClientMode, std::vector<uint8_t>(11, 1)));
    DeviceSends(Frame(StreamMessageType::ClientMode,
                      {0x38, 0x04, 0, 0, 0x60, 0x09, 0, 0, 0x3C, 0, 0, 0, 9, 9, 9, 9}));
    // A 7-byte Viewport is not stored, so no viewport is pending afterwards.
    DeviceSends(Frame(StreamMessageType::Viewport, {1, 0, 2, 0, 3, 0, 4}));
    // Only one of these two InputCaps lengths is accepted, as the single InputCaps log line shows.
    DeviceSends(Frame(StreamMessageType::InputCaps, {7, 0, 0, 0, 0xFF, 3, 2}));
    DeviceSends(Frame(StreamMessageType::InputCaps, {7, 0, 0, 0, 0xFF, 3, 2, 0}));
    // A 3-byte ClientCaps is rejected, so the feature mask stays 0.
    DeviceSends(Frame(StreamMessageType::ClientCaps, {0x11, 0, 0}));
    RoundTrip();
    EXPECT_TRUE(connection_->IsConnected());
    {
        std::lock_guard<std::mutex> lock(modesMutex_);
        ASSERT_EQ(modes_.size(), 1u);
        EXPECT_EQ(modes_[0], (ClientModeRequest{1080, 2400, 60}));
    }
    Viewport viewport;
    EXPECT_FALSE(connection_->TakePendingViewport(viewport));
    EXPECT_EQ(connection_->ClientFeatures(), 0u);
    EXPECT_EQ(log.Count("[quillspring] InputCaps "), 1u);
    EXPECT_TRUE(
        log.Contains("[quillspring] InputCaps axisMask=0x07 pressureMax=1023 maxContacts=2\n"));
}

TEST_F(ClientConnectionTest, SecondClientCapsReplacesTheFirst) {
    ScopedDriverLogCapture log;
    DeviceSends(BuildClientCapsMessage(0x15));
    RoundTrip();
    EXPECT_EQ(connection_->ClientFeatures(), 0x15u);
    EXPECT_TRUE(
        log.Contains("[quillspring] ClientCaps featureMask=0x00000015 (frameChunk=1 hevc=1)\n"));
    // The later mask replaces the earlier one instead of adding bits to it.
    DeviceSends(BuildClientCapsMessage(0x10));
    RoundTrip();
    EXPECT_EQ(connection_->ClientFeatures(), 0x10u);
}

TEST_F(ClientConnectionTest, ViewportIsStoredAndAcknowledgedOnlyWhenBound) {
    DeviceSends(BuildViewportMessage({0x1000, 0x2000, 0x8000, 0x8000}));
    RoundTrip();
    Viewport viewport;
    ASSERT_TRUE(connection_->TakePendingViewport(viewport));
    EXPECT_EQ(viewport, (Viewport{0x1000, 0x2000, 0x8000, 0x8000}));
    // Nothing is pending on the second take, yet CurrentViewport still returns the stored value.
    EXPECT_FALSE(connection_->TakePendingViewport(viewport));
    EXPECT_EQ(connection_->CurrentViewport(), viewport);

    // Unbound: the ack is not written.
    connection_->SendViewportAckIfBound(viewport);
    EXPECT_TRUE(MessagesOfType(StreamMessageType::ViewportAck).empty());
    BindAndClear();
    connection_->SendViewportAckIfBound(viewport);
    const auto acks = MessagesOfType(StreamMessageType::ViewportAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(ParseViewport(acks[0].payload), viewport);
}

TEST_F(ClientConnectionTest, ClientModeWithoutCallbackIsLogged) {
    ScopedDriverLogCapture log;
    // With no callback set, the mode is logged instead of handed on.
    connection_->SetClientModeCallback(nullptr);
    DeviceSends(BuildClientModeMessage({2400, 1080, 120}));
    RoundTrip();
    EXPECT_TRUE(log.Contains("[quillspring] ClientMode 2400x1080 @120Hz\n"));
}

TEST_F(ClientConnectionTest, FramesBeforeBindAndAfterTheEndAreCountedNotSent) {
    // Counted as not bound.
    connection_->SubmitFrame(MakeEncodedFrame(100, 1));
    BindAndClear();
    // Bound, but the frame has no data, so it is counted as empty.
    connection_->SubmitFrame(MakeEncodedFrame(0, 2));
    // A TimeSync with no payload is rejected, which ends the connection.
    DeviceSends(Frame(StreamMessageType::TimeSync)); // ends the connection
    ASSERT_TRUE(WaitForDisconnect());
    // Counted as not connected.
    connection_->SubmitFrame(MakeEncodedFrame(100, 3));
    const ConnectionCounters c = connection_->Counters();
    EXPECT_EQ(c.submitted, 3u);
    EXPECT_EQ(c.droppedNotBound, 1u);
    EXPECT_EQ(c.droppedEmpty, 1u);
    EXPECT_EQ(c.droppedNotConnected, 1u);
    EXPECT_EQ(c.sent, 0u);
    EXPECT_TRUE(MessagesOfType(StreamMessageType::VideoFrame).empty());
}

// Video frame payloads of 12 + N bytes; only those over one piece, and only for a device that
// asked, go in pieces.
TEST_F(ClientConnectionTest, FramesGoWholeOrInPiecesByTheirSizeAndTheDevicesCaps) {
    BindAndClear(kClientCapsFrameChunk);
    // The frame payload is 12 header bytes plus the data, so this data size fills exactly one
    // piece and goes whole, and one byte more needs two pieces.
    const auto exactlyOnePiece = MakeEncodedFrame(kFrameChunkPieceSize - 12, 1, true);
    const auto onePieceAndOneByte = MakeEncodedFrame(kFrameChunkPieceSize - 11, 2);
    connection_->SubmitFrame(exactlyOnePiece);
    // Waiting for the first message keeps the second frame from replacing the first in the queue.
    ASSERT_TRUE(wire_->WaitForDriverMessages(1));
    connection_->SubmitFrame(onePieceAndOneByte);
    ASSERT_TRUE(wire_->WaitForDriverMessages(3));
    auto messages = wire_->DriverMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, 3);
    const auto whole = ParseVideoFrame(messages[0].payload);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->keyframe);
    EXPECT_EQ(whole->captureTime, 1u);
    EXPECT_TRUE(std::equal(whole->data.begin(), whole->data.end(), exactlyOnePiece.data.begin(),
                           exactlyOnePiece.data.end()));
    const auto first = ParseFrameChunk(messages[1].payload);
    const auto second = ParseFrameChunk(messages[2].payload);
    ASSERT_TRUE(first && second);
    // 16385 is one full 16384-byte piece plus one byte.
    EXPECT_EQ(first->totalLength, 16385u);
    EXPECT_EQ(first->data.size(), 16384u);
    EXPECT_FALSE(first->last);
    EXPECT_EQ(second->offset, 16384u);
    EXPECT_EQ(second->data.size(), 1u);
    EXPECT_TRUE(second->last);
    EXPECT_EQ(first->frameSeq, 1u); // the second frame sent on this connection
    EXPECT_EQ(second->frameSeq, 1u);

    // The device turns chunks off again.
    DeviceSends(BuildClientCapsMessage(0));
    RoundTrip();
    {
        std::lock_guard<std::mutex> lock(wire_->mutex);
        wire_->fromDriver.clear();
    }
    // With the mask at 0, even a 100000-byte frame goes whole, as 100012 bytes of payload.
    connection_->SubmitFrame(MakeEncodedFrame(100000, 3));
    ASSERT_TRUE(wire_->WaitForDriverMessages(1));
    messages = wire_->DriverMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 3);
    EXPECT_EQ(messages[0].payload.size(), 100012u);
}

// While the transmit thread is stuck in a write, newer frames replace the pending one; frameSeq
// counts the frames actually taken, chunked or whole.
TEST_F(ClientConnectionTest, PendingFrameIsReplacedWhileTheLinkIsBusy) {
    BindAndClear(kClientCapsFrameChunk);
    wire_->HoldSends(true);
    connection_->SubmitFrame(MakeEncodedFrame(20000, 1)); // taken at once, then held: 2 pieces
    ASSERT_TRUE(wire_->WaitUntil([&] { return wire_->heldSends == 1; }));
    connection_->SubmitFrame(MakeEncodedFrame(30000, 2));
    connection_->SubmitFrame(MakeEncodedFrame(40000, 3)); // replaces 2: 3 pieces
    // Only frame 2 was replaced; frame 1 had already been taken.
    EXPECT_EQ(connection_->Counters().coalesced, 1u);
    wire_->HoldSends(false);
    // Five pieces: two of frame 1 and three of frame 3.
    ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::FrameChunk, 5));
    connection_->SubmitFrame(MakeEncodedFrame(50, 4)); // whole
    ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::VideoFrame, 1));
    connection_->SubmitFrame(MakeEncodedFrame(20000, 5));
    // Frame 5's two pieces bring the chunk count to seven.
    ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::FrameChunk, 7));

    struct Sent {
        uint64_t time;
        std::optional<uint32_t> seq; // whole frames carry none
    };
    std::vector<Sent> sent;
    FrameChunkAssembler assembler;
    for (const auto& m : wire_->DriverMessages()) {
        // Type 12 messages go to the assembler, which yields each frame once its pieces are
        // complete; type 3 messages are whole frames.
        if (m.type == 12 && assembler.Add(m.payload) == FrameChunkAssembler::Result::Complete) {
            sent.push_back({ParseVideoFrame(assembler.Frame())->captureTime, assembler.FrameSeq()});
        } else if (m.type == 3) {
            sent.push_back({ParseVideoFrame(m.payload)->captureTime, std::nullopt});
        }
    }
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].time, 1u);
    EXPECT_EQ(sent[0].seq, 0u);
    // Frame 3 has seq 1 although it was the third frame submitted, because frame 2 was never
    // taken.
    EXPECT_EQ(sent[1].time, 3u);
    EXPECT_EQ(sent[1].seq, 1u);
    EXPECT_EQ(sent[2].time, 4u);
    EXPECT_EQ(sent[3].time, 5u);
    // Whole frame 4 used seq 2, so frame 5 has 3.
    EXPECT_EQ(sent[3].seq, 3u);
}

// The Advisory of SetAdvisoryInfo goes out on the transmit thread: the caller, which holds the
// lock that all connections share, never waits for a device that stopped reading.
TEST_F(ClientConnectionTest, AdvisoryInfoNeverWritesOnTheCallersThread) {
    BindAndClear();
    wire_->HoldSends(true);
    connection_->SubmitFrame(MakeEncodedFrame(100, 1));
    ASSERT_TRUE(wire_->WaitUntil([&] { return wire_->heldSends == 1; }));
    // Run on another thread, so a block inside the call fails the five-second wait instead of
    // hanging the test.
    auto call = std::async(std::launch::async, [&] { connection_->SetAdvisoryInfo(3, 3, 8); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    wire_->HoldSends(false);
    ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::Advisory, 1));
    const auto advisories = MessagesOfType(StreamMessageType::Advisory);
    ASSERT_EQ(advisories.size(), 1u);
    // The flags come from AdvisoryFlags of the counts and the degraded state: 1 here with 3
    // active, where 1 active gave 0.
    EXPECT_EQ(ParseAdvisory(advisories[0].payload), (AdvisoryMessage{3, 3, 8, 1}));
}

TEST_F(ClientConnectionTest, DegradationSetsAndClearsTheAdvisoryFlag) {
    ScopedDriverLogCapture log;
    connection_->SetAdvisoryInfo(1, 3, 8);
    BindAndClear();
    for (int second = 0; second < 3; ++second) {
        // Three such seconds in a row bring the tracker to report Degraded.
        RunSecond(9); // 8 replaced
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(log.Contains("[quillspring] ADVISORY: encode/latency degradation detected "
                             "(drop-old coalescing); flags bit1 set\n"));
    auto advisories = MessagesOfType(StreamMessageType::Advisory);
    // Only the Advisory caused by degradation remains, because BindAndClear cleared the one Bind
    // sent.
    ASSERT_EQ(advisories.size(), 1u);
    // A flags value of 2: the degraded bit, with these counts.
    EXPECT_EQ(ParseAdvisory(advisories[0].payload), (AdvisoryMessage{1, 3, 8, 2}));
    EXPECT_TRUE(log.Contains("[quillspring][diag] tx: submit="));

    for (int second = 0; second < 3; ++second) {
        RunSecond(1); // none replaced
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(
        log.Contains("[quillspring] ADVISORY: encode/latency recovered; flags bit1 cleared\n"));
    advisories = MessagesOfType(StreamMessageType::Advisory);
    ASSERT_EQ(advisories.size(), 2u);
    // After recovery, the flags return to 0.
    EXPECT_EQ(ParseAdvisory(advisories[1].payload), (AdvisoryMessage{1, 3, 8, 0}));
}

TEST_F(ClientConnectionTest, CursorMessagesAreCachedAndSentWhenBound) {
    const auto position = BuildCursorPositionPayload(1, 5, 6, true, 7);
    connection_->SendCursorPosition(position);
    // Not bound, so the position is only cached.
    EXPECT_TRUE(wire_->DriverMessages().empty());
    ASSERT_EQ(connection_->Bind(StreamParams()), kHrOk);
    auto messages = wire_->DriverMessages();
    ASSERT_EQ(messages.size(), 3u); // Hello, DisplayId, the cached position
    EXPECT_EQ(messages[2].type, 15);
    EXPECT_EQ(messages[2].payload, position);
    const auto moved = BuildCursorPositionPayload(1, 8, 9, true, 8);
    // Once bound, a new position is cached and written at once.
    connection_->SendCursorPosition(moved);
    messages = wire_->DriverMessages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3].payload, moved);
}

TEST_F(ClientConnectionTest, FailedHelloEndsTheConnection) {
    ScopedDriverLogCapture log;
    // Every write fails from here on, so Bind's Hello fails.
    wire_->FailSends();
    EXPECT_EQ(connection_->Bind(StreamParams()), kHrFail);
    EXPECT_FALSE(connection_->IsBound());
    EXPECT_FALSE(connection_->IsConnected());
    // The disconnect was reported on the test's own thread, from inside Bind.
    EXPECT_EQ(disconnects_, 1);
    EXPECT_TRUE(log.Contains("[quillspring] ClientConnection: Hello send failed; client gone\n"));
    connection_->Close();
    // Close finds the connection already ended and reports nothing more.
    EXPECT_EQ(disconnects_, 1);
}

TEST_F(ClientConnectionTest, DeviceHangingUpEndsTheConnectionOnce) {
    BindAndClear();
    // The device end closes, so the receive thread's read returns no bytes.
    wire_->DeviceCloses();
    ASSERT_TRUE(WaitForDisconnect());
    EXPECT_FALSE(connection_->IsConnected());
    connection_->Close();
    // A second Close adds no disconnect.
    connection_->Close();
    EXPECT_EQ(disconnects_, 1);
}

// A transmit thread held in a write and a receive thread waiting for bytes both end on Close, and
// the failures that Close causes are not reported as the device leaving: the owner closed it.
TEST_F(ClientConnectionTest, CloseEndsBlockedThreads) {
    BindAndClear();
    wire_->HoldSends(true);
    connection_->SubmitFrame(MakeEncodedFrame(100, 1));
    ASSERT_TRUE(wire_->WaitUntil([&] { return wire_->heldSends == 1; }));
    // Close runs on another thread, so a Close that never returns fails the five-second wait
    // instead of hanging the test.
    auto closing = std::async(std::launch::async, [&] { connection_->Close(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(wire_->closed);
    EXPECT_EQ(disconnects_, 0);
    EXPECT_EQ(connection_->Bind(StreamParams()), kHrFail); // a closed connection stays closed
    EXPECT_EQ(disconnects_, 0);
}

// Random device bytes through the receive path: the connection either keeps reading or ends
// cleanly; nothing else may happen (run under the sanitizers natively).
TEST(ClientConnectionFuzz, RandomDeviceStreams) {
    // A fixed seed makes every run send the same streams.
    std::mt19937 rng(4101);
    // Known types mixed with 0 and 99, which the connection does not read.
    static const uint8_t kTypes[] = {5, 6, 7, 16, 18, 19, 21, 23, 0, 99};
    for (int round = 0; round < 200; ++round) {
        auto wire = std::make_shared<FakeWire>();
        // Constant clock values, so no reply depends on time.
        DriverClock clock{[] { return uint64_t{0}; }, [] { return uint64_t{1}; },
                          [] { return uint64_t{2}; }};
        ClientConnection connection(std::make_unique<FakeStreamSocket>(wire), clock);
        connection.SetDisconnectedCallback([&] { wire->Notify(); });
        ASSERT_TRUE(connection.Start());
        std::vector<uint8_t> stream;
        for (int m = 0; m < 20; ++m) {
            std::vector<uint8_t> payload(rng() % 40);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
            if (rng() % 4 == 0 && !payload.empty()) payload[0] = 0; // a plausible Input
            AppendFrame(stream, kTypes[rng() % std::size(kTypes)], payload);
        }
        // In about a third of rounds one byte is flipped, which can corrupt a header's type or
        // length.
        if (rng() % 3 == 0) stream[rng() % stream.size()] ^= 0xFF;
        // Odd rounds bind first, so the transmit thread runs alongside the receive path.
        if (round % 2) {
            ASSERT_EQ(connection.Bind(EncoderParams{}), kHrOk);
        }
        wire->DeviceSends(stream);
        // Closing the device end makes reading end even when the whole stream parsed cleanly.
        wire->DeviceCloses();
        // The connection is destroyed at the end of each round, which closes it and joins its
        // threads.
        ASSERT_TRUE(wire->WaitUntil([&] { return !connection.IsConnected(); }));
    }
}

} // namespace
} // namespace quillspring
