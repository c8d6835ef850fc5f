// Random and mutated byte streams through the frame reader and every payload parser, to be run
// under the sanitizers: nothing may read outside its input, and what a decoder accepts must
// survive a round trip through its encoder.
#include <gtest/gtest.h>
#include <random>

#include "common/input_messages.h"
#include "common/stream_messages.h"

namespace quillspring {
namespace {

// The sizes an Input payload declares, summed; accepted exactly when they match its length.
size_t DeclaredInputSize(std::span<const uint8_t> payload) {
    if (payload.size() < kInputHeaderSize) return SIZE_MAX;
    size_t pos = kInputHeaderSize;
    for (unsigned i = 0; i < payload[0]; ++i) {
        if (payload.size() - pos < kInputSampleHeaderSize) return SIZE_MAX;
        pos += kInputSampleHeaderSize + kPointerRecordSize * payload[pos + 4];
        if (pos > payload.size()) return SIZE_MAX;
    }
    return pos;
}

void CheckPayload(uint8_t type, std::span<const uint8_t> payload) {
    switch (static_cast<StreamMessageType>(type)) {
    case StreamMessageType::Input: {
        InputBatch batch;
        const bool accepted = DecodeInputBatch(payload, batch);
        ASSERT_EQ(accepted, DeclaredInputSize(payload) == payload.size());
        if (accepted) {
            InputBatch again;
            const auto encoded = EncodeInputBatch(batch);
            ASSERT_TRUE(DecodeInputBatch(encoded, again));
            ASSERT_EQ(again, batch);
            ASSERT_EQ(encoded.size(), payload.size());
        }
        break;
    }
    case StreamMessageType::InputCaps: {
        InputCaps caps;
        if (DecodeInputCaps(payload, caps)) {
            InputCaps again;
            ASSERT_TRUE(DecodeInputCaps(EncodeInputCaps(caps), again));
            ASSERT_EQ(again, caps);
        }
        break;
    }
    case StreamMessageType::KeyCombo: {
        KeyCombo combo;
        if (DecodeKeyCombo(payload, combo)) {
            KeyCombo again;
            ASSERT_TRUE(DecodeKeyCombo(EncodeKeyCombo(combo), again));
            ASSERT_EQ(again, combo);
        }
        break;
    }
    default:
        break;
    }
    // Every parser sees every payload, whatever its type.
    (void)ParseHello(payload);
    (void)ParseVideoFrame(payload);
    (void)ParseTimeSyncRequest(payload);
    (void)ParseTimeSyncReply(payload);
    (void)ParseAdvisory(payload);
    (void)ParseDisplayId(payload);
    (void)ParseCursorShape(payload);
    (void)ParseCursorPosition(payload);
    (void)ParseClientMode(payload);
    (void)ParseClientCaps(payload);
    (void)ParseViewport(payload);
    if (const auto chunk = ParseFrameChunk(payload)) {
        ASSERT_LE(chunk->offset + chunk->data.size(), chunk->totalLength);
    }
}

// Reads a stream as the driver does: message after message until one is cut or over the cap.
void ReadStream(std::span<const uint8_t> stream, uint32_t cap) {
    FrameChunkAssembler assembler(1 << 20);
    while (!stream.empty()) {
        const FrameView view = ReadFrame(stream, cap);
        if (view.status != FrameStatus::Complete) return;
        ASSERT_LE(view.used, stream.size());
        ASSERT_EQ(view.used, kFrameHeaderSize + view.payload.size());
        CheckPayload(view.type, view.payload);
        if (view.type == static_cast<uint8_t>(StreamMessageType::FrameChunk)) {
            (void)assembler.Add(view.payload);
        }
        stream = stream.subspan(view.used);
    }
}

// A stream of plausible messages: small lengths and the types the driver reads.
std::vector<uint8_t> PlausibleStream(std::mt19937& rng) {
    static const uint8_t kTypes[] = {5, 6, 7, 12, 16, 18, 19, 21, 22, 23, 0, 200};
    std::vector<uint8_t> stream;
    const int messages = 1 + static_cast<int>(rng() % 12);
    for (int m = 0; m < messages; ++m) {
        const uint8_t type = kTypes[rng() % std::size(kTypes)];
        std::vector<uint8_t> payload(rng() % 80);
        if (type == 16 && !payload.empty()) payload[0] = static_cast<uint8_t>(rng() % 4);
        for (size_t i = (type == 16 ? 1 : 0); i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(rng());
        }
        AppendFrame(stream, type, payload);
    }
    return stream;
}

TEST(StreamFuzz, RandomStreamsThroughReaderAndParsers) {
    std::mt19937 rng(0x5eed);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> stream;
        if (round % 3 == 0) {
            stream.resize(rng() % 600);
            for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
        } else {
            stream = PlausibleStream(rng);
            // Flip a few bytes, lengths included.
            for (int flips = static_cast<int>(rng() % 4); flips > 0 && !stream.empty(); --flips) {
                stream[rng() % stream.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
        }
        ReadStream(stream, round % 2 ? kDriverMaxPayload : 0x10000);
        if (HasFatalFailure()) return;
    }
}

// Valid Input batches, cut and extended by a byte: only the exact length is accepted.
TEST(StreamFuzz, InputBatchesAreAcceptedOnlyAtTheirExactLength) {
    std::mt19937 rng(77);
    for (int round = 0; round < 500; ++round) {
        InputBatch batch;
        batch.samples.resize(rng() % 5);
        for (InputSample& s : batch.samples) {
            s.time = rng();
            s.pointers.resize(rng() % 4);
            for (PointerRecord& p : s.pointers) {
                p = PointerRecord{
                    static_cast<uint8_t>(rng()),        static_cast<uint8_t>(rng() % 3),
                    static_cast<uint8_t>(rng() & 0x0F), static_cast<uint16_t>(rng()),
                    static_cast<uint16_t>(rng()),       static_cast<uint16_t>(rng()),
                    static_cast<int16_t>(rng()),        static_cast<int16_t>(rng()),
                    static_cast<uint16_t>(rng())};
            }
        }
        auto payload = EncodeInputBatch(batch);
        InputBatch decoded;
        ASSERT_TRUE(DecodeInputBatch(payload, decoded));
        ASSERT_EQ(decoded, batch);
        ASSERT_FALSE(DecodeInputBatch(std::span(payload).first(payload.size() - 1), decoded));
        payload.push_back(static_cast<uint8_t>(rng()));
        ASSERT_FALSE(DecodeInputBatch(payload, decoded));
    }
}

} // namespace
} // namespace quillspring
