// What a device received from the display driver, read back from a recording of the raw bytes:
// the stream announcements (Hello) and the encoded access units of VideoFrame messages, with
// FrameChunk pieces put back together as a device does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/stream_messages.h"

namespace quillspring {

struct RecordedStream {
    std::vector<HelloMessage> hellos;
    std::vector<std::vector<uint8_t>> accessUnits;
    uint32_t cursorShapes = 0;
    uint32_t cursorPositions = 0;
    std::string error; // empty when the whole recording read cleanly
};

RecordedStream ReadRecordedStream(std::span<const uint8_t> bytes);

} // namespace quillspring
