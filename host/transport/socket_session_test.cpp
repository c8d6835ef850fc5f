#include "host/transport/socket_session.h"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stream_framing.h"
#include "common/stream_messages.h"
#include "common/testing/stream_socket_pair.h"
#include "host/base/log.h"
#include "host/power/testing/no_power_requests.h"
#include "host/stream/host_messages.h"
#include "host/transport/pairing_qr_key.h"
#include "host/transport/socket_channel.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::MakeMemoryChannelPair;
using testing::NoPowerRequests;
using testing::StreamSocketPair;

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

// Reads exactly n bytes from a peer's socket; fewer when the stream ends first.
std::vector<uint8_t> ReadBytes(IStreamSocket& socket, size_t n) {
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    while (got < n) {
        const long r = socket.Receive(std::span(bytes).subspan(got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

// A relay over real loopback sockets whose device never speaks and never closes, and whose driver
// is as quiet: quit (the registry's StopAll) ends it within a second or two, and the device still
// gets its Bye. Under Wine, shutting the sockets down woke neither blocked read, so quit waited
// for a device that never went.
TEST(SocketSession, StopAllEndsARelayWhoseDeviceNeverSpeaksNorCloses) {
    StreamSocketPair device_link, driver_link;
    ASSERT_TRUE(device_link.ok());
    ASSERT_TRUE(driver_link.ok());
    IStreamSocket& device_end = *device_link.dialled;
    const SessionStream host_device = std::move(device_link.accepted);
    const SessionStream host_driver = std::move(driver_link.dialled);

    SocketSessionRegistry registry;
    const auto entry = registry.Add(host_device);
    registry.SetDriverSocket(entry, host_driver);
    SocketChannel device(*host_device), driver(*host_driver);
    SealedDeviceSender sender(device, {}, false);
    RecordOpener opener({});
    auto registered =
        std::make_unique<SocketSessionRegistry::SenderRegistration>(registry, entry, sender);
    NoPowerRequests power;
    KeepAwakeState keep_awake(power, {});
    StreamProcessState stream;
    SessionEnvironment env{stream, keep_awake, {}, {}, {}, {}};
    const std::vector<uint8_t> advisory = MakeHostTransportsMessage(1);
    auto session = std::async(std::launch::async, [&] {
        RunSocketSession(env, registry, entry,
                         {device, driver, sender, opener, false, "clear/no-psk", {}, advisory});
        registered.reset();
        registry.Remove(entry);
    });
    // The advisory goes out just before the relay starts; then both its reads block.
    ASSERT_EQ(ReadBytes(device_end, advisory.size()), advisory);
    const auto relaying = [&] {
        const auto views = registry.Snapshot();
        return views.size() == 1 && views[0].relaying;
    };
    for (int i = 0; i < 500 && !relaying(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(relaying());

    const auto start = std::chrono::steady_clock::now();
    registry.StopAll();
    const bool ended = session.wait_for(3s) == std::future_status::ready;
    if (!ended) {
        device_end.Close(); // what ended it before: the device going
        driver_link.accepted->Close();
    }
    ASSERT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(ReadBytes(device_end, kFrameHeaderSize), MakeByeMessage());
    EXPECT_TRUE(ReadBytes(device_end, 1).empty()) << "the host closed the device's connection";
}

// The device asks for sound with its ClientCaps: the session subscribes, the hub's messages reach
// the device between the driver's, and the session's end unsubscribes.
TEST(SocketSession, AudioLegFollowsClientCapsOnTheSocketTiers) {
    auto [device_far, device_near] = MakeMemoryChannelPair();
    auto [driver_far, driver_near] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*device_near, {}, false);
    RecordOpener opener({});
    SocketSessionRegistry registry;
    NoPowerRequests power;
    KeepAwakeState keep_awake(power, {});
    StreamProcessState stream;
    SessionEnvironment env{stream, keep_awake, {}, {}, {}, {}};
    std::mutex mutex;
    std::function<void(std::vector<uint8_t>)> deliver;
    int unsubscribes = 0;
    env.parts.audio.subscribe = [&](std::function<void(std::vector<uint8_t>)> d) {
        std::lock_guard lock(mutex);
        deliver = std::move(d);
        return uint64_t{5};
    };
    env.parts.audio.unsubscribe = [&](uint64_t id) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(id, 5u);
        deliver = nullptr;
        ++unsubscribes;
    };
    env.parts.audio.enabled = [] { return true; };
    ScopedLogCapture log;
    auto session = std::async(std::launch::async, [&] {
        RunSocketSession(env, registry, SocketSessionRegistry::kNoEntry,
                         {*device_near, *driver_near, sender, opener, false, "clear/test", {}, {}});
    });
    const std::vector<uint8_t> caps = BuildClientCapsMessage(kClientCapsAudio);
    ASSERT_TRUE(device_far->Write(caps));
    ASSERT_EQ(driver_far->ReadExactly(caps.size()), caps); // forwarded, then inspected
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (deliver) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<uint8_t> audio =
        MakeFrame(StreamMessageType::AudioFrame, std::vector<uint8_t>(20, 0x66));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(deliver);
        deliver(audio);
    }
    const std::vector<uint8_t> frame =
        MakeFrame(StreamMessageType::VideoFrame, std::vector<uint8_t>(30, 0x77));
    ASSERT_TRUE(driver_far->Write(frame));
    std::vector<uint8_t> expected = frame;
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(device_far->ReadExactly(expected.size()), expected);
    driver_far->CloseWrite();
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(unsubscribes, 1);
    EXPECT_TRUE(log.Contains("[audio] wifi client caps=0x2 (audio) — audio leg armed\n"));
}

// Wi-Fi and usbmux sessions feed the process-wide count of bytes sent to devices (the tray's
// KB/s, the support report), as the cable tier does: the count moves by the stream the device
// receives, the plaintext of its records when the session is sealed.
TEST(SocketSession, TheBytesRelayedToTheDeviceMoveTheProcessWideCount) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "sealed" : "clear");
        auto [device_far, device_near] = MakeMemoryChannelPair();
        auto [driver_far, driver_near] = MakeMemoryChannelPair();
        SealedDeviceSender sender(*device_near, kKey, encrypted);
        RecordOpener opener(kKey);
        SocketSessionRegistry registry;
        NoPowerRequests power;
        KeepAwakeState keep_awake(power, {});
        StreamProcessState stream;
        stream.host_to_device_bytes = 5000; // earlier sessions of this process
        SessionEnvironment env{stream, keep_awake, {}, {}, {}, {}};
        auto session = std::async(std::launch::async, [&] {
            RunSocketSession(
                env, registry, SocketSessionRegistry::kNoEntry,
                {*device_near, *driver_near, sender, opener, encrypted, "test", {}, {}});
        });
        std::vector<uint8_t> relayed;
        for (const size_t payload : {3000u, 70000u, 0u}) {
            const std::vector<uint8_t> frame =
                MakeFrame(StreamMessageType::VideoFrame, std::vector<uint8_t>(payload, 0x5A));
            ASSERT_TRUE(driver_far->Write(frame));
            relayed.insert(relayed.end(), frame.begin(), frame.end());
        }
        driver_far->CloseWrite(); // the driver leaves: the session ends and hangs up the device
        const std::vector<uint8_t> wire = device_far->ReadToEnd();
        ASSERT_EQ(session.wait_for(10s), std::future_status::ready);

        std::vector<uint8_t> received = wire;
        if (encrypted) {
            received.clear();
            RecordOpener device_side(kKey);
            ASSERT_TRUE(device_side.Feed(wire, received));
        }
        ASSERT_EQ(received, relayed);
        EXPECT_EQ(stream.host_to_device_bytes.load(), 5000 + relayed.size());
    }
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
