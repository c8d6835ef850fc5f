#include <gtest/gtest.h>
#include <vector>

#include "host/log.h"
#include "host/transport/pairing_qr_key.h"
#include "host/transport/socket_session.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::MakeMemoryChannelPair;

const std::vector<uint8_t> kKey(32, 0x24);

TEST(OpenedDeviceChannel, HandsOutThePlaintextOfRecordsSplitAnyhow) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, kKey, true);
    RecordOpener opener(kKey);
    OpenedDeviceChannel channel(*host, opener, true, sender);

    RecordSealer sealer(kKey);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> expected;
    for (uint8_t i = 1; i <= 3; ++i) {
        const std::vector<uint8_t> plaintext(1000u * i, i);
        ASSERT_TRUE(sealer.Seal(plaintext, stream));
        expected.insert(expected.end(), plaintext.begin(), plaintext.end());
    }
    host->SetMaxReadChunk(7); // records arrive in 7-byte pieces
    ASSERT_TRUE(device->Write(stream));
    device->CloseWrite();

    std::vector<uint8_t> got;
    uint8_t buffer[500]; // smaller than a record: the rest waits for the next read
    for (int n; (n = channel.Read(buffer, sizeof buffer)) > 0;)
        got.insert(got.end(), buffer, buffer + n);
    EXPECT_EQ(got, expected);
}

TEST(OpenedDeviceChannel, ARecordThatFailsEndsTheStreamWithALine) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, kKey, true);
    RecordOpener opener(kKey);
    OpenedDeviceChannel channel(*host, opener, true, sender);
    RecordSealer sealer(kKey);
    std::vector<uint8_t> record;
    ASSERT_TRUE(sealer.Seal(std::vector<uint8_t>{1, 2, 3}, record));
    record[6] ^= 0x01;
    ASSERT_TRUE(device->Write(record));
    ScopedLogCapture log;
    uint8_t buffer[64];
    EXPECT_LT(channel.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(log.Text(), "[bridge] wifi: device->driver auth/length failure; dropping\n");
}

TEST(OpenedDeviceChannel, ClearSessionsPassBytesAndWritesGoThroughTheSender) {
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, kKey, true);
    RecordOpener opener({});
    OpenedDeviceChannel clear(*host, opener, false, sender);
    ASSERT_TRUE(device->Write(std::string_view("abc")));
    uint8_t buffer[8];
    ASSERT_EQ(clear.Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(buffer[2], 'c');
    // The channel's writes are the sender's: sealed as one record here.
    ASSERT_TRUE(clear.Write(buffer, 3));
    EXPECT_EQ(device->ReadExactly(4 + 3 + 16).size(), 23u);
}

TEST(PairingQrKey, ThirtyTwoRandomBytesOrNoneWhenTheSourceFails) {
    const auto filled = GeneratePairingQrKey([](std::span<uint8_t> out) {
        for (uint8_t& b : out) b = 0xAB;
        return true;
    });
    EXPECT_EQ(filled, std::vector<uint8_t>(32, 0xAB));

    ScopedLogCapture log;
    EXPECT_TRUE(GeneratePairingQrKey([](std::span<uint8_t>) { return false; }).empty());
    EXPECT_EQ(log.Text(), "[bridge] wifi: RNG failed; no pre-shared key - devices that do not "
                          "pair are refused\n");
    EXPECT_EQ(PairingQrKey().size(), 32u);
    EXPECT_EQ(PairingQrKey().data(), PairingQrKey().data()); // made once
}

} // namespace
} // namespace quillspring
