/*
 * Drives SoftwareDevices against FakeSoftwareDevices and the ManualStop virtual clock, then checks
 * four things: the counts BringUp returns, the create info handed to the API, the log lines, and
 * which devices end up closed or still plugged. Each case scripts the fake per instance id,
 * attempt by attempt. Elapsed time is read from stop.now because the fixture's tick function
 * returns it. Only the creation callback runs on a real thread, so only its wait costs real time.
 */
#include "service/software_devices.h"

#include <gtest/gtest.h>

#include "common/container_id_family.h"
#include "service/service_log.h"
#include "service/testing/fake_software_devices.h"

namespace quillspring::keeper {
namespace {

using testing::FakeSoftwareDevices;
using testing::FakeSwAttempt;

// A stop signal on a virtual clock: every wait moves the clock on at once.
class ManualStop final : public StopSignal {
public:
    // Virtual milliseconds since the start. Only Wait moves it, so a test can assert the exact sum
    // of every wait.
    uint64_t now = 0;
    // When set, the first wait that reaches this time stops at it exactly and raises the signal.
    std::optional<uint64_t> stop_at;
    std::vector<uint32_t> waits;
    void Set() override { set_ = true; }
    bool IsSet() const override { return set_; }
    // Example: with now=3000 and stop_at=5000, Wait(5000) reaches 8000 >= 5000, so now becomes
    // 5000 and the wait returns true. Without stop_at, it just adds ms and returns false unless
    // Set was called.
    bool Wait(uint32_t ms) override {
        waits.push_back(ms);
        if (stop_at && now + ms >= *stop_at) {
            now = *stop_at;
            set_ = true;
        } else {
            now += ms;
        }
        return set_;
    }

private:
    bool set_ = false;
};

constexpr DevNodeStatus kStarted{kDnStarted, 0};
const std::wstring kScreen = L"quillSpringScreen";
const std::wstring kPen = L"QuillSpringPen";

// Holds the fake API and the clock so that each case can script them before building
// SoftwareDevices from Env.
struct SwFixture {
    FakeSoftwareDevices api;
    ManualStop stop;
    // The fake's creation callback comes from a thread of its own, so the wait for it is real
    // time: long enough for a loaded machine, except where a case waits it out on purpose.
    SoftwareDeviceEnv Env(uint32_t callback_wait_ms = 10000) {
        // The tick function reads stop.now, so every wait SoftwareDevices does on the stop signal
        // shows up in its own time. The description function returns the display's text for id 102
        // and the pen's for any other id.
        SoftwareDeviceEnv env{api,
                              stop,
                              [this] { return stop.now; },
                              [](uint32_t id) {
                                  return id == 102 ? std::wstring(L"QuillSpring Virtual Display")
                                                   : std::wstring(L"QuillSpring Pen");
                              },
                              {}};
        env.timings.callback_wait_ms = callback_wait_ms;
        return env;
    }
};

TEST(SoftwareDevices, BringsBothUpWithTheirCreateInfo) {
    SwFixture f;
    // Staging this package lets the pen be created; the log then names it as the package in use.
    f.api.staged = {L"quillspringpen.inf"};
    // The screen's node reports two non-started states before kStarted, while the pen's starts on
    // its first poll.
    f.api.scripts[kScreen] = {{.states = {{0, 0}, {0, 0}, kStarted}}};
    f.api.scripts[kPen] = {{.states = {kStarted}}};
    ScopedServiceLogCapture capture;
    SoftwareDevices devices(f.Env());
    const DevicesUp up = devices.BringUp();
    EXPECT_EQ(up.up, 2);
    EXPECT_EQ(up.tried, 2);
    ASSERT_EQ(f.api.created.size(), 2u);
    const SwCreateInfo& screen = f.api.created[0];
    EXPECT_EQ(screen.enumerator, kScreen);
    EXPECT_EQ(screen.instance_id, kScreen);
    EXPECT_EQ(screen.hardware_ids, std::vector<std::wstring>{kScreen});
    EXPECT_EQ(screen.parent, L"HTREE\\ROOT\\0");
    EXPECT_EQ(screen.capabilities, 0xBu);
    EXPECT_EQ(screen.description, L"QuillSpring Virtual Display");
    // Only the pen carries a container id; the screen is created without one.
    EXPECT_FALSE(screen.container_id.has_value());
    const SwCreateInfo& pen = f.api.created[1];
    EXPECT_EQ(pen.container_id, VirtualContainerIdFamily::Member(0));
    EXPECT_EQ(pen.description, L"QuillSpring Pen");
    EXPECT_EQ(f.stop.now, 500u); // started on the third poll
    EXPECT_TRUE(capture.Contains("  [swd] QuillSpringPen: using quillspringpen.inf\n"));
    EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen -> hr=0x00000000  "
                                 "instance=SWD\\quillSpringScreen\\quillSpringScreen\n"));
    EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen: started\n"));
    EXPECT_FALSE(capture.Contains("retry"));

    // CloseAll closes the devices in creation order, and nothing stays plugged afterwards.
    devices.CloseAll();
    EXPECT_EQ(f.api.closed, (std::vector<std::wstring>{kScreen, kPen}));
    EXPECT_TRUE(f.api.Plugged().empty());
}

TEST(SoftwareDevices, SkipsThePenWithoutAStagedPackage) {
    SwFixture f;
    // Nothing is staged, so the pen is skipped, and tried counts only the screen.
    f.api.scripts[kScreen] = {{.states = {kStarted}}};
    ScopedServiceLogCapture capture;
    SoftwareDevices devices(f.Env());
    const DevicesUp up = devices.BringUp();
    EXPECT_EQ(up.up, 1);
    EXPECT_EQ(up.tried, 1);
    EXPECT_TRUE(capture.Contains("  [swd] QuillSpringPen: none of its packages "
                                 "(quillspringnib.inf...) is staged -- skipped (optional)\n"));
}

TEST(SoftwareDevices, RetriesFourTimesThenGivesUp) {
    SwFixture f;
    // The single scripted attempt repeats for every retry, so each create fails at once, before
    // any callback or poll.
    f.api.scripts[kScreen] = {{.create_hr = static_cast<HResult>(0x8007007F)}};
    ScopedServiceLogCapture capture;
    SoftwareDevices devices(f.Env());
    EXPECT_EQ(devices.BringUp().up, 0);
    // There is one wait before each of the four retries, which makes five creates in all. The
    // clock's total is 1000+2000+5000+10000 = 18000.
    EXPECT_EQ(f.stop.waits, (std::vector<uint32_t>{1000, 2000, 5000, 10000}));
    EXPECT_EQ(f.stop.now, 18000u);
    const std::string log = capture.Text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11);
    EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen: SwDeviceCreate failed hr=0x8007007F\n"
                                 "  [swd] quillSpringScreen: retry 1\n"));
    EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen: retry 4\n"));
    EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen: GAVE UP -- is the driver package "
                                 "staged (pnputil /enum-drivers)?\n"));
}

TEST(SoftwareDevices, AStopDuringARetryWaitEndsTheBringUp) {
    SwFixture f;
    f.api.staged = {L"quillspringnib.inf"};
    f.api.scripts[kScreen] = {{.create_hr = static_cast<HResult>(0x8007007F)}};
    // The waits run 1000 (now 1000) and then 2000 (now 3000). The 5000 wait would reach 8000, so
    // it stops at 5000 and raises the signal.
    f.stop.stop_at = 5000; // inside the 5000 ms wait before attempt 3
    ScopedServiceLogCapture capture;
    SoftwareDevices devices(f.Env());
    const DevicesUp up = devices.BringUp();
    EXPECT_EQ(up.up, 0);
    // The pen's package is staged, so tried staying at 1 shows that the stop also kept the pen
    // from being tried.
    EXPECT_EQ(up.tried, 1);
    // The initial create plus the two retries that followed the completed waits.
    EXPECT_EQ(f.api.created.size(), 3u);
    EXPECT_FALSE(capture.Contains("GAVE UP"));
    EXPECT_FALSE(capture.Contains("retry 3"));
}

TEST(SoftwareDevices, ReportsEachWayACreationFails) {
    struct Case {
        const char* name;
        FakeSwAttempt attempt;
        std::string line;
    };
    // Each entry is one failing first attempt plus the log line it must produce. An empty states
    // list means LocatePresent finds no node on any poll, which shows up as status 0 and problem
    // 0.
    const Case cases[] = {
        {"no callback",
         {.callback = false},
         "  [swd] quillSpringScreen: timed out waiting for creation callback\n"},
        {"callback failed",
         {.callback_hr = static_cast<HResult>(0x80070005)},
         "  [swd] quillSpringScreen -> hr=0x80070005  instance=SWD\\"},
        {"no driver",
         {.states = {{0x0180200A, 28}}},
         "  [swd] quillSpringScreen: devnode did NOT start (status=0x0180200A problem=28)\n"
         "  [swd] quillSpringScreen: no driver matched -- is the package staged? (pnputil "
         "/enum-drivers)\n"},
        {"driver rejected",
         {.states = {{0x0180200A, 31}}},
         "  [swd] quillSpringScreen: driver rejected the device -- on a dev rig this is usually "
         "a leftover devgen node holding the same fixed symlink\n"},
        {"never found",
         {.states = {}},
         "  [swd] quillSpringScreen: devnode did NOT start (status=0x00000000 problem=0)\n"},
    };
    for (const Case& c : cases) {
        SwFixture f;
        // Attempt one fails in the way the case describes; attempt two starts on its first poll,
        // so BringUp still ends with the screen up.
        f.api.scripts[kScreen] = {c.attempt, {.states = {kStarted}}};
        ScopedServiceLogCapture capture;
        // Where no callback comes, the real-time wait is cut to 1000 ms so that the case waits out
        // the timeout quickly.
        SoftwareDevices devices(f.Env(c.attempt.callback ? 10000 : 1000));
        EXPECT_EQ(devices.BringUp().up, 1) << c.name;
        EXPECT_TRUE(capture.Contains(c.line)) << c.name << "\n" << capture.Text();
        EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen: retry 1\n")) << c.name;
        // The failed attempt's device was closed before the retry; no callback came after it.
        EXPECT_EQ(f.api.closed, std::vector<std::wstring>{kScreen}) << c.name;
        // Only the retry's device is still live; the failed attempt's handle was closed above.
        EXPECT_EQ(f.api.Plugged(), std::vector<std::wstring>{kScreen}) << c.name;
    }
}

} // namespace
} // namespace quillspring::keeper
