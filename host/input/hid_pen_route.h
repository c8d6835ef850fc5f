// A stylus session's route to the virtual pen driver: the HID pen reporter with its trace, and the
// pen feed that writes the reports. The session calls both under its input mutex and does the one
// reopen-and-resubmit after a failed write itself (ForgetProbeTime, Open, Submit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "host/input/hid_pen_reporter.h"
#include "host/input/pen_feed.h"
#include "host/input/pen_trace.h"
#include "host/input/stylus_hooks.h"

namespace quillspring {

class HidPenRouteReporter final : public IPenReporter {
public:
    // trace_enabled is asked once, at the first report.
    HidPenRouteReporter(const InputCaps& caps, std::function<bool()> trace_enabled);

    std::vector<PenFeedReport> ReportsFor(const InputSample& sample) override;
    std::vector<PenFeedReport> FlushPenOut() override;

private:
    HidPenReporter reporter_;
    PenTraceState trace_;
    const std::function<bool()> trace_enabled_;
};

class HidPenRouteFeed final : public IPenFeed {
public:
    explicit HidPenRouteFeed(PenFeedSystem system);

    bool Open() override { return feed_.Open(); }
    const char* Name() const override { return feed_.Name(); }
    [[nodiscard]] bool Submit(const PenFeedReport& report, uint32_t& error) override;
    void ForgetProbeTime() override { feed_.ResetProbe(); }

private:
    // Kept apart from the feed's copy: a failed write leaves its error as the thread's last
    // error, which this reads back for the session's log line.
    const std::function<uint32_t()> last_error_;
    PenFeed feed_;
};

PenFeedReport ToPenFeedReport(const HidPenReport& report);

// QUILLSPRING_PEN_TRACE as the process's environment holds it.
bool PenTraceEnabledInEnvironment();

// The route hooks for sessions: reporters traced as trace_enabled says, feeds over make_system's
// calls (one system record per session).
struct HidPenRoute {
    std::function<std::unique_ptr<IPenReporter>(const InputCaps& caps)> make_pen_reporter;
    std::function<std::unique_ptr<IPenFeed>(const char* label)> make_pen_feed;
};
HidPenRoute MakeHidPenRoute(std::function<PenFeedSystem()> make_system,
                            std::function<bool()> trace_enabled = PenTraceEnabledInEnvironment);

} // namespace quillspring
