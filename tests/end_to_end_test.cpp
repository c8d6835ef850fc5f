// Whole sessions on this machine, as a user would have them: the display driver runner and the
// host in console mode under Wine, and simulated devices that reach the host's Wi-Fi listener on
// 127.0.0.1. Each test starts its own runner and host on free ports and stops them by process id.
//
// A native program: it plays the device. scripts/test runs it with the Windows build's tests,
// which built the programs it starts and opened the Wine session it runs them in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/container_id_family.h"
#include "tools/device_sim/device_session.h"
#include "tools/main_job/loopback_stage.h"
#include "tools/stream_png/h264_picture.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceOptions;
using device_sim::DeviceSession;
using device_sim::DeviceState;
using device_sim::SessionEnd;
using main_job::LoopbackStage;
using main_job::WineProgram;

constexpr auto kWait = 60s; // Wine on two cores, under load
constexpr ClientModeRequest kLandscape{1024, 768, 60};
constexpr ClientModeRequest kPortrait{768, 1024, 60};

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The test tablet's identity. The owner allowed it before (the stage writes it into the host's
// paired-device list), so its pairing asks nobody on the host's console.
device_side::Key32 TabletIdentity() {
    device_side::Key32 seed;
    seed.fill(0xE2);
    return seed;
}
constexpr char kTabletName[] = "E2E tablet";

device_side::Key32 RandomKey() {
    std::random_device random;
    device_side::Key32 key;
    for (uint8_t& b : key) b = static_cast<uint8_t>(random());
    return key;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_FATAL);
        ASSERT_FALSE(Environment("QS_E2E_WINE").empty()) << "run by scripts/test";
        ASSERT_TRUE(stage_.StartRunner()) << Output();
        ASSERT_TRUE(
            stage_.AllowDeviceAhead(device_side::Ed25519Public(TabletIdentity()), kTabletName));
        ASSERT_TRUE(stage_.StartHost()) << Output();
    }

    void TearDown() override {
        if (HasFailure()) std::printf("%s", Output().c_str());
    }

    std::string Output() {
        std::string text;
        if (stage_.Runner()) text += "--- runner\n" + stage_.Runner()->Output();
        if (stage_.Host()) text += "--- host\n" + stage_.Host()->Output();
        return text;
    }

    DeviceOptions Options(ClientModeRequest mode) {
        DeviceOptions options;
        options.port = stage_.WifiPort();
        options.mode = mode;
        options.name = kTabletName;
        options.connect_wait = 20s;
        options.pairing_wait = kWait;
        return options;
    }

    // With the key of the pairing address the host printed; the clear when it printed none.
    DeviceOptions PreSharedKey(ClientModeRequest mode) {
        DeviceOptions options = Options(mode);
        const auto url = stage_.PairingUrl();
        const auto address = url ? device_sim::ParsePairingAddress(*url) : std::nullopt;
        if (!address) return options;
        options.link.security = device_sim::LinkSecurity::PreSharedKey;
        options.link.pre_shared_key = address->pre_shared_key;
        return options;
    }

    DeviceOptions Pairing(ClientModeRequest mode) {
        DeviceOptions options = Options(mode);
        options.link.security = device_sim::LinkSecurity::Pairing;
        options.link.pairing.identity_seed = TabletIdentity();
        options.link.pairing.ephemeral_secret = RandomKey();
        options.link.pairing.label.name = kTabletName;
        return options;
    }

    // A device that streams: with the pairing address's key when the host printed one, else
    // paired. One told to stay open keeps its connection open and silent once its session ended.
    std::unique_ptr<DeviceSession> Connect(ClientModeRequest mode, bool stay_open = false) {
        DeviceOptions options = PreSharedKey(mode);
        if (options.link.security == device_sim::LinkSecurity::Clear) options = Pairing(mode);
        options.stay_open_after_end = stay_open;
        auto device = std::make_unique<DeviceSession>(options);
        EXPECT_TRUE(device->Start()) << device->Snapshot().error << Output();
        return device;
    }

    // Waits for n decoded pictures of the runner's test picture, at the given size.
    void ExpectPictures(DeviceSession& device, uint64_t n, uint32_t width, uint32_t height) {
        EXPECT_TRUE(
            device.WaitUntil([n](const DeviceState& s) { return s.decoded_pictures >= n; }, kWait))
            << device.Snapshot().error << Output();
        const RgbPicture last = device.LastPicture();
        EXPECT_EQ(last.width, width);
        EXPECT_EQ(last.height, height);
        const TestPictureMatch match = MatchTestPicture(last, kLossyMeanErrorLimit);
        EXPECT_TRUE(match.matches) << "mean error " << match.meanError;
    }

    LoopbackStage stage_{{Environment("QS_E2E_WINE"), Environment("QS_E2E_WINDOWS_BIN"), {}}};
};

TEST_F(EndToEnd, PreSharedKeyReachesADecodedPictureAndLeavingUnplugsTheMonitor) {
    DeviceOptions options = PreSharedKey(kLandscape);
    if (options.link.security != device_sim::LinkSecurity::PreSharedKey) {
        GTEST_SKIP() << "the host found no LAN address for its pairing address: "
                     << stage_.Host()->LineWith(main_job::kPairingUriLine).value_or("");
    }
    DeviceSession device(options);
    ASSERT_TRUE(device.Start()) << device.Snapshot().error;
    ExpectPictures(device, 10, kLandscape.width, kLandscape.height);
    EXPECT_TRUE(stage_.Host()->WaitFor("encrypted session (AES-256-GCM, qr-psk)", kWait));
    EXPECT_TRUE(stage_.Runner()->WaitFor("display slot 0 plugged in for 1024x768@60", kWait));
    // The device's pen reached the driver through the host.
    EXPECT_TRUE(stage_.Runner()->WaitFor("[quillspring] input: PEN DOWN", kWait));

    const DeviceState s = device.Snapshot();
    ASSERT_FALSE(s.message_order.empty());
    EXPECT_EQ(s.message_order[0], static_cast<uint8_t>(StreamMessageType::HostTransports));
    ASSERT_EQ(s.display_ids.size(), 1u);
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(s.display_ids[0]), 0u);
    EXPECT_FALSE(s.host_versions.empty());
    EXPECT_GT(s.time_sync_replies, 0u);
    EXPECT_TRUE(s.stats.capture_to_arrival_median_ms);

    device.Close();
    EXPECT_TRUE(stage_.Runner()->WaitFor("client disconnected -> display slot 0 unplugged", kWait));
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] wifi: session ended; 0 still active", kWait));
}

TEST_F(EndToEnd, PairingReachesADecodedPicture) {
    DeviceSession device(Pairing(kLandscape));
    ASSERT_TRUE(device.Start()) << device.Snapshot().error << Output();
    const DeviceState s = device.Snapshot();
    EXPECT_TRUE(s.encrypted);
    // Both sides derived the same six digits from the exchange.
    ASSERT_EQ(s.pairing.code.size(), 6u);
    EXPECT_TRUE(stage_.Host()->WaitFor("[pair] pairing: known device", kWait));
    EXPECT_NE(stage_.Host()->Output().find(", SAS " + s.pairing.code), std::string::npos);
    ExpectPictures(device, 10, kLandscape.width, kLandscape.height);
    EXPECT_TRUE(stage_.Host()->WaitFor("encrypted session (AES-256-GCM, paired/known)", kWait));
}

TEST_F(EndToEnd, TurningTheDeviceRecyclesTheMonitorAndAnnouncesTheStreamAgain) {
    auto device = Connect(kLandscape);
    ExpectPictures(*device, 5, kLandscape.width, kLandscape.height);
    const size_t hellos = device->Snapshot().hellos.size();
    ASSERT_TRUE(device->SendClientMode(kPortrait));
    EXPECT_TRUE(stage_.Runner()->WaitFor("re-cycle slot 0 to portrait 768x1024", kWait));
    EXPECT_TRUE(device->WaitUntil(
        [hellos](const DeviceState& s) {
            return s.hellos.size() > hellos && s.hellos.back().height == kPortrait.height &&
                   s.frames_since_hello >= 5;
        },
        kWait));
    const uint64_t before = device->Snapshot().decoded_pictures;
    ExpectPictures(*device, before + 5, kPortrait.width, kPortrait.height);
    EXPECT_EQ(device->Snapshot().end, SessionEnd::Running);
}

TEST_F(EndToEnd, ARestartedRunnerFindsTheDeviceHeldAndTheStreamResumes) {
    auto first = Connect(kLandscape);
    ExpectPictures(*first, 5, kLandscape.width, kLandscape.height);

    // The driver goes: the session it carried ends, and the app dials again at once.
    ASSERT_EQ(stage_.StopRunner(), 0);
    EXPECT_TRUE(
        first->WaitUntil([](const DeviceState& s) { return s.end != SessionEnd::Running; }, kWait));
    EXPECT_EQ(first->Snapshot().end, SessionEnd::PeerClosed) << first->Snapshot().error;
    auto again = Connect(kLandscape);
    EXPECT_TRUE(again->WaitUntil(
        [](const DeviceState& s) {
            return !s.driver_statuses.empty() && s.driver_statuses[0] == 4;
        },
        kWait));
    EXPECT_TRUE(stage_.Host()->WaitFor("holding session", kWait));
    const DeviceState held = again->Snapshot();
    ASSERT_FALSE(held.hellos.empty());
    EXPECT_NE(held.hellos[0].flags & kHelloFlagPlaceholder, 0) << "the host's sizeless Hello";

    ASSERT_TRUE(stage_.StartRunner()) << Output();
    EXPECT_TRUE(stage_.Host()->WaitFor("driver is back after hold", kWait));
    ExpectPictures(*again, 5, kLandscape.width, kLandscape.height);
    const DeviceState resumed = again->Snapshot();
    EXPECT_EQ(resumed.driver_statuses.back(), 0u);
    EXPECT_EQ(resumed.end, SessionEnd::Running);
}

// The second device neither reads nor closes after the host's Bye, as an app frozen in the
// background: the host must not wait for it.
TEST_F(EndToEnd, QuittingTheHostEndsEverySessionAndEveryProcessExits) {
    auto one = Connect(kLandscape);
    auto two = Connect(kPortrait, /*stay_open=*/true);
    ExpectPictures(*one, 3, kLandscape.width, kLandscape.height);
    ExpectPictures(*two, 3, kPortrait.width, kPortrait.height);

    const auto quit = std::chrono::steady_clock::now();
    EXPECT_EQ(stage_.StopHost(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 15s) << "Ctrl+C to the host's exit";
    for (DeviceSession* device : {one.get(), two.get()}) {
        EXPECT_TRUE(device->WaitUntil(
            [](const DeviceState& s) { return s.end != SessionEnd::Running; }, kWait));
        const DeviceState s = device->Snapshot();
        EXPECT_EQ(s.end, SessionEnd::PeerClosed) << s.error;
        EXPECT_EQ(s.byes, 1u);
    }
    EXPECT_TRUE(stage_.Runner()->WaitFor("unplugged", kWait, 2));
    EXPECT_EQ(stage_.StopRunner(), 0);
}

// A TCP connection to 127.0.0.1:port that never sends a byte; -1 when it could not connect.
int ConnectSilently(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Twenty peers connect to the Wi-Fi port and never say a word. The host lets a silent device
// through on purpose, but at most two of them get a monitor, the rest are dropped after their
// wait, and those two go after ten seconds; a real device that comes meanwhile streams beside them.
TEST_F(EndToEnd, SilentPeersHoldAtMostTwoMonitorsAndARealDeviceStreamsBesideThem) {
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectSilently(stage_.WifiPort());
        if (fd >= 0) silent.push_back(fd);
    }
    EXPECT_TRUE(stage_.Host()->WaitFor(
        "client silent; 2 silent sessions already hold a display \xE2\x80\x94 dropping", kWait));
    EXPECT_TRUE(stage_.Runner()->WaitFor("plugged in for", kWait, 2));
    // The dropped ones' threads end and leave room under the host's connection cap.
    std::this_thread::sleep_for(3s);

    auto device = Connect(kLandscape);
    ExpectPictures(*device, 5, kLandscape.width, kLandscape.height);
    EXPECT_LE(stage_.Runner()->Count("plugged in for"), 3u) << Output();
    EXPECT_EQ(stage_.Host()->Count("encrypted session (AES-256-GCM, "), 3u) << Output();

    EXPECT_TRUE(stage_.Host()->WaitFor(
        "[bridge] wifi: device sent nothing while it held a display for 10000 ms", kWait, 2));
    EXPECT_TRUE(stage_.Runner()->WaitFor("unplugged", kWait, 2));
    const uint64_t before = device->Snapshot().decoded_pictures;
    ExpectPictures(*device, before + 3, kLandscape.width, kLandscape.height);
    EXPECT_EQ(device->Snapshot().end, SessionEnd::Running) << "a device that speaks stays";
    for (const int fd : silent) close(fd);
}

} // namespace
} // namespace quillspring
