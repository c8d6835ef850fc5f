/*
 * Runs the two waits before a relay. Each is a loop over a device end that reads with a short
 * time-out. AwaitFirstBytes hands every read to a tier's FirstBytesRules until they pass or fail.
 * HoldDeviceWhileDriverDown announces and dials on a schedule while storing what the device sends.
 * TimedReads sets the read time-out on entry and puts it back to 0 however either function
 * returns, and every line that ends a wait goes through FailDeviceWait.
 */
#include "host/stream/relay_waits.h"

#include "host/base/log.h"

namespace quillspring {
namespace {

// Sets the device's read time-out back to none on every way out.
class TimedReads {
public:
    // Not copyable, so the destructor restores the time-out exactly once for each time it is set.
    TimedReads(IWaitingDevice& device, uint32_t milliseconds) : device_(device) {
        device_.SetReadTimeout(milliseconds);
    }
    ~TimedReads() { device_.SetReadTimeout(0); }
    TimedReads(const TimedReads&) = delete;
    TimedReads& operator=(const TimedReads&) = delete;

private:
    IWaitingDevice& device_;
};

// An empty quit function means the wait never quits on its own.
bool Quitting(const DeviceWaitContext& context) {
    return context.quit && context.quit();
}

bool Announce(IWaitingDevice& device, const DriverHoldRules& rules) {
    // Each entry is one Send; the first failed send stops the rest and returns false.
    for (const std::vector<uint8_t>& message : rules.announcement) {
        if (!device.Send(message)) return false;
    }
    return true;
}

} // namespace

void FailDeviceWait(const DeviceWaitContext& context, const std::string& line) {
    // Without a failure callback the line goes to the host log as it is.
    if (context.failure) {
        context.failure(line);
    } else {
        HostLog("%s", line.c_str());
    }
}

bool AwaitFirstBytes(const DeviceWaitContext& context, FirstBytesRules& rules,
                     const FirstBytesTimings& timings, std::vector<uint8_t>& held) {
    TimedReads timed(context.device, timings.read_timeout_ms);
    std::vector<uint8_t> buffer(timings.read_size);
    FirstBytesProgress progress;
    progress.started = NowMilliseconds(context.clock);
    // Runs once, after the time-out is set and before the first Check.
    rules.Begin(held, progress.started);
    while (!Quitting(context)) {
        progress.now = NowMilliseconds(context.clock);
        // Check runs before every read, so the rules can end the wait on what is already held
        // before new bytes come.
        WaitStep step = rules.Check(held, progress);
        // The window is looked at only when Check keeps waiting and window_ms is set. For example,
        // with 2000 ms and 250 ms time-outs, the eighth time-out brings now to started+2000, and
        // WindowEnded is asked.
        if (step == WaitStep::KeepWaiting && timings.window_ms != 0 &&
            progress.now - progress.started >= timings.window_ms) {
            step = rules.WindowEnded(held, progress);
            if (step == WaitStep::KeepWaiting) step = WaitStep::Pass; // a window ends the wait
        }
        if (step != WaitStep::KeepWaiting) return step == WaitStep::Pass;

        const DeviceRead read = context.device.Read(buffer);
        // raw is counted before the kind is looked at, so the bytes of an unopened read count in
        // received too.
        progress.received += read.raw;
        switch (read.kind) {
        case DeviceRead::Kind::TimedOut:
            rules.Idle(held);
            continue;
        case DeviceRead::Kind::Closed:
        case DeviceRead::Kind::Failed:
            FailDeviceWait(context, rules.LostLine(read));
            return false;
        case DeviceRead::Kind::Unopened:
            FailDeviceWait(context, rules.UnopenedLine());
            return false;
        case DeviceRead::Kind::Bytes:
            break;
        }
        // A Bytes read with nothing in it is skipped without calling Arrived.
        if (read.plain.empty()) continue;
        // Checked before Arrived, on held plus the new read. With a limit of 65536 and 65536 held,
        // one more byte makes 65537 and ends the wait; a limit of 0 turns the check off.
        if (timings.held_limit != 0 && held.size() + read.plain.size() > timings.held_limit) {
            FailDeviceWait(context, rules.OverflowLine(held.size() + read.plain.size()));
            return false;
        }
        const WaitStep arrived = rules.Arrived(read.plain, held, NowMilliseconds(context.clock));
        if (arrived != WaitStep::KeepWaiting) return arrived == WaitStep::Pass;
    }
    // Quit ends the wait without a line.
    return false;
}

bool HoldDeviceWhileDriverDown(const DeviceWaitContext& context, const DriverHoldRules& rules,
                               const DriverHoldTimings& timings, std::vector<uint8_t>& held) {
    IWaitingDevice& device = context.device;
    TimedReads timed(device, timings.read_timeout_ms);
    // A failed first announcement returns false without a line.
    if (!Announce(device, rules)) return false;
    uint64_t last_announce = NowMilliseconds(context.clock);
    // Makes the first pass dial at once; after that, a dial comes every dial_every_ms.
    bool dialled_once = false;
    uint64_t last_dial = 0;
    std::vector<uint8_t> buffer(timings.read_size);
    const auto fail = [&](const std::string& what) {
        FailDeviceWait(context, rules.prefix + "driver-down hold: " + what + "\n");
        return false;
    };
    while (!Quitting(context)) {
        const uint64_t now = NowMilliseconds(context.clock);
        // Dialling comes before the announcement check on each pass. Once the driver answers, the
        // result is only whether status_back reached the device, so a failed send there returns
        // false without a line.
        if (!dialled_once || now - last_dial >= timings.dial_every_ms) {
            dialled_once = true;
            last_dial = now;
            // A device lost at the driver's return ends the hold; the tier closes the new link.
            if (rules.dial()) return device.Send(rules.status_back);
        }
        // Counted from the first announcement, which was made before the loop.
        if (now - last_announce >= timings.announce_every_ms) {
            last_announce = now;
            if (!Announce(device, rules)) return fail("device write failed — device gone");
        }
        const DeviceRead read = device.Read(buffer);
        switch (read.kind) {
        case DeviceRead::Kind::TimedOut:
            continue;
        case DeviceRead::Kind::Closed:
            return fail("device closed the connection");
        case DeviceRead::Kind::Failed:
            return fail("device read failed (" + read.error + ") — device gone");
        case DeviceRead::Kind::Unopened:
            return fail("device->host auth/length failure; dropping");
        case DeviceRead::Kind::Bytes:
            break;
        }
        const size_t total = held.size() + read.plain.size();
        // Unlike the first-bytes wait, this limit is always applied. A read that would take held
        // over it ends the hold before anything is appended.
        if (total > timings.held_limit) {
            return fail("pending buffer full (" + std::to_string(total) + " B) — dropping " +
                        rules.dropped);
        }
        held.insert(held.end(), read.plain.begin(), read.plain.end());
    }
    return false;
}

} // namespace quillspring
