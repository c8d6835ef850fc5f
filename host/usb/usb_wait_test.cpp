// The session's steps around the relay, on a fake phone with a virtual clock: the wait for the
// app's mode, the driver-down hold and the drain after a Bye.
#include "host/usb/usb_wait.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/stream/host_messages.h"
#include "host/stream/peer_version.h"
#include "host/usb/testing/usb_fixtures.h"

namespace quillspring {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::ClientMode;
using testing::Message;
using testing::OpenAccessory;
using Type = StreamMessageType;

// The fixture's virtual clock reads this when a step begins; tests that expect Now() to equal
// kStart rely on it.
constexpr uint64_t kStart = 10'000;

// Built once and shared, so the bytes handed to the waits and the bytes the tests compare writes
// against are the same.
const Bytes& Intro() {
    static const Bytes intro = MakeDriverDownIntro(10'000'000, MakeHostPeerVersion({}));
    return intro;
}

// An accessory whose OUT writes are timed.
struct WaitRig : OpenAccessory {
    // Every OUT write is recorded with the virtual time it happened, so tests can check when
    // prompts and announcements went out.
    WaitRig() {
        phone.OnWrite([this](const std::vector<uint8_t>& bytes) {
            writes.push_back({clock.Now(), bytes});
        });
    }
    bool Wait(std::vector<uint8_t>& held) {
        // at_boundary starts true, so the prompt is the intro unless a test clears it.
        return WaitForClientMode(Io(), Intro(), at_boundary, held);
    }

    struct Write {
        uint64_t at;
        Bytes bytes;
    };
    std::vector<Write> writes;
    std::atomic<bool> at_boundary{true};
};

TEST(UsbModeWaitDecision, Timings) {
    using Step = UsbModeWaitStep;
    struct Case {
        bool mode;
        bool prompted;
        uint64_t since_first;
        uint64_t since_prompt;
        Step step;
    };
    // The cases sit on each side of the 300 and 1500 ms thresholds. The first two show a seen mode
    // dialing whatever the flag and ages say.
    const Case cases[] = {
        {true, false, 0, 0, Step::Dial},
        {true, true, 0, 0, Step::Dial},
        {false, false, 299, 0, Step::KeepWaiting},
        {false, false, 300, 0, Step::Prompt},
        {false, true, 5000, 1499, Step::KeepWaiting},
        {false, true, 5000, 1500, Step::Dial},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UsbModeWaitDecision(c.mode, c.prompted, c.since_first, c.since_prompt), c.step)
            << c.mode << c.prompted << " " << c.since_first << " " << c.since_prompt;
    }
}

// The whole burst arrives in one read at kStart, so the clock never moves and no prompt is due.
// The OUT pipe is reset once, at the first byte. The time-out history 250 then 0 shows it was set
// and restored.
TEST(WaitForClientMode, ModeInTheFirstBytesDialsAtOnceWithoutWritingAnything) {
    WaitRig rig;
    ScopedLogCapture log;
    rig.phone.Send(Cat({Message(Type::ClientName, "Pixel"), ClientMode(2560, 1600, 120)}));
    std::vector<uint8_t> held;
    EXPECT_TRUE(rig.Wait(held));
    EXPECT_EQ(rig.clock.Now(), kStart);
    EXPECT_TRUE(rig.writes.empty());
    EXPECT_EQ(rig.phone.Resets(testing::kPipes.out), 1);
    EXPECT_EQ(held, Cat({Message(Type::ClientName, "Pixel"), ClientMode(2560, 1600, 120)}));
    EXPECT_EQ(rig.phone.InTimeoutHistory(), (std::vector<uint32_t>{250, 0}));
    EXPECT_TRUE(log.Contains("[bridge] client +0 ms: 27 B, first type 0x14 t=10000\n"));
}

// The ClientMode comes at +290, before the 300 ms prompt threshold, and the wait ends exactly when
// it arrives.
TEST(WaitForClientMode, ModeWithinThreeHundredMillisecondsNeedsNoPrompt) {
    WaitRig rig;
    rig.phone.Send(Message(Type::ClientName, "Pixel"), kStart);
    rig.phone.Send(ClientMode(1920, 1080, 60), kStart + 290);
    std::vector<uint8_t> held;
    EXPECT_TRUE(rig.Wait(held));
    EXPECT_EQ(rig.clock.Now(), kStart + 290);
    EXPECT_TRUE(rig.writes.empty());
}

// An app that speaks without a mode gets its prompt once 300 ms have passed and is dialed 1500 ms
// later; the prompt depends on how the last stream to the phone ended.
TEST(WaitForClientMode, PromptsAnAppWithoutAModeAndDialsAnyway) {
    // The first byte comes at +600. Timing checks run after reads, so the prompt lands between
    // +900 and one 250 ms read later. The dial follows 1500 ms after the prompt, within the same
    // slack.
    for (const bool ended_at_boundary : {true, false}) {
        SCOPED_TRACE(ended_at_boundary ? "intro" : "desync flush");
        WaitRig rig;
        rig.at_boundary = ended_at_boundary;
        ScopedLogCapture log;
        rig.phone.Send(Message(Type::ClientName, "Pixel"), kStart + 600);
        std::vector<uint8_t> held;
        EXPECT_TRUE(rig.Wait(held));

        ASSERT_EQ(rig.writes.size(), 1u);
        const uint64_t prompted = rig.writes[0].at;
        EXPECT_GE(prompted, kStart + 600 + 300);
        EXPECT_LT(prompted, kStart + 600 + 300 + 250);
        EXPECT_GE(rig.clock.Now(), prompted + 1500);
        EXPECT_LT(rig.clock.Now(), prompted + 1500 + 250);
        // True in both runs: a successful prompt write always leaves the stream counted as ending
        // at a boundary.
        EXPECT_TRUE(rig.at_boundary);
        if (ended_at_boundary) {
            EXPECT_EQ(rig.writes[0].bytes, Intro());
            EXPECT_TRUE(
                log.Contains("client spoke without a mode for 300 ms (old session?) — "
                             "sizeless Hello sent (write took 0 ms), waiting for its mode"));
        } else {
            EXPECT_EQ(rig.writes[0].bytes, Bytes(262144, 0xFF));
            EXPECT_TRUE(log.Contains("client spoke without a mode for 300 ms on a stream cut "
                                     "mid-packet — 262144 B desync flush sent (write took 0 ms), "
                                     "waiting for it to reconnect"));
        }
        EXPECT_TRUE(log.Contains("[bridge] no client mode within 1500 ms — dialing the driver "
                                 "anyway\n"));
        EXPECT_TRUE(
            log.Contains("[bridge] accessory open, waiting for the client to speak before dialing "
                         "the driver\n"));
    }
}

// Trace: the prompt goes out near +300. The ClientMode at +1200 comes before prompt + 1500, so it
// dials at once, with exactly one write.
TEST(WaitForClientMode, ModeAfterThePromptDialsAtOnce) {
    WaitRig rig;
    rig.phone.Send(Message(Type::ClientName, "Pixel"), kStart);
    rig.phone.Send(ClientMode(1280, 800, 60), kStart + 1200);
    std::vector<uint8_t> held;
    EXPECT_TRUE(rig.Wait(held));
    EXPECT_EQ(rig.writes.size(), 1u);
    EXPECT_EQ(rig.clock.Now(), kStart + 1200);
}

// Trace: "old" at +0, then the prompt near +300 (the only write). The Bye at +700 drops the 8 held
// bytes. "new" at +1000 starts a round with a second OUT reset, and the mode at +1100 comes only
// 100 ms into that round, so there is no second prompt.
TEST(WaitForClientMode, ByeFromTheAppStartsTheWaitOver) {
    WaitRig rig;
    ScopedLogCapture log;
    rig.phone.Send(Message(Type::ClientName, "old"), kStart);
    rig.phone.Send(MakeFrame(Type::Bye, Bytes{3}), kStart + 700); // after the first prompt
    rig.phone.Send(Message(Type::ClientName, "new"), kStart + 1000);
    rig.phone.Send(ClientMode(800, 600, 60), kStart + 1100);
    std::vector<uint8_t> held;
    EXPECT_TRUE(rig.Wait(held));
    EXPECT_EQ(held, Cat({Message(Type::ClientName, "new"), ClientMode(800, 600, 60)}));
    EXPECT_EQ(rig.writes.size(), 1u);
    EXPECT_TRUE(log.Contains("[bridge] client Bye while waiting for its mode — dropping 8 held B, "
                             "waiting for it to connect t=10700\n"));
    EXPECT_EQ(rig.phone.Resets(testing::kPipes.out), 2);
}

TEST(WaitForClientMode, EndsWithoutDialingWhenThePhoneFailsOrSaysTooMuch) {
    struct Case {
        const char* name;
        void (*script)(WaitRig&);
        std::string line;
    };
    const Case cases[] = {
        {"read fails", [](WaitRig& r) { r.phone.KillInPipe(kUsbErrorGenFailure); },
         "[bridge] waiting for client: device read failed (err=31) — device gone\n"},
        {"unplugged",
         [](WaitRig& r) {
             r.phone.Send(Message(Type::ClientName, "x"));
             r.phone.OnWrite([&r](const std::vector<uint8_t>&) {});
             r.phone.Unplug();
         },
         "[bridge] waiting for client: device read failed (err=22) — device gone\n"},
        {"prompt cannot be written",
         [](WaitRig& r) {
             r.phone.Send(Message(Type::ClientName, "x"));
             r.phone.FailOut(kUsbErrorTimeout);
         },
         "[bridge] waiting for client mode: device write failed — device gone\n"},
        {"more than 64 KiB held",
         [](WaitRig& r) {
             // Four reads of 16384 make 65536, which is exactly kUsbHeldBytesLimit. The fifth, of
             // one byte, pushes the held bytes past the limit.
             for (int i = 0; i < 4; ++i) r.phone.Send(Bytes(16384, 0x30));
             r.phone.Send(Bytes(1, 0x30));
         },
         "[bridge] waiting for client mode: pending buffer full — dropping session\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitRig rig;
        c.script(rig);
        ScopedLogCapture log;
        std::vector<uint8_t> held;
        EXPECT_FALSE(rig.Wait(held));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
}

// The 5-byte Resync from the drain starts the timing at kStart through Begin, so the prompt falls
// between +300 and +550.
TEST(WaitForClientMode, BytesKeptByTheDrainCountFromTheStart) {
    WaitRig rig;
    ScopedLogCapture log;
    std::vector<uint8_t> held = Message(Type::Resync);
    EXPECT_TRUE(rig.Wait(held));
    EXPECT_TRUE(log.Contains("[bridge] client +0 ms: 5 B carried from the drain, first type 0x07 "
                             "t=10000\n"));
    ASSERT_EQ(rig.writes.size(), 1u);
    EXPECT_GE(rig.writes[0].at, kStart + 300);
    EXPECT_LT(rig.writes[0].at, kStart + 550);
}

TEST(WaitForClientMode, QuitEndsTheWait) {
    WaitRig rig;
    // Quit is raised by the prompt's write. The wait returns false, and the last IN time-out set
    // is 0, so the restore also runs when quitting.
    rig.phone.OnWrite([&rig](const std::vector<uint8_t>&) { rig.quit = true; });
    rig.phone.Send(Message(Type::ClientName, "x"));
    std::vector<uint8_t> held;
    EXPECT_FALSE(rig.Wait(held)); // quit came with the prompt
    EXPECT_EQ(rig.phone.InTimeoutHistory().back(), 0u);
}

// ---- The hold while the driver is down

struct HoldRig : WaitRig {
    // The driver answers from this time on.
    uint64_t driver_up_at = UINT64_MAX;
    std::vector<uint64_t> dials;
    std::unique_ptr<testing::MemoryChannel> driver_far_end;

    // The dialer records each attempt's time and fails before driver_up_at. A successful dial
    // leaves the far end in driver_far_end for inspection.
    DriverConnection Hold(std::vector<uint8_t>& held) {
        const DriverDialer dial = [this]() -> DriverConnection {
            dials.push_back(clock.Now());
            if (clock.Now() < driver_up_at) return nullptr;
            return testing::MemoryDriverConnection(driver_far_end);
        };
        return HoldWhileDriverDown(Io(), Intro(), dial, held);
    }
};

// The exact single write the hold makes for each announcement: the intro followed by DriverStatus
// 4.
Bytes DriverDown() {
    return Cat({Intro(), MakeDriverStatusMessage(4)});
}

// The driver answers at +6500. Announcements go out near +0, +2000, +4000 and +6000, then
// DriverStatus 0 follows, so there are at least four writes. Dials run about every second until
// one at or after +6500 succeeds.
TEST(HoldWhileDriverDown, TellsThePhoneAndDialsUntilTheDriverAnswers) {
    HoldRig rig;
    rig.driver_up_at = kStart + 6500;
    rig.phone.Send(Message(Type::Input, "pen 1"), kStart + 100);
    rig.phone.Send(Message(Type::Input, "pen 2"), kStart + 3000);
    std::vector<uint8_t> held = Message(Type::ClientName, "Pixel");

    const DriverConnection driver = rig.Hold(held);
    ASSERT_NE(driver, nullptr);

    // Intro and DriverStatus 4 at once and about every 2 s, then DriverStatus 0.
    ASSERT_GE(rig.writes.size(), 4u);
    EXPECT_EQ(rig.writes.front().at, kStart);
    for (size_t i = 0; i + 1 < rig.writes.size(); ++i) {
        EXPECT_EQ(rig.writes[i].bytes, DriverDown()) << i;
        if (i > 0) {
            EXPECT_GE(rig.writes[i].at - rig.writes[i - 1].at, 2000u);
            EXPECT_LT(rig.writes[i].at - rig.writes[i - 1].at, 2250u);
        }
    }
    EXPECT_EQ(rig.writes.back().bytes, MakeDriverStatusMessage(0));
    // A dial at once, then about every second; the driver is found within a second.
    EXPECT_EQ(rig.dials.front(), kStart);
    for (size_t i = 1; i < rig.dials.size(); ++i) {
        EXPECT_GE(rig.dials[i] - rig.dials[i - 1], 1000u);
        EXPECT_LT(rig.dials[i] - rig.dials[i - 1], 1250u);
    }
    EXPECT_LT(rig.dials.back() - rig.driver_up_at, 1250u);
    // What the phone sent meanwhile waits for the driver.
    EXPECT_EQ(held, Cat({Message(Type::ClientName, "Pixel"), Message(Type::Input, "pen 1"),
                         Message(Type::Input, "pen 2")}));
    EXPECT_EQ(rig.phone.InTimeoutHistory(), (std::vector<uint32_t>{250, 0}));
}

TEST(HoldWhileDriverDown, DropsTheSessionWhenThePhoneFailsOrSaysTooMuch) {
    struct Case {
        const char* name;
        void (*script)(HoldRig&);
        std::string line;
    };
    const Case cases[] = {
        {"65537 bytes held",
         [](HoldRig& r) {
             for (int i = 0; i < 4; ++i) r.phone.Send(Bytes(16384, 0x41));
             r.phone.Send(Bytes(1, 0x41));
         },
         "[bridge] driver-down hold: pending buffer full (65537 B) — dropping session\n"},
        {"read fails", [](HoldRig& r) { r.phone.KillInPipe(kUsbErrorGenFailure); },
         "[bridge] driver-down hold: device read failed (err=31) — device gone\n"},
        {"probe cannot be written",
         [](HoldRig& r) {
             // Each OUT write arms FailOut(31), so the OUT pipe fails from the first write on.
             r.phone.OnWrite([&r](const std::vector<uint8_t>&) { r.phone.FailOut(31); });
         },
         "[bridge] driver-down hold: device write failed — device gone\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        c.script(rig);
        ScopedLogCapture log;
        std::vector<uint8_t> held;
        EXPECT_EQ(rig.Hold(held), nullptr);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
}

// The dial at +0 fails and the one near +1000 succeeds. Only the first write got through, so
// DriverStatus 0 then fails to write and the hold returns null. Reading the far end to its end
// proves the new connection was closed.
TEST(HoldWhileDriverDown, ThePhoneLostAtTheDriversReturnClosesTheConnection) {
    HoldRig rig;
    rig.driver_up_at = kStart + 1000;
    rig.phone.OnWrite([&rig](const std::vector<uint8_t>&) {
        if (rig.clock.Now() >= kStart + 1000) return;
        rig.phone.FailOut(kUsbErrorBadCommand); // only the first write gets through
    });
    std::vector<uint8_t> held;
    EXPECT_EQ(rig.Hold(held), nullptr);
    ASSERT_NE(rig.driver_far_end, nullptr);
    EXPECT_EQ(rig.driver_far_end->ReadToEnd(), Bytes{}); // closed, not left open
    EXPECT_EQ(rig.dials.size(), 2u);
}

TEST(HoldWhileDriverDown, QuitEndsTheHold) {
    HoldRig rig;
    // Quit is raised by the first announcement's write, and no dial follows, so the announcement
    // goes out before the first dial.
    rig.phone.OnWrite([&rig](const std::vector<uint8_t>&) { rig.quit = true; });
    std::vector<uint8_t> held;
    EXPECT_EQ(rig.Hold(held), nullptr);
    EXPECT_TRUE(rig.dials.empty());
}

// ---- The drain after a Bye

TEST(OpensConnectBurst, OnlyWholeMessagesLedByAnEmptyResync) {
    // The cases place the payload cap between 0x10000 (accepted) and 0x10001 (rejected), and cover
    // a cut last message, half a header and an empty read.
    const Bytes resync = Message(Type::Resync);
    const Bytes big = MakeFrame(Type::Input, Bytes(0x10001, 0));
    const Bytes max = MakeFrame(Type::Input, Bytes(0x10000, 0));
    const Bytes mode = ClientMode(1920, 1080, 60);
    struct Case {
        const char* name;
        Bytes read;
        bool kept;
    };
    const Case cases[] = {
        {"resync and mode", Cat({resync, mode}), true},
        {"resync alone", resync, true},
        {"largest payload after it", Cat({resync, max}), true},
        {"resync with a payload", MakeFrame(Type::Resync, Bytes{1}), false},
        {"mode alone", mode, false},
        {"payload over the cap", Cat({resync, big}), false},
        {"last message cut", Cat({resync, Bytes(mode.begin(), mode.end() - 1)}), false},
        {"half a header", Bytes(resync.begin(), resync.begin() + 3), false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(OpensConnectBurst(c.read), c.kept) << c.name;
}

// A 15 B Input at +100 and a 17 B ClientMode at +900 are both discarded. Quiet from +900 ends the
// drain between +1900 and +2150.
TEST(DrainAfterBye, DiscardsLeftoversUntilASecondOfQuiet) {
    OpenAccessory rig;
    ScopedLogCapture log;
    rig.phone.Send(MakeFrame(Type::Input, Bytes(10, 1)), kStart + 100);
    rig.phone.Send(ClientMode(1, 1, 1), kStart + 900);
    std::vector<uint8_t> kept;
    DrainAfterBye(rig.Io(), kept);
    EXPECT_TRUE(kept.empty());
    EXPECT_GE(rig.clock.Now(), kStart + 1900);
    EXPECT_LT(rig.clock.Now(), kStart + 2150);
    EXPECT_TRUE(
        log.Contains("[bridge] post-BYE drain +100 ms: 15 B, first type 0x10 — discarded\n"));
    EXPECT_TRUE(
        log.Contains("[bridge] post-BYE drain +900 ms: 17 B, first type 0x13 — discarded\n"));
    EXPECT_EQ(rig.phone.InTimeoutHistory(), (std::vector<uint32_t>{250, 0}));
}

// A phone that keeps sending leftovers gets a few lines, then one that says so, not a line a read.
TEST(DrainAfterBye, APhoneThatKeepsSendingDoesNotFloodTheLog) {
    OpenAccessory rig;
    ScopedLogCapture log;
    // 50 reads 10 ms apart: 8 discard lines, then the single notice, and nothing for the remaining
    // reads.
    for (uint64_t i = 0; i < 50; ++i)
        rig.phone.Send(MakeFrame(Type::Input, Bytes(10, 1)), kStart + 10 * i);
    std::vector<uint8_t> kept;
    DrainAfterBye(rig.Io(), kept);
    EXPECT_TRUE(kept.empty());
    const std::string text = log.Text();
    size_t discarded = 0;
    const std::string line_end = "— discarded\n";
    for (size_t at = text.find(line_end); at != std::string::npos;
         at = text.find(line_end, at + 1)) {
        ++discarded;
    }
    EXPECT_EQ(discarded, 8u);
    EXPECT_TRUE(log.Contains("[bridge] post-BYE drain: the phone keeps sending; further discarded "
                             "reads are not logged\n"));
}

// The junk at +10 is discarded, and the burst at +400 ends the drain at exactly +400. The
// ClientMode at +500 is never read and stays with the phone.
TEST(DrainAfterBye, KeepsTheAppsNextConnection) {
    OpenAccessory rig;
    ScopedLogCapture log;
    const Bytes burst = Cat({Message(Type::Resync), Message(Type::ClientName, "Pixel")});
    rig.phone.Send(Bytes{1, 2, 3}, kStart + 10);
    rig.phone.Send(burst, kStart + 400);
    rig.phone.Send(ClientMode(1, 1, 1), kStart + 500);
    std::vector<uint8_t> kept;
    DrainAfterBye(rig.Io(), kept);
    EXPECT_EQ(kept, burst);
    EXPECT_EQ(rig.clock.Now(), kStart + 400);
    EXPECT_TRUE(log.Contains("[bridge] post-BYE drain +400 ms: 15 B opens a connect burst (first "
                             "type 0x07) — kept t=10400\n"));
}

TEST(DrainAfterBye, EndsOnAFailedRead) {
    OpenAccessory rig;
    // The first read fails, so the drain ends at once: the clock stays at kStart and kept stays
    // empty.
    rig.phone.KillInPipe();
    std::vector<uint8_t> kept;
    DrainAfterBye(rig.Io(), kept);
    EXPECT_EQ(rig.clock.Now(), kStart);
    EXPECT_TRUE(kept.empty());
}

} // namespace
} // namespace quillspring
