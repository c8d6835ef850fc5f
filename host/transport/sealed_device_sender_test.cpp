/*
 * Tests that each Send becomes exactly one Write, sealed or clear, that a failed seal writes
 * nothing, and that records from concurrent senders form one stream a single opener reads back
 * whole.
 */
#include "host/transport/sealed_device_sender.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "host/transport/testing/hex.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::Bytes;
using testing::MakeMemoryChannelPair;

const std::vector<uint8_t> kH2c(32, 0x42);

TEST(SealedDeviceSender, InTheClearWritesTheBytesUnchangedInOneWrite) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, {}, false);
    const std::vector<uint8_t> bye = {0x09, 0, 0, 0, 0};
    ASSERT_TRUE(sender.Send(bye));
    EXPECT_EQ(device->ReadExactly(5), bye);
    // write_sizes keeps the length of each Write, so the single entry of 5 shows one write.
    EXPECT_EQ(host->write_sizes(), (std::vector<size_t>{5}));
}

TEST(SealedDeviceSender, EncryptedWritesOneWholeRecordPerSend) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, kH2c, true);
    ASSERT_TRUE(sender.Send(Bytes("hello")));
    ASSERT_TRUE(sender.Send({}));
    // A record is four bytes longer than its plaintext and sixteen longer again: "hello" gives 4 +
    // 5 + 16 = 25, and an empty send still writes a whole record of 20.
    EXPECT_EQ(host->write_sizes(), (std::vector<size_t>{4 + 5 + 16, 4 + 16}));

    RecordOpener opener(kH2c);
    std::vector<uint8_t> out;
    ASSERT_TRUE(opener.Feed(device->ReadExactly(4 + 5 + 16 + 4 + 16), out));
    EXPECT_EQ(out, Bytes("hello"));
    // Both records open in order; the empty one adds no plaintext but still moves the counter to
    // 2.
    EXPECT_EQ(opener.counter(), 2u);
}

TEST(SealedDeviceSender, AFailedSealWritesNothingAndAFailedWriteIsReported) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, kH2c, true);
    // One byte over kMaxRecordPlaintext fails the seal before any write.
    EXPECT_FALSE(sender.Send(std::vector<uint8_t>(kMaxRecordPlaintext + 1)));
    EXPECT_TRUE(host->write_sizes().empty());

    // With the device end shut, the host's write fails and Send reports it.
    device->Shutdown();
    EXPECT_FALSE(sender.Send(Bytes("late")));
}

// Records from many threads leave whole and in counter order: one opener opens the whole stream.
TEST(SealedDeviceSender, ConcurrentSendersNeverInterleave) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, kH2c, true);
    constexpr int kThreads = 6, kSends = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sender, t] {
            // Sizes run from 1 to 300: for t = 2 and i = 3, 1 + (111 + 22) % 300 = 134.
            for (int i = 0; i < kSends; ++i) {
                // Each message is its thread's letter repeated, in sizes that vary.
                std::vector<uint8_t> msg(static_cast<size_t>(1 + (i * 37 + t * 11) % 300),
                                         static_cast<uint8_t>('a' + t));
                ASSERT_TRUE(sender.Send(msg));
            }
        });
    }
    for (auto& th : threads) th.join();
    // Shutting the host end lets ReadToEnd return once every record is in.
    host->Shutdown();

    const auto stream = device->ReadToEnd();
    RecordOpener opener(kH2c);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(opener.Feed(stream, plain));
    EXPECT_EQ(opener.counter(), static_cast<uint64_t>(kThreads * kSends));
    EXPECT_EQ(opener.pending(), 0u);
    std::vector<int> seen(kThreads);
    size_t pos = 0;
    for (size_t record = 0; record < host->write_sizes().size(); ++record) {
        // Each record's plaintext length is its write size less the 4 + 16 bytes around it.
        const size_t n = host->write_sizes()[record] - 4 - 16;
        const uint8_t letter = plain[pos];
        // Interleaved bytes would mix letters inside a record.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(plain[pos + i], letter) << "record " << record;
        ++seen[letter - 'a'];
        pos += n;
    }
    for (int count : seen) EXPECT_EQ(count, kSends);
}

} // namespace
} // namespace quillspring
