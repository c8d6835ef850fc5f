// The runner as the main job and the end-to-end tests start it: QuillSpringScreen.dll loaded on the
// simulated framework, devices connecting over loopback, what Windows sees on its standard output.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/container_id_family.h"
#include "common/stream_messages.h"
#include "drivers/display/testing/test_device_client.h"
#include "tests/testing/screen_runner_process_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

class ScreenRunner : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(runner_.Started());
        ASSERT_TRUE(runner_.WaitFor("[runner] ready: devices connect to 127.0.0.1:" +
                                    std::to_string(port_)));
    }

    std::unique_ptr<TestDeviceClient> Connect(const ClientModeRequest& mode) {
        auto device = std::make_unique<TestDeviceClient>(port_);
        EXPECT_TRUE(device->Connected());
        EXPECT_TRUE(device->Send(BuildClientModeMessage(mode)));
        return device;
    }

    // The stream announcement: NVENC (the stand-in library beside the runner), the committed
    // size, and the slot's display id.
    static void ExpectAnnouncement(TestDeviceClient& device, uint32_t slot, uint32_t width,
                                   uint32_t height) {
        const auto hello = device.NextOfType(StreamMessageType::Hello, kWait);
        ASSERT_TRUE(hello);
        const auto h = ParseHello(hello->payload);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->encoderKind, static_cast<uint8_t>(EncoderKind::Nvenc));
        EXPECT_EQ(h->width, width);
        EXPECT_EQ(h->height, height);
        const auto id = device.NextOfType(StreamMessageType::DisplayId, kWait);
        ASSERT_TRUE(id);
        const auto guid = ParseDisplayId(id->payload);
        ASSERT_TRUE(guid);
        EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(*guid), slot);
    }

    uint16_t port_ = FreeLoopbackPort();
    Runner runner_{port_};
};

TEST_F(ScreenRunner, ServesADeviceAsAMonitorAndUnplugsItWhenItLeaves) {
    auto device = Connect({2400, 1080, 120});
    ExpectAnnouncement(*device, 0, 1920, 886);
    EXPECT_TRUE(
        runner_.WaitFor("[quillspring] display slot 0 plugged in for 2400x1080@120 (client mode"));
    EXPECT_TRUE(runner_.WaitFor(
        "connector 0, container {72D0952D-1DFD-4C10-BFE9-202CA68B5400}, EDID VQK0001"));
    EXPECT_TRUE(runner_.WaitFor("\"QuillSpring\" preferred 2400x1080@120"));
    EXPECT_TRUE(runner_.WaitFor("mode committed: 1920x886@120"));

    device->Disconnect();
    EXPECT_TRUE(runner_.WaitFor("[quillspring] client disconnected -> display slot 0 unplugged"));
    EXPECT_TRUE(runner_.WaitFor("departed (-> 0x00000000)"));

    // The listener outlives the connections it served.
    auto again = Connect({1920, 1080, 60});
    ExpectAnnouncement(*again, 0, 1920, 1080);
    again->Disconnect();
    EXPECT_TRUE(runner_.WaitFor("unplugged", 2));
    EXPECT_EQ(runner_.Stop(), 0u) << runner_.Output();
    EXPECT_TRUE(runner_.WaitFor("[runner] stopped"));
}

TEST_F(ScreenRunner, EightDevicesAreEightMonitorsThatFollowTheirOrientation) {
    std::vector<std::unique_ptr<TestDeviceClient>> devices;
    for (uint32_t i = 0; i < 8; ++i) {
        devices.push_back(Connect({1920, 1080, 60}));
        ExpectAnnouncement(*devices.back(), i, 1920, 1080);
    }
    TestDeviceClient ninth(port_);
    EXPECT_TRUE(ninth.WaitForEnd(kWait));

    ASSERT_TRUE(devices[5]->Send(BuildClientModeMessage({1080, 2400, 60})));
    ExpectAnnouncement(*devices[5], 5, 886, 1920);
    EXPECT_TRUE(runner_.WaitFor("re-cycle slot 5 to portrait 1080x2400"));
    EXPECT_TRUE(
        runner_.WaitFor("connector 5, container {72D0952D-1DFD-4C10-BFE9-202CA68B5405}", 2));

    for (auto& device : devices) device->Disconnect();
    EXPECT_TRUE(runner_.WaitFor("unplugged", 8));
    EXPECT_EQ(runner_.Stop(), 0u) << runner_.Output();
}

// One device that asks for 1280x720 and draws the pointer itself: it receives the moving test
// picture as real H.264 from the stand-in NVENC library, at the size Windows committed, and the
// pointer's shape and positions. The recording goes to the native stream check, which decodes it
// and compares the picture.
TEST_F(ScreenRunner, StreamsTheTestPictureAndThePointerToADevice) {
    auto device = std::make_unique<TestDeviceClient>(port_);
    ASSERT_TRUE(device->Connected());
    ASSERT_TRUE(
        device->Send(BuildClientCapsMessage(kClientCapsFrameChunk | kClientCapsHardwareCursor)));
    ASSERT_TRUE(device->Send(BuildClientModeMessage({1280, 720, 60})));

    std::vector<uint8_t> recording;
    size_t pictures = 0, shapes = 0, positions = 0;
    bool hello = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((pictures < 20 || shapes == 0 || positions < 3) &&
           std::chrono::steady_clock::now() < deadline) {
        const auto message = device->Next(kWait);
        ASSERT_TRUE(message) << runner_.Output();
        AppendFrame(recording, message->type, message->payload);
        switch (static_cast<StreamMessageType>(message->type)) {
        case StreamMessageType::Hello: {
            const auto h = ParseHello(message->payload);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->encoderKind, static_cast<uint8_t>(EncoderKind::Nvenc));
            EXPECT_FALSE(h->isHevc);
            // The stream has the size Windows committed for the monitor.
            EXPECT_TRUE(runner_.WaitFor("mode committed: " + std::to_string(h->width) + "x" +
                                        std::to_string(h->height) + "@"));
            hello = true;
            break;
        }
        case StreamMessageType::VideoFrame:
            EXPECT_TRUE(hello) << "a picture before its announcement";
            ++pictures;
            break;
        case StreamMessageType::CursorShape:
            ++shapes;
            break;
        case StreamMessageType::CursorPosition:
            ++positions;
            break;
        default:
            break;
        }
    }
    EXPECT_GE(pictures, 20u);
    EXPECT_GE(shapes, 1u);
    EXPECT_GE(positions, 3u);
    std::ofstream out("screen_runner_stream.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(recording.data()),
              static_cast<std::streamsize>(recording.size()));
    ASSERT_TRUE(out.good());

    // Unplugging ends the capture and pointer threads; the runner then stops with no rule broken.
    device->Disconnect();
    EXPECT_TRUE(runner_.WaitFor("[quillspring] client disconnected -> display slot 0 unplugged"));
    EXPECT_EQ(runner_.Stop(), 0u) << runner_.Output();
}

// Sessions come and go without a trace: every Direct3D device, surface, thread, handle and heap
// block of a session is gone once its monitor has departed (a reference the driver never let go
// of also fails the runner's exit code). What the first sessions leave warm (Direct3D, the
// encoder library, the heaps, the graphics library's shader caches) stays; from the tenth session
// on, ten more may add next to nothing:
//   - heap in use: what the runner's own code and Windows' libraries hold. A session leaked 146 KB
//     here while the stand-in encoder's C++ runtime was set up at every load, and 400 bytes per
//     reader-writer lock; now a session leaves about 300 bytes that the simulated framework
//     remembers of it. 64 KB over ten sessions.
//   - handles: a lock that kept two semaphores left two a session; now none.
//   - working set: a leaked Direct3D device cost 26 to 94 MB a session; now ten sessions add
//     about 1 MB (the graphics library's caches). 12 MB over ten sessions, room for a loaded
//     machine. That holds when the host's C library gives freed frame buffers back (ctest runs
//     this program so, see tests/CMakeLists.txt); otherwise it keeps up to about 100 MB of them
//     for reuse, and only a leak of more than 12 MB a session is told from that.
// Figures are taken once a session's threads have ended, and the last ones once they are back
// within their margins or 30 seconds have passed: under load a session's teardown (a capture cut
// off in a slow first encode, a device and its 8 MB frame buffers) may still be under way when
// its monitor has departed. What a session leaks stays.
TEST_F(ScreenRunner, TwentySessionsLeaveNoDeviceThreadOrMemoryBehind) {
    constexpr int kSessions = 20;
    constexpr int kPlateauFrom = 10;
    constexpr uint64_t kHeapMarginKb = 64;
    constexpr long kHandleMargin = 4;
    const uint64_t workingSetMarginKb =
        (GetEnvironmentVariableW(L"GLIBC_TUNABLES", nullptr, 0) != 0 ? 12 : 120) * 1024;
    constexpr unsigned long kThreadMargin = 1;
    const auto settled = [this](unsigned long threads) {
        std::optional<Runner::Stats> stats = runner_.QueryStats();
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             stats && stats->threads > threads && std::chrono::steady_clock::now() < until;) {
            Sleep(100);
            stats = runner_.QueryStats();
        }
        return stats;
    };
    const auto print = [](const char* when, const Runner::Stats& stats) {
        std::printf(
            "[ leaks    ] %s: working set %llu KB, heap in use %llu KB, handles %ld, threads %lu\n",
            when, static_cast<unsigned long long>(stats.workingSetKb),
            static_cast<unsigned long long>(stats.heapInUseKb), stats.handles, stats.threads);
    };
    std::optional<Runner::Stats> idle = runner_.QueryStats();
    ASSERT_TRUE(idle);
    std::optional<Runner::Stats> first, plateau;
    for (int i = 1; i <= kSessions; ++i) {
        auto device = Connect({1920, 1080, 60});
        ExpectAnnouncement(*device, 0, 1920, 1080);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(device->NextOfType(StreamMessageType::VideoFrame, kWait))
                << runner_.Output();
        }
        device->Disconnect();
        ASSERT_TRUE(runner_.WaitFor("departed (-> 0x00000000)", static_cast<size_t>(i)));
        if (i == 1) {
            // The framework's refresh thread stays from the first frame on.
            first = settled(idle->threads + 1);
            ASSERT_TRUE(first);
        } else if (i == kPlateauFrom) {
            plateau = settled(first->threads);
            ASSERT_TRUE(plateau);
        }
    }
    const auto within = [&](const Runner::Stats& stats) {
        return stats.threads <= first->threads + kThreadMargin &&
               stats.heapInUseKb <= plateau->heapInUseKb + kHeapMarginKb &&
               stats.handles <= plateau->handles + kHandleMargin &&
               stats.workingSetKb <= plateau->workingSetKb + workingSetMarginKb;
    };
    std::optional<Runner::Stats> last = settled(first->threads);
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         last && !within(*last) && std::chrono::steady_clock::now() < until;) {
        Sleep(100);
        last = runner_.QueryStats();
    }
    ASSERT_TRUE(last);
    print("idle", *idle);
    print("after session 1", *first);
    print("after session 10", *plateau);
    print("after session 20", *last);
    EXPECT_LE(last->threads, first->threads + kThreadMargin);
    EXPECT_LE(last->heapInUseKb, plateau->heapInUseKb + kHeapMarginKb);
    ASSERT_GE(plateau->handles, 0) << "the runner cannot read the handle table";
    EXPECT_LE(last->handles, plateau->handles + kHandleMargin);
    EXPECT_LE(last->workingSetKb, plateau->workingSetKb + workingSetMarginKb);
    EXPECT_EQ(runner_.Stop(), 0u) << runner_.Output();
}

} // namespace
} // namespace quillspring
