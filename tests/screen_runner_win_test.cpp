// The runner as the main job and the end-to-end tests start it: QuillSpringScreen.dll loaded on the
// simulated framework, devices connecting over loopback, what Windows sees on its standard output.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/container_id_family.h"
#include "common/stream_messages.h"
#include "drivers/display/test_device_client.h"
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
        ASSERT_TRUE(runner_.WaitFor("[runner] ready: devices connect to 127.0.0.1:" + std::to_string(port_)));
    }

    std::unique_ptr<TestDeviceClient> Connect(const ClientModeRequest& mode) {
        auto device = std::make_unique<TestDeviceClient>(port_);
        EXPECT_TRUE(device->Connected());
        EXPECT_TRUE(device->Send(BuildClientModeMessage(mode)));
        return device;
    }

    // The stream announcement: no picture yet, the committed size, and the slot's display id.
    static void ExpectAnnouncement(TestDeviceClient& device, uint32_t slot, uint32_t width, uint32_t height) {
        const auto hello = device.NextOfType(StreamMessageType::Hello, kWait);
        ASSERT_TRUE(hello);
        const auto h = ParseHello(hello->payload);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->encoderKind, static_cast<uint8_t>(EncoderKind::None));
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
    EXPECT_TRUE(runner_.WaitFor("[quillspring] display slot 0 plugged in for 2400x1080@120 (client mode"));
    EXPECT_TRUE(runner_.WaitFor("connector 0, container {72D0952D-1DFD-4C10-BFE9-202CA68B5400}, EDID VQK0001"));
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
    EXPECT_TRUE(runner_.WaitFor("connector 5, container {72D0952D-1DFD-4C10-BFE9-202CA68B5405}", 2));

    for (auto& device : devices) device->Disconnect();
    EXPECT_TRUE(runner_.WaitFor("unplugged", 8));
    EXPECT_EQ(runner_.Stop(), 0u) << runner_.Output();
}

}  // namespace
}  // namespace quillspring
