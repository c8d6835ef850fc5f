/*
 * Reads a recording of the bytes the driver sent to a device, one message at a time. It gathers
 * Hello messages, counts cursor messages, and collects the access units of whole VideoFrame
 * messages and of FrameChunk series that the assembler completes.
 */
#include "tools/stream_png/recorded_stream.h"

namespace quillspring {

RecordedStream ReadRecordedStream(std::span<const uint8_t> bytes) {
    RecordedStream stream;
    FrameChunkAssembler chunks;
    while (!bytes.empty()) {
        // kDriverMaxPayload bounds each message's announced size. A larger size gives Invalid, and
        // a recording cut off mid-message gives NeedMore. Either one stops the read, and what was
        // read before stays in the result.
        const FrameView frame = ReadFrame(bytes, kDriverMaxPayload);
        if (frame.status == FrameStatus::Invalid) {
            stream.error = "a message announces more than the driver ever sends";
            break;
        }
        if (frame.status == FrameStatus::NeedMore) {
            stream.error = "the recording ends inside a message";
            break;
        }
        // bytes moves past the message before its type is looked at, so the loop ends once the
        // recording is used up.
        bytes = bytes.subspan(frame.used);
        std::span<const uint8_t> videoPayload;
        switch (static_cast<StreamMessageType>(frame.type)) {
        case StreamMessageType::Hello:
            // A Hello that ParseHello rejects is skipped without setting an error.
            if (const auto hello = ParseHello(frame.payload)) stream.hellos.push_back(*hello);
            break;
        case StreamMessageType::VideoFrame:
            videoPayload = frame.payload;
            break;
        case StreamMessageType::FrameChunk:
            if (chunks.Add(frame.payload) == FrameChunkAssembler::Result::Complete) {
                videoPayload = chunks.Frame();
            }
            break;
        case StreamMessageType::CursorShape:
            ++stream.cursorShapes;
            break;
        case StreamMessageType::CursorPosition:
            ++stream.cursorPositions;
            break;
        default:
            break;
        }
        // Only a VideoFrame or a completed chunk series leaves a payload here. A payload that
        // ParseVideoFrame rejects is skipped without an error.
        if (videoPayload.empty()) continue;
        if (const auto video = ParseVideoFrame(videoPayload)) {
            stream.accessUnits.emplace_back(video->data.begin(), video->data.end());
        }
    }
    return stream;
}

} // namespace quillspring
