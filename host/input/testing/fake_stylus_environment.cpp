/*
 * Builds a StylusEnvironment whose seams are lambdas over this FakeStylusWorld. Each call the code
 * under test makes is appended to the shared journal and answered from fields the test scripts.
 * The pen reporter, feed and ring fakes journal through the same world. They are handed out only
 * when with_pen_driver or with_ring is set before Environment() is called. Pen, Finger and BatchOf
 * build the pointer records and timed batches that tests feed in.
 */
#include "host/input/testing/fake_stylus_environment.h"

#include <algorithm>
#include <cstdio>

namespace quillspring::testing {

namespace {

// Lowercase hex with no prefix or padding; 16 chars leave room for the at most 8 digits of a
// uint32_t.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

class FakeReporter final : public IPenReporter {
public:
    explicit FakeReporter(FakeStylusWorld& world) : world_(world) {}
    // One report per pen pointer, with fingers skipped; the first byte carries the pointer's
    // flags, and in_range is set when either the in-range or the down flag is present.
    std::vector<PenFeedReport> ReportsFor(const InputSample& sample) override {
        std::vector<PenFeedReport> reports;
        for (const PointerRecord& p : sample.pointers) {
            if (p.tool == kPointerToolFinger) continue;
            PenFeedReport report;
            report.in_range = p.flags & (kPointerFlagInRange | kPointerFlagDown);
            report.bytes[0] = p.flags;
            // Only the last pen pointer of the sample decides whether a later FlushPenOut has
            // anything to end.
            tracked_ = report.in_range;
            reports.push_back(report);
        }
        return reports;
    }
    std::vector<PenFeedReport> FlushPenOut() override {
        // At most one pen-out per tracked stretch: a second flush without a new in-range report
        // returns nothing.
        if (!tracked_) return {};
        tracked_ = false;
        PenFeedReport out;
        out.bytes[0] = 0xFF; // marks the pen-out report in the journal
        return {out};
    }

private:
    FakeStylusWorld& world_;
    bool tracked_ = false;
};

class FakeFeed final : public IPenFeed {
public:
    explicit FakeFeed(FakeStylusWorld& world) : world_(world) {}
    bool Open() override { return world_.feed_opens; }
    const char* Name() const override { return "fake feed"; }
    // With submit_fails set, every submit reports error 31 and journals the failure instead of the
    // report.
    bool Submit(const PenFeedReport& report, uint32_t& error) override {
        if (world_.submit_fails) {
            error = 31;
            world_.Note("feed submit failed");
            return false;
        }
        // A first byte of 0xFF journals as "pen-out"; anything else journals as "report in" or
        // "report out", taken from in_range.
        world_.Note(report.bytes[0] == 0xFF
                        ? "pen-out"
                        : std::string("report ") + (report.in_range ? "in" : "out"));
        return true;
    }
    void ForgetProbeTime() override {}

private:
    FakeStylusWorld& world_;
};

class FakeRing final : public IWintabRingSession {
public:
    explicit FakeRing(FakeStylusWorld& world) : world_(world) {}
    void Arm(const InputCaps& caps) override {
        world_.Note("ring arm pressureMax " + std::to_string(caps.pressureMax));
    }
    void Publish(const InputBatch&, const InputCaps&, bool wintab_on) override {
        if (wintab_on) world_.Note("ring publish");
    }
    void FlushOut() override { world_.Note("ring out-of-range"); }
    void Detach() override { world_.Note("ring detach"); }

private:
    FakeStylusWorld& world_;
};

const char* KindName(PointerDeviceKind kind) {
    return kind == PointerDeviceKind::Pen ? "pen" : "touch";
}

} // namespace

// Every lambda captures this, so the world must stay at the same address and outlive the returned
// environment.
StylusEnvironment FakeStylusWorld::Environment() {
    StylusEnvironment env;
    // Settings and clock are read at each call, so changes the test makes between batches are seen
    // by the session.
    env.settings = [this] { return settings; };
    env.clock = [this] { return now; };
    env.owner = &owner;
    env.pointers.create = [this](PointerDeviceKind kind, uint32_t count, uint32_t& error) {
        Note(std::string("create ") + KindName(kind) + " " + std::to_string(count));
        // A scripted failure returns handle 0 along with the error; success hands out next_device,
        // which starts at 1 and counts up.
        if (create_error) {
            error = create_error;
            return PointerDeviceHandle{0};
        }
        return PointerDeviceHandle{next_device++};
    };
    env.pointers.inject = [this](PointerDeviceHandle, PointerDeviceKind kind,
                                 std::span<const PointerFrame> frames, uint32_t& error) {
        std::string line = std::string("inject ") + KindName(kind);
        for (const PointerFrame& f : frames) line += " " + Hex(f.pointer_flags);
        Note(line);
        // Frames are kept even when the scripted error then fails the call.
        injected.emplace_back(frames.begin(), frames.end());
        if (inject_error) {
            error = inject_error;
            return false;
        }
        return true;
    };
    env.pointers.destroy = [this](PointerDeviceHandle device) {
        Note("destroy device " + std::to_string(device));
    };
    env.pointers.screen = [this] { return screen; };
    env.displays.virtual_screen = [this] { return virtual_screen; };
    env.displays.display_by_name = [this](std::string_view name) -> std::optional<DisplayRect> {
        const auto found = displays_by_name.find(std::string(name));
        if (found == displays_by_name.end()) return std::nullopt;
        return found->second;
    };
    env.displays.active_paths = [this] { return paths; };
    env.windows.pid_at = [this](int32_t, int32_t) { return pid_under_pen; };
    env.windows.own_pid = [this] { return own_pid; };
    // Counts every probe; a pid without an entry in markers reads as Absent.
    env.windows.open_marker = [this](uint32_t pid) {
        ++marker_probes;
        const auto found = markers.find(pid);
        return found == markers.end() ? MarkerProbe::Absent : found->second;
    };
    env.mouse = [this](std::span<const WintabMouseEvent> events) {
        MouseSendResult result;
        for (const WintabMouseEvent& e : events) {
            // mouse_accepts caps the events accepted per call. With 1 and two events, the first is
            // journaled and accepted, and the second stops the loop with accepted 1 and error 5;
            // -1 accepts all.
            if (mouse_accepts >= 0 && result.accepted >= static_cast<uint32_t>(mouse_accepts)) {
                result.error = 5;
                break;
            }
            const char* what[] = {"move", "down", "up"};
            Note(std::string("mouse ") + what[e.action] + (e.right ? " right" : ""));
            mouse_events.push_back(e);
            ++result.accepted;
        }
        return result;
    };
    // Without these flags the route factories stay empty.
    if (with_pen_driver) {
        env.routes.make_pen_reporter = [this](const InputCaps&) -> std::unique_ptr<IPenReporter> {
            ++reporters_made;
            return std::make_unique<FakeReporter>(*this);
        };
        env.routes.make_pen_feed = [this](const char*) -> std::unique_ptr<IPenFeed> {
            return std::make_unique<FakeFeed>(*this);
        };
    }
    if (with_ring) {
        env.routes.make_ring = [this](const char*) -> std::unique_ptr<IWintabRingSession> {
            return std::make_unique<FakeRing>(*this);
        };
    }
    return env;
}

bool FakeStylusWorld::Journaled(const std::string& line) const {
    return std::find(journal.begin(), journal.end(), line) != journal.end();
}

std::vector<std::string> FakeStylusWorld::Lines(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : journal) {
        // rfind at position 0 matches only a prefix at the start; an empty prefix returns the
        // whole journal.
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

PointerRecord Pen(uint8_t flags, uint16_t x, uint16_t y, uint8_t id) {
    PointerRecord p;
    p.id = id;
    p.tool = kPointerToolPen;
    p.flags = flags;
    p.x = x;
    p.y = y;
    // Pressure follows the down flag alone: 30000 when touching, 0 when hovering.
    p.pressure = (flags & kPointerFlagDown) ? 30000 : 0;
    return p;
}

PointerRecord Finger(uint8_t id, uint8_t flags, uint16_t x, uint16_t y) {
    // Built as a pen and then retagged; the id comes first here, unlike in Pen.
    PointerRecord p = Pen(flags, x, y, id);
    p.tool = kPointerToolFinger;
    return p;
}

InputBatch BatchOf(std::vector<std::vector<PointerRecord>> samples) {
    InputBatch batch;
    uint32_t time = 0;
    // Samples are stamped 8, 16, 24 and so on.
    for (auto& pointers : samples) batch.samples.push_back({time += 8, std::move(pointers)});
    return batch;
}

} // namespace quillspring::testing
