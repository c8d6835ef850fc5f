// The waits before a relay on a scripted device and a virtual clock, with the timings of both
// tiers: reads that time out move the clock by the read time-out, as a socket or a pipe would.
#include "host/stream/relay_waits.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/transport/device_waits.h"
#include "host/usb/usb_wait.h"

namespace quillspring {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = DeviceRead::Kind;

// The virtual clock's starting time; every arrival and expected time in the tests is written
// relative to it.
constexpr uint64_t kStart = 50'000;

// What the device does at a time: bytes, or the end of its stream in some way.
struct Arrival {
    // The virtual time at which the device produces this arrival.
    uint64_t at;
    Kind kind = Kind::Bytes;
    Bytes bytes;
};

// Plays a device on a virtual clock. When nothing arrives in time, a read advances the clock by
// the time-out; otherwise it jumps the clock to the next arrival's time.
class ScriptedDevice final : public IWaitingDevice {
public:
    void SetReadTimeout(uint32_t milliseconds) override {
        timeout_ = milliseconds;
        timeouts.push_back(milliseconds);
    }

    DeviceRead Read(std::span<uint8_t> buffer) override {
        // Reads need a time-out, which the waits set through TimedReads before reading.
        EXPECT_NE(timeout_, 0u) << "a read without a time-out would block";
        DeviceRead read;
        // An arrival exactly at now + timeout counts as a time-out and is delivered on the next
        // read at the same time. For example, with now 50000 and a 250 ms time-out, an arrival at
        // 50250 first times out to 50250, then is read at 50250.
        if (arrivals.empty() || arrivals.front().at >= now + timeout_) {
            now += timeout_;
            return read;
        }
        const Arrival next = std::move(arrivals.front());
        arrivals.pop_front();
        // The clock never goes back when an arrival was due earlier than now.
        now = std::max(now, next.at);
        read.kind = next.kind;
        if (next.kind == Kind::Failed) read.error = "err=31";
        // raw is set for Bytes and Unopened only, so closed and failed reads add nothing to the
        // received count.
        if (next.kind == Kind::Bytes || next.kind == Kind::Unopened) read.raw = next.bytes.size();
        if (next.kind == Kind::Bytes) {
            EXPECT_LE(next.bytes.size(), buffer.size());
            std::copy(next.bytes.begin(), next.bytes.end(), buffer.begin());
            // plain points into the caller's buffer, which is why it lasts only until the next
            // read.
            read.plain = buffer.first(next.bytes.size());
        }
        return read;
    }

    bool Send(std::span<const uint8_t> bytes) override {
        // Every send at or after sends_fail_from fails and is not recorded.
        if (now >= sends_fail_from) return false;
        sends.push_back({now, Bytes(bytes.begin(), bytes.end())});
        return true;
    }

    struct Sent {
        uint64_t at;
        Bytes bytes;
    };
    uint64_t now = kStart;
    std::deque<Arrival> arrivals;
    // Every SetReadTimeout call in order; {250, 0} shows the time-out was set once and restored
    // once.
    std::vector<uint32_t> timeouts;
    std::vector<Sent> sends;
    uint64_t sends_fail_from = UINT64_MAX;

private:
    uint32_t timeout_ = 0;
};

struct Rig {
    ScriptedDevice device;
    std::optional<uint64_t> quit_at;
    std::vector<std::string> failures;

    // The clock is the device's virtual now, quit comes once now reaches quit_at (never if it is
    // unset), and failure lines are collected instead of logged.
    DeviceWaitContext Context() {
        return {device, [this] { return device.now; },
                [this] { return quit_at && device.now >= *quit_at; },
                [this](const std::string& line) { failures.push_back(line); }};
    }
};

// ---- The first bytes

// Passes once `enough` bytes are held; records when it was asked.
class CountingRules final : public FirstBytesRules {
public:
    explicit CountingRules(size_t enough) : enough_(enough) {}

    // Records the time of each Check, so a test can see when the wait ended.
    WaitStep Check(std::vector<uint8_t>& held, const FirstBytesProgress& progress) override {
        last_check = progress.now;
        return held.size() >= enough_ ? WaitStep::Pass : WaitStep::KeepWaiting;
    }
    // Records when the window ended and how many wire bytes had come by then.
    WaitStep WindowEnded(const std::vector<uint8_t>&, const FirstBytesProgress& progress) override {
        window_ended_at = progress.now;
        received_at_window = progress.received;
        return WaitStep::KeepWaiting; // the wait passes
    }
    void Idle(const std::vector<uint8_t>&) override { ++idle; }
    WaitStep Arrived(std::span<const uint8_t> plain, std::vector<uint8_t>& held,
                     uint64_t now) override {
        arrivals.push_back(now);
        // Keeps every byte, so held grows with each non-empty read.
        held.insert(held.end(), plain.begin(), plain.end());
        return WaitStep::KeepWaiting;
    }
    std::string LostLine(const DeviceRead& read) const override {
        return read.kind == Kind::Closed ? "closed" : "failed " + read.error;
    }
    std::string UnopenedLine() const override { return "unopened"; }
    std::string OverflowLine(size_t total) const override {
        return "overflow " + std::to_string(total);
    }

    uint64_t last_check = 0;
    std::optional<uint64_t> window_ended_at;
    size_t received_at_window = 0;
    int idle = 0;
    std::vector<uint64_t> arrivals;

private:
    const size_t enough_;
};

struct FirstBytesTier {
    const char* name;
    FirstBytesTimings timings;
};
// The two tiers' first-bytes timings, run through by each first-bytes test below.
const FirstBytesTier kFirstBytesTiers[] = {
    {"socket", kSocketClientStart},
    {"cable", kUsbClientMode},
};

TEST(AwaitFirstBytes, TheTiersTimings) {
    EXPECT_EQ(kSocketClientStart.read_timeout_ms, 250u);
    EXPECT_EQ(kSocketClientStart.read_size, 16u * 1024);
    EXPECT_EQ(kSocketClientStart.window_ms, 2000u);
    EXPECT_EQ(kSocketClientStart.held_limit, 0u);
    EXPECT_EQ(kUsbClientMode.read_timeout_ms, 250u);
    EXPECT_EQ(kUsbClientMode.read_size, 16u * 1024);
    EXPECT_EQ(kUsbClientMode.window_ms, 0u);
    EXPECT_EQ(kUsbClientMode.held_limit, 0x10000u);
}

TEST(AwaitFirstBytes, ASilentDevicePassesAtTheWindowOrWaitsForQuit) {
    for (const FirstBytesTier& tier : kFirstBytesTiers) {
        SCOPED_TRACE(tier.name);
        Rig rig;
        rig.quit_at = kStart + 10'000;
        CountingRules rules(1);
        std::vector<uint8_t> held;
        const bool passed = AwaitFirstBytes(rig.Context(), rules, tier.timings, held);
        if (tier.timings.window_ms != 0) {
            EXPECT_TRUE(passed);
            EXPECT_EQ(rules.window_ended_at, kStart + tier.timings.window_ms);
            // 2000 / 250 = 8 timed-out reads before the window ends.
            EXPECT_EQ(rules.idle, static_cast<int>(tier.timings.window_ms / 250));
        } else {
            EXPECT_FALSE(passed); // quit
            EXPECT_EQ(rules.window_ended_at, std::nullopt);
            // Forty time-outs of 250 ms bring the clock exactly to quit_at.
            EXPECT_EQ(rig.device.now, kStart + 10'000);
        }
        EXPECT_TRUE(rig.failures.empty());
        EXPECT_EQ(rig.device.timeouts, (std::vector<uint32_t>{250, 0}));
    }
}

TEST(AwaitFirstBytes, BytesArriveAsTheyComeAndTheRulesDecide) {
    for (const FirstBytesTier& tier : kFirstBytesTiers) {
        SCOPED_TRACE(tier.name);
        Rig rig;
        // Trace: reads time out at +250 and +500, then {1,2} comes at +600. The empty read at +700
        // calls no Arrived. Four time-outs follow, to +1700, then {3} comes at +1900, and the next
        // Check passes with three bytes held, before the socket window at +2000.
        rig.device.arrivals = {{kStart + 600, Kind::Bytes, {1, 2}},
                               {kStart + 700, Kind::Bytes, {}}, // a read with nothing in it
                               {kStart + 1900, Kind::Bytes, {3}}};
        CountingRules rules(3);
        std::vector<uint8_t> held;
        EXPECT_TRUE(AwaitFirstBytes(rig.Context(), rules, tier.timings, held));
        EXPECT_EQ(held, (Bytes{1, 2, 3}));
        EXPECT_EQ(rules.arrivals, (std::vector<uint64_t>{kStart + 600, kStart + 1900}));
        EXPECT_EQ(rules.last_check, kStart + 1900);
        EXPECT_EQ(rules.window_ended_at, std::nullopt);
    }
}

TEST(AwaitFirstBytes, WhatEndsTheWaitAndItsLine) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        // The line for the socket's timings and for the cable's; none: the wait passes.
        std::optional<std::string> socket_line;
        std::optional<std::string> cable_line;
    };
    // Four 16 KiB reads, each filling the read buffer exactly, make 65536 bytes; one more byte
    // makes 65537.
    std::vector<Arrival> full;
    for (int i = 0; i < 4; ++i) full.push_back({kStart + 10, Kind::Bytes, Bytes(16384, 0x41)});
    full.push_back({kStart + 20, Kind::Bytes, Bytes(1, 0x41)});
    const Case cases[] = {
        {"closed", {{kStart + 300, Kind::Closed, {}}}, "closed", "closed"},
        {"failed", {{kStart + 300, Kind::Failed, {}}}, "failed err=31", "failed err=31"},
        {"no record", {{kStart + 300, Kind::Unopened, {9, 9}}}, "unopened", "unopened"},
        // The socket's wait has no limit (its first plaintext ends it); the cable's holds 64 KiB.
        {"65537 bytes", full, std::nullopt, "overflow 65537"},
    };
    for (const Case& c : cases) {
        for (const FirstBytesTier& tier : kFirstBytesTiers) {
            SCOPED_TRACE(std::string(c.name) + ", " + tier.name);
            Rig rig;
            rig.quit_at = kStart + 10'000;
            rig.device.arrivals.assign(c.arrivals.begin(), c.arrivals.end());
            // SIZE_MAX means the rules never pass, so only the device, the limit or the window
            // ends the wait.
            CountingRules rules(SIZE_MAX);
            std::vector<uint8_t> held;
            const bool passed = AwaitFirstBytes(rig.Context(), rules, tier.timings, held);
            const std::optional<std::string>& line =
                tier.timings.window_ms != 0 ? c.socket_line : c.cable_line;
            if (line) {
                EXPECT_FALSE(passed);
                EXPECT_EQ(rig.failures, (std::vector<std::string>{*line}));
            } else {
                EXPECT_TRUE(passed);
                EXPECT_TRUE(rig.failures.empty());
                // With no limit, the socket tier takes all 65537 bytes and passes at its window.
                EXPECT_EQ(rules.received_at_window, 65537u);
            }
            EXPECT_EQ(rig.device.timeouts, (std::vector<uint32_t>{250, 0}));
        }
    }
}

// ---- The driver-down hold

struct HoldTier {
    const char* name;
    DriverHoldTimings timings;
    const char* prefix;
    const char* dropped;
    std::vector<Bytes> announcement;
};

std::vector<HoldTier> HoldTiers() {
    // The cable writes the intro and DriverStatus 4 at once; the socket sends them one by one.
    return {{"socket", kSocketDriverHold, "[bridge] wifi: ", "device", {{0xA1}, {0x0D, 4}}},
            {"cable", kUsbDriverHold, "[bridge] ", "session", {{0xA1, 0x0D, 4}}}};
}

struct HoldRun {
    bool back = false;
    std::vector<uint64_t> dials;
};

// Runs one hold with the tier's texts. The dial records each call's time and answers from
// driver_up_at on, or never if it is unset.
HoldRun Hold(Rig& rig, const HoldTier& tier, std::optional<uint64_t> driver_up_at,
             std::vector<uint8_t>& held) {
    HoldRun run;
    DriverHoldRules rules;
    rules.prefix = tier.prefix;
    rules.dropped = tier.dropped;
    rules.announcement = tier.announcement;
    rules.status_back = {0x0D, 0};
    rules.dial = [&] {
        run.dials.push_back(rig.device.now);
        return driver_up_at && rig.device.now >= *driver_up_at;
    };
    run.back = HoldDeviceWhileDriverDown(rig.Context(), rules, tier.timings, held);
    return run;
}

TEST(HoldDeviceWhileDriverDown, TheTiersTimings) {
    for (const HoldTier& tier : HoldTiers()) {
        SCOPED_TRACE(tier.name);
        EXPECT_EQ(tier.timings.read_timeout_ms, 250u);
        EXPECT_EQ(tier.timings.read_size, 16u * 1024);
        EXPECT_EQ(tier.timings.dial_every_ms, 1000u);
        EXPECT_EQ(tier.timings.announce_every_ms, 2000u);
        EXPECT_EQ(tier.timings.held_limit, 65536u);
    }
}

TEST(HoldDeviceWhileDriverDown, AnnouncesDialsAndKeepsWhatTheDeviceSends) {
    for (const HoldTier& tier : HoldTiers()) {
        SCOPED_TRACE(tier.name);
        Rig rig;
        // On the read time-out's grid, so that the schedule below stays exact.
        rig.device.arrivals = {{kStart + 250, Kind::Bytes, {1}},
                               {kStart + 3250, Kind::Bytes, {2, 3}}};
        // Starts with one byte already held, to show the hold appends rather than replaces.
        std::vector<uint8_t> held = {0};
        // The driver answers from start+6500. Dials fall on whole seconds, so the dial at +7000 is
        // the first to see it, and status_back goes out then.
        const HoldRun run = Hold(rig, tier, kStart + 6500, held);
        EXPECT_TRUE(run.back);
        // A dial at once, then every second until the driver answers.
        std::vector<uint64_t> dials;
        for (uint64_t t = 0; t <= 7000; t += tier.timings.dial_every_ms)
            dials.push_back(kStart + t);
        EXPECT_EQ(run.dials, dials);
        // The announcement at once and every two seconds, then DriverStatus 0.
        std::vector<ScriptedDevice::Sent> expected;
        // Announcements at +0, +2000, +4000 and +6000; the hold ends before the one due at +8000.
        for (uint64_t t = 0; t <= 6000; t += tier.timings.announce_every_ms) {
            for (const Bytes& message : tier.announcement)
                expected.push_back({kStart + t, message});
        }
        expected.push_back({kStart + 7000, {0x0D, 0}});
        ASSERT_EQ(rig.device.sends.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(rig.device.sends[i].at, expected[i].at) << i;
            EXPECT_EQ(rig.device.sends[i].bytes, expected[i].bytes) << i;
        }
        EXPECT_EQ(held, (Bytes{0, 1, 2, 3}));
        EXPECT_TRUE(rig.failures.empty());
        EXPECT_EQ(rig.device.timeouts, (std::vector<uint32_t>{250, 0}));
    }
}

TEST(HoldDeviceWhileDriverDown, EndsWhenTheDeviceIsLostOrSaysTooMuch) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        uint64_t sends_fail_from;
        std::string line; // after the tier's prefix; "%s" stands for what the tier drops
    };
    std::vector<Arrival> full;
    // 65537 bytes against the 65536-byte hold limit.
    for (int i = 0; i < 4; ++i) full.push_back({kStart + 10, Kind::Bytes, Bytes(16384, 0x41)});
    full.push_back({kStart + 20, Kind::Bytes, Bytes(1, 0x41)});
    const Case cases[] = {
        {"closed",
         {{kStart + 300, Kind::Closed, {}}},
         UINT64_MAX,
         "driver-down hold: device closed the connection\n"},
        {"read failed",
         {{kStart + 300, Kind::Failed, {}}},
         UINT64_MAX,
         "driver-down hold: device read failed (err=31) — device gone\n"},
        {"no record",
         {{kStart + 300, Kind::Unopened, {9}}},
         UINT64_MAX,
         "driver-down hold: device->host auth/length failure; dropping\n"},
        {"65537 bytes", full, UINT64_MAX,
         "driver-down hold: pending buffer full (65537 B) — dropping %s\n"},
        {"announcement not written",
         {},
         kStart + 1,
         "driver-down hold: device write failed — device gone\n"},
    };
    for (const Case& c : cases) {
        for (const HoldTier& tier : HoldTiers()) {
            SCOPED_TRACE(std::string(c.name) + ", " + tier.name);
            Rig rig;
            rig.device.arrivals.assign(c.arrivals.begin(), c.arrivals.end());
            // In the last case the first announcement at start goes out, and the one due at +2000
            // fails with the line.
            rig.device.sends_fail_from = c.sends_fail_from;
            std::vector<uint8_t> held;
            EXPECT_FALSE(Hold(rig, tier, std::nullopt, held).back);
            std::string line = tier.prefix + std::string(c.line);
            if (const size_t at = line.find("%s"); at != std::string::npos) {
                line.replace(at, 2, tier.dropped);
            }
            EXPECT_EQ(rig.failures, (std::vector<std::string>{line}));
            EXPECT_EQ(rig.device.timeouts, (std::vector<uint32_t>{250, 0}));
        }
    }
}

TEST(HoldDeviceWhileDriverDown, QuietEndsWithoutALine) {
    struct Case {
        const char* name;
        std::optional<uint64_t> quit_at;
        uint64_t sends_fail_from;
        std::optional<uint64_t> driver_up_at;
    };
    // Quit at +2500 ends the hold once now reaches it. Sends failing from start fail the first
    // announcement. Sends failing from start+1 let that announcement through but fail status_back
    // when the dial at +1000 answers.
    const Case cases[] = {
        {"quit", kStart + 2500, UINT64_MAX, std::nullopt},
        {"first announcement not sent", std::nullopt, kStart, kStart},
        {"device lost as the driver answers", std::nullopt, kStart + 1, kStart + 1000},
    };
    for (const Case& c : cases) {
        for (const HoldTier& tier : HoldTiers()) {
            SCOPED_TRACE(std::string(c.name) + ", " + tier.name);
            Rig rig;
            rig.quit_at = c.quit_at;
            rig.device.sends_fail_from = c.sends_fail_from;
            std::vector<uint8_t> held;
            const HoldRun run = Hold(rig, tier, c.driver_up_at, held);
            EXPECT_FALSE(run.back);
            EXPECT_TRUE(rig.failures.empty());
            EXPECT_EQ(rig.device.timeouts, (std::vector<uint32_t>{250, 0}));
            if (c.quit_at) {
                // Ten 250 ms reads bring now exactly to quit_at.
                EXPECT_EQ(rig.device.now, *c.quit_at);
            }
        }
    }
}

} // namespace
} // namespace quillspring
