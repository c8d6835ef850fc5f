/*
 * Adapts HidPenReporter and PenFeed to the session's IPenReporter and IPenFeed interfaces. Reports
 * travel as encoded bytes with an in-range flag. The reporter encodes each HidPenReport,
 * optionally logging a trace line, and the feed decodes the bytes back before PenFeed writes them.
 * MakeHidPenRoute packages factories that build one reporter per caps and one feed per new system
 * record.
 */
#include "host/input/hid_pen_route.h"

#include <string>

#include "host/base/log.h"
#include "host/settings/host_settings.h"

namespace quillspring {

namespace {
// Windows' ERROR_INVALID_DATA: what the log says when bytes that are not a pen report reach the
// feed, which only a fault in this process can cause.
constexpr uint32_t kInvalidReportError = 13;
} // namespace

PenFeedReport ToPenFeedReport(const HidPenReport& report) {
    PenFeedReport out;
    out.bytes = EncodeHidPenReport(report);
    // in_range mirrors the in-range switch bit, so a caller can tell a pen-out (switches 0) from a
    // hover or touch without decoding the bytes.
    out.in_range = (report.switches & kPenSwitchInRange) != 0;
    return out;
}

HidPenRouteReporter::HidPenRouteReporter(const InputCaps& caps, std::function<bool()> trace_enabled)
    : reporter_(caps), trace_enabled_(std::move(trace_enabled)) {}

std::vector<PenFeedReport> HidPenRouteReporter::ReportsFor(const InputSample& sample) {
    std::vector<PenFeedReport> out;
    for (const HidPenReport& report : reporter_.ReportsFor(sample)) {
        // An empty trace_enabled skips tracing altogether; otherwise TracePenReport, sharing
        // trace_ across calls, decides for each report whether a line is logged.
        if (trace_enabled_) {
            if (const auto line = TracePenReport(trace_, sample, report, trace_enabled_)) {
                HostLog("%s\n", line->c_str());
            }
        }
        out.push_back(ToPenFeedReport(report));
    }
    return out;
}

std::vector<PenFeedReport> HidPenRouteReporter::FlushPenOut() {
    std::vector<PenFeedReport> out;
    // Pen-outs from a flush are converted but not traced.
    for (const HidPenReport& report : reporter_.FlushPenOut())
        out.push_back(ToPenFeedReport(report));
    return out;
}

// last_error_ is declared before feed_, so it is copied from system before system is moved into
// feed_.
HidPenRouteFeed::HidPenRouteFeed(PenFeedSystem system)
    : last_error_(system.last_error), feed_(std::move(system)) {}

bool HidPenRouteFeed::Submit(const PenFeedReport& report, uint32_t& error) {
    const std::optional<HidPenReport> decoded = DecodeHidPenReport(report.bytes);
    // Bytes that do not decode are refused here and never reach the driver.
    if (!decoded) {
        error = kInvalidReportError;
        return false;
    }
    if (feed_.Submit(*decoded)) return true;
    // PenFeed::Submit puts the write's error back after closing, so this reads the write's error;
    // 0 when no last_error hook was given.
    error = last_error_ ? last_error_() : 0;
    return false;
}

bool PenTraceEnabledInEnvironment() {
    std::string value;
    return GetEnvValue("QUILLSPRING_PEN_TRACE", value) && PenTraceValueEnabled(value);
}

HidPenRoute MakeHidPenRoute(std::function<PenFeedSystem()> make_system,
                            std::function<bool()> trace_enabled) {
    HidPenRoute route;
    route.make_pen_reporter =
        [trace_enabled](const InputCaps& caps) -> std::unique_ptr<IPenReporter> {
        // Each reporter gets its own copy of trace_enabled.
        return std::make_unique<HidPenRouteReporter>(caps, trace_enabled);
    };
    route.make_pen_feed = [make_system =
                               std::move(make_system)](const char*) -> std::unique_ptr<IPenFeed> {
        // The label is unused; every feed is built over a new system record from make_system.
        return std::make_unique<HidPenRouteFeed>(make_system());
    };
    return route;
}

} // namespace quillspring
