// A USB session's relay over a fake phone and an in-memory driver connection, on real threads:
// both directions byte for byte under every read split, the host's messages at boundaries, every
// way the session ends, and what the cable tier keeps and counts.
#include "host/usb/usb_relay.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

#include "common/stream_messages.h"
#include "common/usb_accessory_ids.h"
#include "host/base/log.h"
#include "host/stream/host_messages.h"
#include "host/stream/peer_version.h"
#include "host/usb/testing/usb_fixtures.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Cat;
using testing::ClientMode;
using testing::FakePhone;
using testing::MemoryChannel;
using testing::Message;
using testing::SessionRig;
using Type = StreamMessageType;

Bytes DriverHello() {
    HelloMessage hello;
    hello.encoderKind = static_cast<uint8_t>(EncoderKind::Software);
    hello.width = 1920;
    hello.height = 1080;
    hello.fpsNum = 60;
    hello.fpsDen = 1;
    return BuildHelloMessage(hello);
}

Bytes Frame(size_t size, uint8_t fill) {
    return MakeFrame(Type::VideoFrame, Bytes(size, fill));
}

// A relay running on its own thread, as the pump would run it, with the far ends of both links in
// the test's hands.
struct RelayRig {
    explicit RelayRig(Bytes held = {}) : phone(testing::AccessoryConfig()) {
        usb = OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid);
        std::tie(host_driver, driver) = testing::MakeMemoryChannelPair();
        rig.stream.foreground.Record("paint.exe");
        held_ = std::move(held);
    }
    // A test that failed half-way must not leave the relay running.
    ~RelayRig() {
        if (!relay.valid()) return;
        if (relay.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "the relay was still running";
            rig.quit = true;
            host_driver->Shutdown();
            phone.Unplug();
        }
        relay.wait();
    }

    void Start() {
        env.emplace(rig.RelayEnv());
        EXPECT_TRUE(rig.usb.driver_slot.Publish(*host_driver, nullptr));
        relay = std::async(std::launch::async, [this] {
            return RunUsbRelay(*env, *usb, testing::kPipes, *host_driver, held_);
        });
    }
    // The relay's result, once it has ended (with both of its threads joined).
    std::optional<bool> Ended(std::chrono::milliseconds limit = 10s) {
        if (relay.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return relay.get();
    }
    // What the phone got, once it has `count` bytes.
    Bytes PhoneGot(size_t count) {
        EXPECT_TRUE(phone.WaitForReceived(count, 10s)) << phone.Received().size();
        return phone.Received();
    }

    SessionRig rig;
    FakePhone phone;
    std::unique_ptr<IUsbInterface> usb;
    std::unique_ptr<MemoryChannel> host_driver;
    std::unique_ptr<MemoryChannel> driver; // the display driver's end
    std::optional<UsbRelayEnvironment> env;
    Bytes held_;
    std::future<bool> relay;
};

const Bytes& Opening() {
    static const Bytes opening =
        Cat({DriverHello(),
             BuildDisplayIdMessage(
                 {0x72D0952D, 0x1DFD, 0x4C10, {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, 0x01}})});
    return opening;
}

// What the phone gets for a driver stream that starts with the opening: the host's PeerVersion
// and the foreground application right after the Hello.
Bytes AtPhone(const Bytes& after_hello) {
    const Bytes hello = DriverHello();
    return Cat(
        {hello, MakeHostPeerVersion({}), MakeForegroundAppMessage("paint.exe"), after_hello});
}

TEST(UsbRelay, BothDirectionsByteExactUnderEveryReadSplit) {
    const Bytes display_id(Opening().begin() + static_cast<std::ptrdiff_t>(DriverHello().size()),
                           Opening().end());
    const Bytes from_driver =
        Cat({Opening(), Frame(5000, 0x11), MakeFrame(Type::Advisory, Bytes{1, 2, 3, 4}),
             Frame(9000, 0x22), MakeFrame(Type::CursorPosition, Bytes{})});
    const Bytes from_phone =
        Cat({Message(Type::ClientName, "Pixel 8"), ClientMode(2400, 1080, 120),
             MakeFrame(Type::Input, Bytes(300, 0x33)), Message(Type::PeerVersion, "??")});
    const Bytes expected =
        AtPhone(Bytes(from_driver.begin() + DriverHello().size(), from_driver.end()));

    for (const size_t split : {1, 2, 3, 5, 7, 16, 1000, 65536, 0}) {
        SCOPED_TRACE(split);
        RelayRig r;
        r.host_driver->SetMaxReadChunk(split);
        r.Start();
        ASSERT_TRUE(r.driver->Write(from_driver));
        // The phone's sends come in pieces of the same size.
        const size_t piece = split == 0 ? from_phone.size() : split;
        for (size_t at = 0; at < from_phone.size(); at += piece) {
            r.phone.Send(Bytes(from_phone.begin() + static_cast<std::ptrdiff_t>(at),
                               from_phone.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(at + piece, from_phone.size()))));
        }
        EXPECT_EQ(r.driver->ReadExactly(from_phone.size()), from_phone);
        EXPECT_EQ(r.PhoneGot(expected.size()), expected);

        r.driver->CloseWrite();
        EXPECT_EQ(r.Ended(), std::optional<bool>(false));
        EXPECT_TRUE(r.rig.usb.stream_ended_at_boundary);
        // Every byte sent to the phone counts, the host's own messages included.
        EXPECT_EQ(r.rig.stream.host_to_device_bytes, expected.size());
    }
}

TEST(UsbRelay, TrayByeGoesOutAtTheNextBoundaryAndTheRestIsDropped) {
    RelayRig r;
    ScopedLogCapture log;
    r.Start();
    ASSERT_TRUE(r.driver->Write(Opening()));
    const Bytes opened = r.PhoneGot(AtPhone({}).size() + 16 + 5);

    r.rig.usb.bye.Raise(1234);
    const Bytes a = Frame(100, 0xAA);
    const Bytes b = Frame(100, 0xBB);
    ASSERT_TRUE(r.driver->Write(Cat({a, Bytes(b.begin(), b.begin() + 50)})));
    EXPECT_EQ(r.Ended(), std::optional<bool>(true));
    EXPECT_EQ(r.phone.Received(), Cat({opened, a, MakeByeMessage()}));
    EXPECT_TRUE(r.rig.usb.stream_ended_at_boundary);
    EXPECT_FALSE(r.rig.usb.bye.Raised());
    EXPECT_TRUE(
        log.Contains("[bridge] tray: BYE spliced into the USB stream (at boundary 105/155)"));
    EXPECT_EQ(r.rig.stream.host_to_device_bytes, r.phone.Received().size());
}

// The tray's timer shuts a silent driver's connection down half a second after its request.
TEST(UsbRelay, ByeRequestWhileTheDriverIsSilent) {
    for (const bool mid_message : {false, true}) {
        SCOPED_TRACE(mid_message ? "stream cut inside a message" : "stream at a boundary");
        RelayRig r;
        ScopedLogCapture log;
        r.Start();
        const Bytes frame = Frame(40, 0x44);
        ASSERT_TRUE(
            r.driver->Write(mid_message ? Bytes(frame.begin(), frame.begin() + 20) : frame));
        ASSERT_TRUE(r.phone.WaitForReceived(mid_message ? 20 : frame.size(), 10s));
        r.rig.usb.bye.Raise(1);
        r.rig.usb.driver_slot.ShutDown();
        EXPECT_EQ(r.Ended(), std::optional<bool>(!mid_message));
        const Bytes got = r.phone.Received();
        const Bytes bye = MakeByeMessage();
        EXPECT_EQ(got.size() >= 5 && Bytes(got.end() - 5, got.end()) == bye, !mid_message);
        EXPECT_EQ(r.rig.usb.stream_ended_at_boundary.load(), !mid_message);
        EXPECT_EQ(log.Contains("[bridge] session ended mid-packet on the device stream\n"),
                  mid_message);
        EXPECT_EQ(log.Contains("[bridge] tray: BYE sent to the USB client after the driver leg "
                               "closed\n"),
                  !mid_message);
        EXPECT_FALSE(r.rig.usb.bye.Raised());
    }
}

TEST(UsbRelay, PhoneByeEndsTheSessionAndIsNotForwarded) {
    RelayRig r(Message(Type::ClientName, "Pixel"));
    ScopedLogCapture log;
    r.Start();
    r.phone.Send(ClientMode(1280, 720, 60));
    r.phone.Send(MakeFrame(Type::Bye, Bytes{3}));
    EXPECT_EQ(r.Ended(), std::optional<bool>(true));
    // The held bytes first, then the mode; the Bye stays with the host.
    EXPECT_EQ(r.driver->ReadToEnd(),
              Cat({Message(Type::ClientName, "Pixel"), ClientMode(1280, 720, 60)}));
    EXPECT_TRUE(log.Contains("[bridge] replaying 10 held client B to driver\n"));
    EXPECT_TRUE(log.Contains("[bridge] client Bye (reason 3): it is not taking this cable session "
                             "— ending it"));
}

TEST(UsbRelay, EndsWhenThePhoneIsLostOrItsPipeFails) {
    for (const bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "unplugged" : "IN pipe dies");
        RelayRig r;
        r.Start();
        ASSERT_TRUE(r.driver->Write(Opening()));
        ASSERT_TRUE(r.phone.WaitForReceived(AtPhone({}).size(), 10s));
        ASSERT_TRUE(r.phone.WaitForBlockedRead(10s));
        if (unplug) {
            r.phone.Unplug();
        } else {
            r.phone.KillInPipe();
        }
        // The reader's failure shuts the driver connection down, which ends the relay at once.
        EXPECT_EQ(r.Ended(), std::optional<bool>(false));
        EXPECT_EQ(r.driver->ReadToEnd(), Bytes{});
    }
}

TEST(UsbRelay, DriverClosingInsideAMessageIsRemembered) {
    RelayRig r;
    ScopedLogCapture log;
    r.rig.usb.stream_ended_at_boundary = true;
    r.Start();
    const Bytes frame = Frame(1000, 0x55);
    ASSERT_TRUE(r.driver->Write(Bytes(frame.begin(), frame.begin() + 600)));
    ASSERT_TRUE(r.phone.WaitForReceived(600, 10s));
    r.driver->CloseWrite();
    EXPECT_EQ(r.Ended(), std::optional<bool>(false));
    EXPECT_FALSE(r.rig.usb.stream_ended_at_boundary);
    EXPECT_TRUE(log.Contains("[bridge] session ended mid-packet on the device stream\n"));
}

TEST(UsbRelay, QuitEndsTheRelay) {
    for (const bool driver_silent : {true, false}) {
        SCOPED_TRACE(driver_silent ? "driver silent: the slot's shutdown" : "at the next chunk");
        RelayRig r;
        r.Start();
        ASSERT_TRUE(r.phone.WaitForBlockedRead(10s));
        r.rig.quit = true;
        if (driver_silent) {
            r.rig.usb.driver_slot.ShutDown();
        } else {
            // The relay may see quit on its own before this chunk comes; then the driver's end is
            // already closed and the write fails, which is just as good.
            (void)r.driver->Write(Opening());
        }
        EXPECT_EQ(r.Ended(), std::optional<bool>(false));
        EXPECT_TRUE(r.phone.Received().empty());
    }
}

TEST(UsbRelay, KeepsTheClientsNameAndVersionForTheTray) {
    RelayRig r;
    r.rig.usb.client.Set({"older phone", "android 1.0 level 1"});
    r.Start();
    // The version text of the previous session is gone once a session starts.
    ASSERT_TRUE(r.phone.WaitForBlockedRead(10s));
    EXPECT_EQ(r.rig.usb.client.Get().version, "");
    const Bytes version = EncodePeerVersion({41, 1, "2.3.0", 0, 0, ""}, false);
    r.phone.Send(Cat({Message(Type::ClientName, "Pixel\t8"), version,
                      Message(Type::ClientName, "Pixel 8 Pro")}));
    const size_t forwarded = 12 + version.size() + 16;
    EXPECT_EQ(r.driver->ReadExactly(forwarded).size(), forwarded);
    r.driver->CloseWrite();
    EXPECT_EQ(r.Ended(), std::optional<bool>(false));
    EXPECT_EQ(r.rig.usb.client.Get().name, "Pixel 8 Pro");
    EXPECT_EQ(r.rig.usb.client.Get().version, "android 2.3.0 level 41");
    EXPECT_EQ(r.rig.TrayPosts(), std::vector<uint32_t>{kTrayConnectNotice});
}

// A fake audio hub: one subscriber at a time, which it feeds on demand.
struct FakeAudioHub {
    AudioHubHooks Hooks(bool& enabled) {
        return {[this](std::function<void(std::vector<uint8_t>)> deliver) {
                    std::lock_guard<std::mutex> lock(mutex);
                    this->deliver = std::move(deliver);
                    ++subscribes;
                    subscribed.notify_all();
                    return uint64_t{7};
                },
                [this](uint64_t id) {
                    std::lock_guard<std::mutex> lock(mutex);
                    EXPECT_EQ(id, 7u);
                    deliver = nullptr;
                    ++unsubscribes;
                },
                [&enabled] { return enabled; }};
    }
    // Feeds the message once a session has subscribed (the reader subscribes after it forwarded
    // the ClientCaps to the driver).
    bool Feed(const Bytes& message) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!subscribed.wait_for(lock, 10s, [this] { return deliver != nullptr; })) return false;
        deliver(message);
        return true;
    }
    std::mutex mutex;
    std::condition_variable subscribed;
    std::function<void(std::vector<uint8_t>)> deliver;
    int subscribes = 0;
    int unsubscribes = 0;
};

TEST(UsbRelay, AudioGoesToThePhoneAtTheNextBoundaryWhileItAsks) {
    RelayRig r;
    FakeAudioHub hub;
    bool audio_setting = true;
    r.rig.audio = hub.Hooks(audio_setting);
    r.Start();
    ASSERT_TRUE(r.driver->Write(Opening()));
    const Bytes opened = r.PhoneGot(AtPhone({}).size() + 21);
    r.phone.Send(BuildClientCapsMessage(kClientCapsAudio));
    ASSERT_EQ(r.driver->ReadExactly(9).size(), 9u);

    const Bytes audio = MakeFrame(Type::AudioFrame, Bytes(64, 0x66));
    ASSERT_TRUE(hub.Feed(audio));
    const Bytes frame = Frame(30, 0x77);
    ASSERT_TRUE(r.driver->Write(frame));
    EXPECT_EQ(r.PhoneGot(opened.size() + frame.size() + audio.size()), Cat({opened, frame, audio}));

    r.driver->CloseWrite();
    EXPECT_EQ(r.Ended(), std::optional<bool>(false));
    // Unsubscribed before the relay returned, so the hub never feeds a dead session.
    EXPECT_EQ(hub.subscribes, 1);
    EXPECT_EQ(hub.unsubscribes, 1);
}

TEST(UsbRelay, DumpsWhatThePhoneGetsOnlyWhenTheMarkerIsInTheDataFolder) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("qs-usb-dump-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "marked" : "no marker");
        if (marked) std::ofstream(folder / "usbdump.on").put('1');
        ScopedLogCapture log;
        RelayRig r;
        r.rig.dump_folder = folder;
        r.Start();
        ASSERT_TRUE(r.driver->Write(Opening()));
        ASSERT_TRUE(r.phone.WaitForReceived(AtPhone({}).size() + 21, 10s));
        r.driver->CloseWrite();
        ASSERT_TRUE(r.Ended().has_value());
        std::vector<std::filesystem::path> dumps;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".bin") dumps.push_back(entry.path());
        }
        ASSERT_EQ(dumps.size(), marked ? 1u : 0u);
        if (marked) {
            std::ifstream in(dumps[0], std::ios::binary);
            const Bytes dumped((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(dumped, r.phone.Received());
            EXPECT_TRUE(log.Contains("[bridge] dumping this session's device stream to "));
        }
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quillspring
