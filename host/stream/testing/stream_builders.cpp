/*
 * Builds the device-stream bytes the sniffer tests feed: single messages through the common
 * message builders, a recorded driver opening that joins them, and a reference. MarksOf walks the
 * whole stream from offset 0 on every call, so its answer for a chunk never depends on how earlier
 * chunks were cut, unlike the sniffer it checks. WalkWholeMessages reads frames with the largest
 * possible length cap and stops at the first frame that is not complete; MessageEnds and
 * MessageTypes are two views of that walk.
 */
#include "host/stream/testing/stream_builders.h"

#include "common/stream_messages.h"

namespace quillspring::stream_testing {

Bytes Frame(StreamMessageType type, const Bytes& payload) {
    return MakeFrame(type, payload);
}

// Takes a raw type byte, so a test can frame any type value, not only the named ones.
Bytes Frame(uint8_t type, const Bytes& payload) {
    Bytes out;
    AppendFrame(out, type, payload);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A fixed id that differs only in its last byte, so each slot number gives a distinct container id
// that tests can rebuild and compare.
Guid SlotContainerId(uint8_t slot) {
    return Guid{0x72D0952D, 0x1DFD, 0x4C10, {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, slot}};
}

// Only the size, the encoder kind and the codec vary; rate, bitrate and clock frequency are fixed.
Bytes DriverHello(uint32_t width, uint32_t height, uint8_t encoderKind, bool hevc) {
    HelloMessage hello;
    hello.isHevc = hevc;
    hello.encoderKind = encoderKind;
    hello.width = width;
    hello.height = height;
    hello.fpsNum = 60;
    hello.fpsDen = 1;
    hello.bitrateBps = 20'000'000;
    hello.qpcFrequency = 10'000'000;
    return BuildHelloMessage(hello);
}

Bytes VideoFrame(size_t dataBytes, uint8_t fill) {
    Bytes message;
    BuildVideoFrameMessage(message, 1234, true, Bytes(dataBytes, fill));
    return message;
}

Bytes RecordedDriverStream(bool withShortHello) {
    return Cat({DriverHello(1920, 1200, 1), BuildDisplayIdMessage(SlotContainerId(3)),
                BuildAdvisoryMessage({3, 2, 4, 0x3}), VideoFrame(3000, 0xAA),
                Frame(StreamMessageType::KeyframeRequest),
                withShortHello ? Frame(StreamMessageType::Hello, Bytes(11, 0x01)) : Bytes{},
                VideoFrame(40, 0xBB)});
}

// Example: for a Hello of h bytes followed by a frame, the chunk [0, h + 3) gives boundary h,
// hello_boundary h, hello_seen true and idle_after false. Offsets are relative to start, and a
// message counts when its end lies in (start, end].
ReferenceMarks MarksOf(std::span<const uint8_t> stream, size_t start, size_t end) {
    ReferenceMarks marks;
    marks.idle_after = end == 0;
    size_t pos = 0;
    // Stops once fewer than a header's bytes remain, so a partial header at the stream's end
    // counts for nothing.
    while (pos + kFrameHeaderSize <= stream.size()) {
        const FrameHeader header = DecodeFrameHeader(stream.subspan(pos).first<kFrameHeaderSize>());
        const bool hello = header.type == static_cast<uint8_t>(StreamMessageType::Hello);
        const size_t headerEnd = pos + kFrameHeaderSize;
        // Checked before the cut-short test, so a Hello whose payload never arrives still counts
        // by its header.
        if (hello && headerEnd > start && headerEnd <= end) marks.hello_seen = true;
        // Compares the remaining bytes with the length rather than adding the length to headerEnd,
        // so a large length cannot wrap.
        if (stream.size() - headerEnd < header.length) break; // cut short
        const size_t messageEnd = headerEnd + header.length;
        if (messageEnd > start && messageEnd <= end) {
            marks.boundary = messageEnd - start;
            if (hello) marks.hello_boundary = messageEnd - start;
        }
        // The chunk leaves the sniffer idle only when it ends exactly on a message end; a chunk
        // that ends at 0 is idle by default.
        if (messageEnd == end) marks.idle_after = true;
        pos = messageEnd;
    }
    return marks;
}

namespace {

// Calls seen(type, end offset) for each whole message of the stream.
template <typename Seen> void WalkWholeMessages(std::span<const uint8_t> stream, Seen seen) {
    size_t pos = 0;
    while (pos < stream.size()) {
        // UINT32_MAX as the cap, so no message is refused for its size.
        const FrameView frame = ReadFrame(stream.subspan(pos), UINT32_MAX);
        if (frame.status != FrameStatus::Complete) return;
        pos += frame.used;
        seen(frame.type, pos);
    }
}

} // namespace

std::vector<size_t> MessageEnds(std::span<const uint8_t> stream) {
    std::vector<size_t> ends;
    WalkWholeMessages(stream, [&](uint8_t, size_t end) { ends.push_back(end); });
    return ends;
}

std::vector<uint8_t> MessageTypes(std::span<const uint8_t> stream) {
    std::vector<uint8_t> types;
    WalkWholeMessages(stream, [&](uint8_t type, size_t) { types.push_back(type); });
    return types;
}

} // namespace quillspring::stream_testing
