// Whole sessions on this machine, as a user would have them: the display driver runner and the
// host in console mode under Wine, and simulated devices that reach the host's Wi-Fi listener on
// 127.0.0.1. Each test starts its own runner and host on free ports and stops them by process id.
//
// A native program: it plays the device. scripts/test runs it with the Windows build's tests,
// which built the programs it starts and opened the Wine session it runs them in.
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/container_id_family.h"
#include "tools/device_sim/device_session.h"
#include "tools/device_sim/key_combo_option.h"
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
        ASSERT_TRUE(stage_.StartHost(HostArgs(), HostEnvironment(), HostProgram())) << Output();
    }

    virtual std::vector<std::string> HostArgs() const { return {}; }
    virtual std::vector<std::string> HostEnvironment() const { return {}; }
    virtual std::string HostProgram() const { return main_job::kHostProgram; }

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

    // A shortcut button: Shift+F13, harmless on the display the tests share.
    ASSERT_TRUE(device.Send(device_sim::MakeKeyComboMessage({kKeyModifierShift, 0, {0x7C}})));
    EXPECT_TRUE(stage_.Host()->WaitFor(
        "[bridge] macro[WiFi]: first KeyCombo — mods=0x02 action=0 keys=1", kWait));
    EXPECT_EQ(stage_.Host()->Output().find("SendInput failed"), std::string::npos);
}

// With the `audio` setting on, a device that asks for sound arms its session's audio leg. Wine has
// no loopback capture, so the capture fails, says so once, and the session streams on.
class EndToEndAudio : public EndToEnd {
protected:
    std::vector<std::string> HostArgs() const override { return {"--audio"}; }
};

TEST_F(EndToEndAudio, ADeviceAskingForSoundArmsItsLegAndStreamsOnWithoutCapture) {
    DeviceOptions options = Pairing(kLandscape);
    options.feature_mask |= kClientCapsAudio;
    options.expect.audio = true;
    DeviceSession device(options);
    ASSERT_TRUE(device.Start()) << device.Snapshot().error << Output();
    EXPECT_TRUE(
        stage_.Host()->WaitFor("[audio] wifi client caps=0x3 (audio) — audio leg armed", kWait));
    EXPECT_TRUE(stage_.Host()->WaitFor(" — running without audio", kWait));
    ExpectPictures(device, 5, kLandscape.width, kLandscape.height);
    EXPECT_EQ(device.Snapshot().end, SessionEnd::Running);
}

// The PC's sound reaching the device. Wine has neither a loopback capture nor an AAC encoder, so
// the host's test build plays a test tone (10 ms packets at 48 kHz) and registers the scripted AAC
// transform, which Media Foundation's lookup then finds as it would find Windows' own encoder. The
// scripted transform turns each packet into one 2-byte access unit stamped with the packet's time.
class EndToEndScriptedAudio : public EndToEnd {
protected:
    std::vector<std::string> HostArgs() const override { return {"--audio"}; }
    std::vector<std::string> HostEnvironment() const override {
        return {"QUILLSPRING_TEST_AUDIO=scripted"};
    }
    std::string HostProgram() const override { return main_job::kTestHostProgram; }
};

TEST_F(EndToEndScriptedAudio, AacFramesOfThePcsSoundArriveOnTheDeviceUntilItLeaves) {
    constexpr uint64_t kFrames = 100; // a second of sound
    DeviceOptions options = Pairing(kLandscape);
    options.feature_mask |= kClientCapsAudio;
    options.expect.audio = true; // AudioFrames are read strictly: header, codec, rate
    DeviceSession device(options);
    ASSERT_TRUE(device.Start()) << device.Snapshot().error << Output();
    EXPECT_TRUE(
        stage_.Host()->WaitFor("[audio] wifi client caps=0x3 (audio) — audio leg armed", kWait));
    ASSERT_TRUE(
        device.WaitUntil([](const DeviceState& s) { return s.audio_frames >= kFrames; }, kWait))
        << device.Snapshot().error << Output();
    ExpectPictures(device, 5, kLandscape.width, kLandscape.height);

    const DeviceState s = device.Snapshot();
    EXPECT_EQ(s.end, SessionEnd::Running) << s.error;
    EXPECT_EQ(s.audio_timestamps_out_of_order, 0u);
    EXPECT_EQ(s.audio_unit_bytes, 2 * s.audio_frames);
    ASSERT_GE(s.audio_first.size(), kFrames);
    for (size_t i = 0; i < s.audio_first.size(); ++i) {
        const device_sim::ReceivedAudioFrame& frame = s.audio_first[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(frame.codec, 2);
        EXPECT_EQ(frame.rate, 48000u);
        EXPECT_EQ(frame.unit_bytes, 2u);
        EXPECT_EQ(frame.bytes, 16u + 2u);
        if (i > 0) {
            EXPECT_GT(frame.timestamp, s.audio_first[i - 1].timestamp);
        }
    }
    const std::string host = stage_.Host()->Output();
    EXPECT_NE(host.find("[audio] test build: a test tone and a scripted AAC transform"),
              std::string::npos);
    EXPECT_NE(host.find("[audio] AAC encoder ready: 48000 Hz, 2 ch, 16000 B/s"), std::string::npos);

    // The last session's leaving stops the capture.
    device.Close();
    EXPECT_TRUE(stage_.Host()->WaitFor("[audio] test tone stopped after ", kWait));
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] wifi: session ended; 0 still active", kWait));
}

// A tablet the host has never seen pairs; the owner reads its code on the host's console and
// answers. Yes: the session is sealed with the pairing's keys and streams. No: it is refused.
TEST_F(EndToEnd, ANewDevicePairsWhenTheOwnerAllowsItOnTheConsole) {
    struct Case {
        const char* answer;
        bool allowed;
    };
    constexpr Case cases[] = {{"n", false}, {"y", true}};
    // A fresh identity: the host's paired-device list outlives the run (it is in the prefix).
    const device_side::Key32 seed = RandomKey();
    size_t asked = 0;
    for (const Case& c : cases) {
        DeviceOptions options = Pairing(kLandscape);
        options.link.pairing.identity_seed = seed;
        options.link.pairing.label.name = "New tablet";
        DeviceSession device(options);
        ++asked;
        bool answered = false;
        std::thread owner([&] { answered = stage_.AnswerAllowQuestion(c.answer, asked, kWait); });
        const bool started = device.Start();
        owner.join();
        ASSERT_TRUE(answered) << c.answer << Output();
        const DeviceState s = device.Snapshot();
        ASSERT_EQ(s.pairing.code.size(), 6u) << c.answer;
        // The question showed the code both sides derived, as "123 456".
        const std::string code = s.pairing.code.substr(0, 3) + " " + s.pairing.code.substr(3);
        EXPECT_NE(stage_.Host()->Output().find("[pair] NEW DEVICE New tablet ("),
                  std::string::npos);
        EXPECT_NE(stage_.Host()->Output().find(") - code " + code + " (must match"),
                  std::string::npos)
            << code;
        if (!c.allowed) {
            // The device finished its side of the exchange; the host refuses and hangs up.
            EXPECT_TRUE(stage_.Host()->WaitFor("denied by the owner", kWait)) << Output();
            EXPECT_TRUE(device.WaitUntil(
                [](const DeviceState& d) { return d.end != SessionEnd::Running; }, kWait));
            EXPECT_EQ(device.Snapshot().frames, 0u);
            continue;
        }
        ASSERT_TRUE(started) << s.error << Output();
        EXPECT_TRUE(s.encrypted);
        ExpectPictures(device, 5, kLandscape.width, kLandscape.height);
        EXPECT_TRUE(stage_.Host()->WaitFor("encrypted session (AES-256-GCM, paired/new)", kWait));
    }
}

// The host in tray mode, as the PC's owner runs it: the prompt window asks about a new device.
// The program runs from a folder of its own (the tray-mode log goes beside the program) and the
// log is read for its lines; qs_tray_driver clicks in the host's windows as the owner would.
class TrayEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_FATAL);
        ASSERT_FALSE(Environment("QS_E2E_WINE").empty()) << "run by scripts/test";
        ASSERT_TRUE(stage_.StartRunner()) << Output();
        folder_name_ = "qs-e2e-tray-" + std::to_string(::getpid());
        folder_ = std::filesystem::temp_directory_path() / folder_name_;
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(Environment("QS_E2E_WINDOWS_BIN") + "/quillspring_host.exe",
                                   folder_ / "quillspring_host.exe");
        wifi_port_ = main_job::FreeLoopbackPort();
        ASSERT_NE(wifi_port_, 0);
        host_ = WineProgram::Start(
            Environment("QS_E2E_WINE"), (folder_ / "quillspring_host.exe").string(),
            {"--tray", "--wifi-only", "--no-update-check", "--no-pair-required", "--wifi-port",
             std::to_string(wifi_port_)},
            {"QUILLSPRING_TEST_DRIVER_PORT=" + std::to_string(stage_.DriverPort())});
        ASSERT_TRUE(host_);
        ASSERT_TRUE(WaitForLog(main_job::kHostListening, kWait)) << Log();
    }
    void TearDown() override {
        if (HasFailure()) std::printf("--- tray host log\n%s%s", Log().c_str(), Output().c_str());
        if (host_ && !host_->WaitExit(0ms)) {
            (void)Driver({"--quit", "--wait-ms", "5000"});
            if (!host_->WaitExit(20s)) host_->Kill();
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string Log() const {
        std::ifstream in(folder_ / "quillspring-bridge.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds wait) const {
        for (const auto end = std::chrono::steady_clock::now() + wait;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
            if (Log().find(text) != std::string::npos) return true;
        }
        return false;
    }
    // qs_tray_driver on the host's windows; its exit code (nothing when it did not end).
    std::optional<int> Driver(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--host-folder", folder_name_});
        auto driver =
            WineProgram::Start(Environment("QS_E2E_WINE"),
                               Environment("QS_E2E_WINDOWS_BIN") + "/qs_tray_driver.exe", args);
        if (!driver) return std::nullopt;
        const std::optional<int> code = driver->WaitExit(kWait + 30s);
        if (!code) driver->Kill();
        driver_output_ = driver->Output();
        return code;
    }

    std::string folder_name_;
    std::filesystem::path folder_;
    uint16_t wifi_port_ = 0;
    std::unique_ptr<WineProgram> host_;
    mutable std::string driver_output_; // the last run's
};

// A tablet the host has never seen pairs; the owner compares the code in the prompt window and
// clicks. "Don't allow": refused. "Allow": the session is sealed with the pairing's keys and
// streams. Then Quit from the tray ends the host.
TEST_F(TrayEndToEnd, ANewDevicePairsWhenTheOwnerClicksAllowInThePrompt) {
    struct Case {
        const char* button;
        bool allowed;
    };
    constexpr Case cases[] = {{"deny", false}, {"allow", true}};
    const device_side::Key32 seed = RandomKey(); // the paired list outlives the run
    for (const Case& c : cases) {
        DeviceOptions options = Pairing(kLandscape);
        options.port = wifi_port_;
        options.link.pairing.identity_seed = seed;
        options.link.pairing.label.name = "Prompt tablet";
        DeviceSession device(options);
        std::optional<int> clicked;
        // The owner looks for less long than the device waits, so that a prompt that never
        // comes is told apart from one the device gave up on.
        std::thread owner([&] { clicked = Driver({"--answer", c.button, "--wait-ms", "40000"}); });
        const bool started = device.Start();
        owner.join();
        ASSERT_EQ(clicked, 0) << c.button << ": " << driver_output_;
        const DeviceState s = device.Snapshot();
        ASSERT_EQ(s.pairing.code.size(), 6u) << c.button;
        if (!c.allowed) {
            EXPECT_TRUE(WaitForLog(" denied by the owner\n", kWait)) << Log();
            EXPECT_TRUE(device.WaitUntil(
                [](const DeviceState& d) { return d.end != SessionEnd::Running; }, kWait));
            EXPECT_EQ(device.Snapshot().frames, 0u);
            continue;
        }
        ASSERT_TRUE(started) << s.error << Log();
        EXPECT_TRUE(s.encrypted);
        ExpectPictures(device, 5, kLandscape.width, kLandscape.height);
        EXPECT_TRUE(WaitForLog("encrypted session (AES-256-GCM, paired/new)", kWait)) << Log();
    }
    EXPECT_EQ(Driver({"--quit"}), 0);
    EXPECT_EQ(host_->WaitExit(kWait), 0) << Log();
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

// What the canvas reported when its time was up.
struct CanvasReport {
    unsigned moves = 0, downs = 0, ups = 0, right_downs = 0, drawn = 0;
    long left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<CanvasReport> ReadCanvasReport(WineProgram& canvas) {
    const auto line = canvas.LineWith("[canvas] moves=");
    CanvasReport r;
    if (!line || std::sscanf(line->c_str(),
                             "[canvas] moves=%u downs=%u ups=%u right_downs=%u drawn=%u "
                             "bbox=%ld,%ld,%ld,%ld",
                             &r.moves, &r.downs, &r.ups, &r.right_downs, &r.drawn, &r.left, &r.top,
                             &r.right, &r.bottom) != 9) {
        return std::nullopt;
    }
    return r;
}

// The device's pen reaches the pen driver through the host's HID route: pen_runner's pipe stands
// in for the driver's collection (QUILLSPRING_TEST_PEN_FEED) and prints what Windows would read.
TEST_F(EndToEnd, ThePenReachesThePenDriverThroughTheHidRoute) {
    const std::string pipe = "\\\\.\\pipe\\QuillSpringNibE2E" + std::to_string(::getpid());
    auto pen_runner =
        WineProgram::Start(Environment("QS_E2E_WINE"),
                           Environment("QS_E2E_WINDOWS_BIN") + "/pen_runner.exe", {"--pipe", pipe});
    ASSERT_TRUE(pen_runner && pen_runner->WaitFor("[runner] ready", kWait))
        << (pen_runner ? pen_runner->Output() : "");
    stage_.StopHost();
    ASSERT_TRUE(stage_.StartHost({}, {"QUILLSPRING_TEST_PEN_FEED=" + pipe})) << Output();
    auto device = Connect(kLandscape);
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] stylus[WiFi]: HID pen digitizer active "
                                       "(sub-pixel path, UMDF feed collection)",
                                       kWait))
        << Output();
    // A stroke as Windows reads it: the tip down in range, and the pen lifted again.
    EXPECT_TRUE(pen_runner->WaitFor("[windows] pen: range tip x=", kWait)) << pen_runner->Output();
    EXPECT_TRUE(pen_runner->WaitFor("[windows] pen: range x=", kWait)) << pen_runner->Output();
    EXPECT_NE(pen_runner->Output().find(" p=30000 "), std::string::npos) << pen_runner->Output();
    EXPECT_EQ(stage_.Host()->Count("HID pen submit FAILED"), 0u) << Output();
    device->Close();
    (void)pen_runner->WriteLine("quit");
    EXPECT_EQ(pen_runner->WaitExit(kWait), 0) << pen_runner->Output();
    EXPECT_NE(pen_runner->Output().find("no framework rule broken"), std::string::npos)
        << pen_runner->Output();
}

// With wintab on (the default), every pen state of the session is published to the Wintab ring,
// where a reader in another process finds them as the Wintab library must.
TEST_F(EndToEnd, ThePensStatesReachTheWintabRingReader) {
    auto device = Connect(kLandscape);
    ASSERT_TRUE(stage_.Host()->WaitFor("[bridge] stylus[WiFi]: wintab ring open (", kWait))
        << Output();
    auto reader = WineProgram::Start(Environment("QS_E2E_WINE"),
                                     Environment("QS_E2E_WINDOWS_BIN") + "/qs_ring_reader.exe",
                                     {"--states", "200", "--wait-ms", "30000"});
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->WaitExit(kWait), 0) << reader->Output() << Output();
    EXPECT_TRUE(reader->LineWith("writer=present")) << reader->Output();
    const std::string header = reader->LineWith("header magic=").value_or("");
    EXPECT_NE(header.find(" active=1 "), std::string::npos) << header;
    EXPECT_EQ(reader->Count("state index="), 200u) << reader->Output();
    // The simulator's pen draws and lifts: states with the tip down (in range and down) and
    // hovering ones.
    EXPECT_GT(reader->Count(" flags=3 "), 0u) << reader->Output();
    EXPECT_GT(reader->Count(" flags=1 "), 0u) << reader->Output();
    device->Close();
}

// A drawing application that reads the pen through Wintab (the canvas, with the Wintab library's
// marker event) lies under the device's pen: the host chooses the Wintab route and plays the pen
// as the mouse into it. No virtual display is known to Wine, so input maps onto the whole
// 1280x1024 screen, and the simulator's circles (radius 16000 of 65535 around the middle) draw an
// ellipse around (640,512) with radii of about 312 by 250 pixels.
class PenEndToEnd : public EndToEnd {
protected:
    std::unique_ptr<WineProgram> StartCanvas(const std::vector<std::string>& extra) {
        std::filesystem::remove(stop_file_);
        std::filesystem::remove(picture_);
        std::vector<std::string> args = {"--seconds",   "180",
                                         "--stop-file", "Z:" + stop_file_.string(),
                                         "--out",       "Z:" + picture_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto canvas =
            WineProgram::Start(Environment("QS_E2E_WINE"),
                               Environment("QS_E2E_WINDOWS_BIN") + "/pen_canvas.exe", args);
        EXPECT_TRUE(canvas && canvas->WaitFor("[canvas] ready pid=", kWait)) << Output();
        return canvas;
    }

    // Ends the canvas once it has seen the pen lifted twice: the second stroke is a whole one, as
    // the simulator draws them (a circle, then the pen lifted, 1.2 s in all).
    void StopCanvasAfterStrokes(WineProgram& canvas) {
        EXPECT_TRUE(canvas.WaitFor("[canvas] up ", kWait, 2)) << canvas.Output();
        StopCanvas();
    }

    // Ends the canvas once the device has sent two of its strokes, when none reaches the canvas.
    void StopCanvasAfterStrokesSent(DeviceSession& device) {
        constexpr uint64_t kBatchesOfTwoStrokes = 2 * 1200 / 16; // a batch every 16 ms
        EXPECT_TRUE(device.WaitUntil(
            [](const DeviceState& s) { return s.input_batches >= kBatchesOfTwoStrokes; }, kWait));
        StopCanvas();
    }

    void StopCanvas() {
        std::FILE* file = std::fopen(stop_file_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }

    std::filesystem::path picture_ = std::filesystem::current_path() / "pen_canvas.bmp";
    std::filesystem::path stop_file_ = std::filesystem::current_path() / "pen_canvas.stop";
};

TEST_F(PenEndToEnd, ThePenDrawsInAWintabApplicationAsTheMouse) {
    auto canvas = StartCanvas({});
    ASSERT_TRUE(canvas);
    const std::string ready = canvas->LineWith("[canvas] ready pid=").value_or("");
    const std::string pid = ready.substr(ready.find('=') + 1);
    auto device = Connect(kLandscape);
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] stylus[WiFi]: first Input batch — 2 samples / 2 "
                                       "pointers (client->bridge pen path OK)",
                                       kWait));
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] stylus[WiFi]: pen route -> WINTAB (ring + mouse, "
                                       "app answers Wintab) (pid " +
                                           pid + ")",
                                       kWait))
        << canvas->Output() << Output();
    StopCanvasAfterStrokes(*canvas);
    ASSERT_TRUE(canvas->WaitFor("[canvas] moves=", kWait)) << canvas->Output();
    const auto report = ReadCanvasReport(*canvas);
    ASSERT_TRUE(report) << canvas->Output();
    EXPECT_GE(report->downs, 1u);
    EXPECT_GE(report->ups, 1u);
    EXPECT_EQ(report->right_downs, 0u);
    EXPECT_GT(report->drawn, 50u);
    EXPECT_NEAR(report->left, 328, 4);
    EXPECT_NEAR(report->right, 952, 4);
    EXPECT_NEAR(report->top, 262, 4);
    EXPECT_NEAR(report->bottom, 762, 4);
    EXPECT_TRUE(std::filesystem::exists(picture_));
    // Wine has no synthetic pen: said once, whatever the route.
    EXPECT_LE(stage_.Host()->Count("CreateSyntheticPointerDevice FAILED"), 1u);
    device->Close();
}

TEST_F(PenEndToEnd, WintabModeSendsThePenAsTheMouseToAnyWindow) {
    stage_.StopHost();
    ASSERT_TRUE(stage_.StartHost({"--wintab-mode"})) << Output();
    auto canvas = StartCanvas({"--no-marker"});
    ASSERT_TRUE(canvas);
    auto device = Connect(kLandscape);
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] stylus[WiFi]: WINTAB MODE — pen -> Wintab ring + "
                                       "mouse cursor (no HID digitizer, no Ink pen)",
                                       kWait))
        << Output();
    StopCanvasAfterStrokes(*canvas);
    ASSERT_TRUE(canvas->WaitFor("[canvas] moves=", kWait)) << canvas->Output();
    const auto report = ReadCanvasReport(*canvas);
    ASSERT_TRUE(report) << canvas->Output();
    EXPECT_GE(report->downs, 1u);
    EXPECT_GT(report->drawn, 50u);
    EXPECT_EQ(stage_.Host()->Count("pen route ->"), 0u);
    device->Close();
}

TEST_F(PenEndToEnd, WithoutTheMarkerThePenTakesTheInkRouteWhichWineLacks) {
    auto canvas = StartCanvas({"--no-marker"});
    ASSERT_TRUE(canvas);
    auto device = Connect(kLandscape);
    EXPECT_TRUE(stage_.Host()->WaitFor("[bridge] stylus[WiFi]: CreateSyntheticPointerDevice "
                                       "FAILED, GetLastError=120",
                                       kWait))
        << Output();
    StopCanvasAfterStrokesSent(*device);
    ASSERT_TRUE(canvas->WaitFor("[canvas] moves=", kWait)) << canvas->Output();
    const auto report = ReadCanvasReport(*canvas);
    ASSERT_TRUE(report) << canvas->Output();
    EXPECT_EQ(report->downs, 0u);
    EXPECT_EQ(report->drawn, 0u);
    EXPECT_EQ(stage_.Host()->Count("CreateSyntheticPointerDevice FAILED"), 1u);
    EXPECT_EQ(stage_.Host()->Count("pen route -> WINTAB"), 0u);
    device->Close();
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
    // The dropped ones' threads end and leave room under the host's connection cap: every
    // session has ended but the two that hold a display.
    const auto only_holders_left = [this] {
        return stage_.Host()->Count("[bridge] wifi: device connected (") ==
               stage_.Host()->Count("[bridge] wifi: session ended; ") + 2;
    };
    for (const auto until = std::chrono::steady_clock::now() + kWait;
         !only_holders_left() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(only_holders_left()) << Output();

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
