// The two waits of a session before its relay, whatever carries the device: the wait for the
// device's first bytes and the hold that keeps the device while the display driver does not
// answer. Each tier hands over its device end (reads with a short time-out, sends of whole
// messages), its timings and its texts; the loops, the clock and quit checks, the read time-out
// restored on every way out and the held-bytes limit are here once. Both run on the session's
// thread and return with the stream to the device standing between messages.
//
// Portable: the clock and the quit signal are injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/stream/session_clock.h"

namespace quillspring {

// One read of the device as the waits see it.
struct DeviceRead {
    enum class Kind {
        Bytes,    // the stream's bytes (opened, when the session is sealed); may be none yet
        TimedOut, // nothing within the read time-out
        Closed,   // the device ended its stream
        Failed,   // the read failed
        Unopened, // bytes that open no record: a wrong key or a clear-text client
    };
    Kind kind = Kind::TimedOut;
    std::span<const uint8_t> plain; // Bytes: valid until the next read
    size_t raw = 0;                 // bytes that came off the wire
    bool reset = false;             // Failed: the device reset the connection
    std::string error;              // Failed: the tier's words for the error ("err=31", "10054")
};

// The device end of a session while it waits.
class IWaitingDevice {
public:
    virtual ~IWaitingDevice() = default;
    virtual void SetReadTimeout(uint32_t milliseconds) = 0; // 0: none
    virtual DeviceRead Read(std::span<uint8_t> buffer) = 0;
    // One whole message (or several sent as one); false when the device is gone.
    virtual bool Send(std::span<const uint8_t> bytes) = 0;
};

struct DeviceWaitContext {
    IWaitingDevice& device;
    MillisecondClock clock;     // empty: the steady clock
    std::function<bool()> quit; // empty: never
    // Takes the lines that end a wait (the cable tier says each once per phone); empty: logged.
    std::function<void(const std::string& line)> failure;
};

// Ends a wait with its line.
void FailDeviceWait(const DeviceWaitContext& context, const std::string& line);

// ---- The first bytes

struct FirstBytesTimings {
    uint32_t read_timeout_ms = 250;
    size_t read_size = 16 * 1024;
    uint64_t window_ms = 0; // the wait ends this long after it began; 0: only the rules end it
    size_t held_limit = 0;  // more held bytes end the wait; 0: no limit
};

enum class WaitStep { KeepWaiting, Pass, Fail };

struct FirstBytesProgress {
    uint64_t started = 0;
    uint64_t now = 0;
    size_t received = 0; // bytes off the wire, opened or not
};

// What a tier decides while it waits. The rules log their own lines, and send the ones that end
// the wait through FailDeviceWait.
class FirstBytesRules {
public:
    virtual ~FirstBytesRules() = default;
    // Once, with the read time-out set, before anything else.
    virtual void Begin(std::vector<uint8_t>& held, uint64_t now) {
        (void)held;
        (void)now;
    }
    // Before each read: whether what is held, or the time, ends the wait.
    virtual WaitStep Check(std::vector<uint8_t>& held, const FirstBytesProgress& progress) = 0;
    // The window has passed and Check kept waiting: the wait passes unless the rules fail it.
    virtual WaitStep WindowEnded(const std::vector<uint8_t>& held,
                                 const FirstBytesProgress& progress) {
        (void)held;
        (void)progress;
        return WaitStep::Pass;
    }
    // A read that timed out.
    virtual void Idle(const std::vector<uint8_t>& held) { (void)held; }
    // Bytes that arrived (within the held limit); the rules keep them in held or not.
    virtual WaitStep Arrived(std::span<const uint8_t> plain, std::vector<uint8_t>& held,
                             uint64_t now) = 0;
    // The lines of the ways the device ends the wait.
    virtual std::string LostLine(const DeviceRead& read) const = 0; // closed or failed
    virtual std::string UnopenedLine() const = 0;
    virtual std::string OverflowLine(size_t held_and_read) const = 0;
};

// Reads the device until the rules pass or fail, the held bytes would outgrow their limit, the
// device is lost, or quit comes (false). The read time-out is set back to 0 on every way out.
[[nodiscard]] bool AwaitFirstBytes(const DeviceWaitContext& context, FirstBytesRules& rules,
                                   const FirstBytesTimings& timings, std::vector<uint8_t>& held);

// ---- The driver-down hold

struct DriverHoldTimings {
    uint32_t read_timeout_ms = 250;
    size_t read_size = 16 * 1024;
    uint64_t dial_every_ms = 1000;     // the first dial is at once
    uint64_t announce_every_ms = 2000; // counted from the first announcement
    size_t held_limit = 65536;
};

struct DriverHoldRules {
    std::string prefix;  // of every line: "[bridge] " or "[bridge] wifi: "
    std::string dropped; // what the full-buffer line drops: "session" or "device"
    // That the driver is down (the intro and DriverStatus 4), as the tier sends it: each entry
    // one send.
    std::vector<std::vector<uint8_t>> announcement;
    std::vector<uint8_t> status_back; // DriverStatus 0
    // Dials the driver; true once it answered (the tier keeps the connection).
    std::function<bool()> dial;
};

// Tells the device that the driver is down and again every announce_every_ms, dials every
// dial_every_ms and keeps what the device sends in held. True once the driver answered and the
// device was told so; false when the device was lost, held too much or quit came. A failed first
// announcement ends the hold without a line.
[[nodiscard]] bool HoldDeviceWhileDriverDown(const DeviceWaitContext& context,
                                             const DriverHoldRules& rules,
                                             const DriverHoldTimings& timings,
                                             std::vector<uint8_t>& held);

} // namespace quillspring
