// Device-stream bytes for the stream core's tests: whole messages, a recorded driver stream with
// every kind of message the sniffer treats apart, and a reference walk of message ends.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "common/stream_framing.h"

namespace quillspring::stream_testing {

using Bytes = std::vector<uint8_t>;

Bytes Frame(StreamMessageType type, const Bytes& payload = {});
Bytes Frame(uint8_t type, const Bytes& payload);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Text(std::string_view text);

Guid SlotContainerId(uint8_t slot);
Bytes DriverHello(uint32_t width, uint32_t height, uint8_t encoderKind, bool hevc = false);
Bytes VideoFrame(size_t dataBytes, uint8_t fill);

// A driver's opening: Hello, DisplayId, Advisory, a large VideoFrame, an empty message, a short
// (11-byte) Hello when asked for, and a last VideoFrame.
Bytes RecordedDriverStream(bool withShortHello = true);

// What a stream sniffer must report for the chunk [start, end) of a stream, worked out from the
// whole stream at once. A last message cut short counts only with its header.
struct ReferenceMarks {
    std::optional<size_t> boundary;
    std::optional<size_t> hello_boundary;
    bool hello_seen = false;
    bool idle_after = false;
};
ReferenceMarks MarksOf(std::span<const uint8_t> stream, size_t start, size_t end);

// The offsets just after each whole message of a stream (no length cap).
std::vector<size_t> MessageEnds(std::span<const uint8_t> stream);
// The types of the whole messages, in order.
std::vector<uint8_t> MessageTypes(std::span<const uint8_t> stream);

} // namespace quillspring::stream_testing
