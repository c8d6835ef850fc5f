// The pen routes a stylus session reaches through hooks: the virtual pen driver's reports and feed,
// and the Wintab ring. An empty factory means the host has no such route, and the session goes on
// with the synthetic pen and the Wintab-mode mouse. Every call comes with the session's input mutex
// held, from its reader thread, its watchdog or its destructor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/input_messages.h"

namespace quillspring {

// One report for the virtual pen driver, and whether it says the pen is in range.
struct PenFeedReport {
    std::array<uint8_t, 14> bytes{};
    bool in_range = false;
};

// Turns the device's pen into pen driver reports; made for one set of caps.
class IPenReporter {
public:
    virtual ~IPenReporter() = default;
    virtual std::vector<PenFeedReport> ReportsFor(const InputSample& sample) = 0;
    // The report that takes a tracked pen out of range; none when no pen is tracked.
    virtual std::vector<PenFeedReport> FlushPenOut() = 0;
};

// The session's connection to the virtual pen driver.
class IPenFeed {
public:
    virtual ~IPenFeed() = default;
    // Opens the driver's collection, or says it is open; retries on its own schedule.
    virtual bool Open() = 0;
    virtual const char* Name() const = 0;
    [[nodiscard]] virtual bool Submit(const PenFeedReport& report, uint32_t& error) = 0;
    // The next Open probes at once.
    virtual void ForgetProbeTime() = 0;
};

// The session's share of the process-wide Wintab ring.
class IWintabRingSession {
public:
    virtual ~IWintabRingSession() = default;
    // On arming, with wintab on: opens the ring, flushes the tracked pen out, attaches once and
    // configures the ring for these caps.
    virtual void Arm(const InputCaps& caps) = 0;
    // Every batch; does nothing unless wintab_on. The caps are the session's, so that turning
    // wintab on in the middle of a session configures the ring for the right device.
    virtual void Publish(const InputBatch& batch, const InputCaps& caps, bool wintab_on) = 0;
    // Takes a tracked pen out of range (a release of every route).
    virtual void FlushOut() = 0;
    // The session ends: flush, detach, log the count.
    virtual void Detach() = 0;
};

struct StylusRouteHooks {
    std::function<std::unique_ptr<IPenReporter>(const InputCaps& caps)> make_pen_reporter;
    std::function<std::unique_ptr<IPenFeed>(const char* label)> make_pen_feed;
    std::function<std::unique_ptr<IWintabRingSession>(const char* label)> make_ring;
};

} // namespace quillspring
