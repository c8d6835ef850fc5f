// Random streams through the record opener, to be run under the sanitizers: forged records never
// open, and good records open whatever the chunking.
#include <gtest/gtest.h>
#include <random>

#include "common/byte_io.h"
#include "host/transport/record_layer.h"

namespace quillspring {
namespace {

TEST(RecordFuzz, ForgedStreamsNeverOpen) {
    // Fixed seeds keep every round reproducible.
    std::mt19937 rng(5);
    const std::vector<uint8_t> key(32, 9);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> stream(rng() % 200);
        for (auto& b : stream) b = static_cast<uint8_t>(rng());
        // Half the streams with room for a header get a length of 16 to 79. That is inside the
        // accepted range, so the opener reaches the tag check instead of failing on the length.
        if (stream.size() >= 4 && rng() % 2) {
            StoreU32Le(stream.data(), 16 + rng() % 64); // a plausible length
        }
        RecordOpener opener(key);
        std::vector<uint8_t> out;
        size_t pos = 0;
        bool ok = true;
        // Chunks of 1 to 40 bytes, until the opener fails or the stream ends.
        while (ok && pos < stream.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 40, stream.size() - pos);
            ok = opener.Feed(std::span(stream).subspan(pos, n), out);
            pos += n;
        }
        // No forged record ever opened: there is no plaintext and the counter is still 0.
        ASSERT_TRUE(out.empty());
        ASSERT_EQ(opener.counter(), 0u);
    }
}

TEST(RecordFuzz, GoodStreamsOpenWhateverTheChunks) {
    std::mt19937 rng(6);
    const std::vector<uint8_t> key(32, 3);
    RecordSealer sealer(key);
    std::vector<uint8_t> stream, expected;
    // 50 records of 0 to 299 bytes go into one stream, and their joined plaintexts are the
    // expected output.
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> plain(rng() % 300);
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(sealer.Seal(plain, stream));
        expected.insert(expected.end(), plain.begin(), plain.end());
    }
    for (int round = 0; round < 50; ++round) {
        RecordOpener opener(key);
        std::vector<uint8_t> out;
        for (size_t pos = 0; pos < stream.size();) {
            // Chunks of 1 to 700 bytes cut records and length fields at random places.
            const size_t n = std::min<size_t>(1 + rng() % 700, stream.size() - pos);
            ASSERT_TRUE(opener.Feed(std::span(stream).subspan(pos, n), out));
            pos += n;
        }
        ASSERT_EQ(out, expected);
    }
}

} // namespace
} // namespace quillspring
