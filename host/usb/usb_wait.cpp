/*
 * Runs the USB session's waits on the open accessory by adapting its pipes to the shared wait
 * loops. PipeWaitingDevice turns IN-pipe reads into DeviceRead results and sends whole writes to
 * the OUT pipe. ClientModeRules plugs into AwaitFirstBytes to decide when the app has spoken, and
 * HoldWhileDriverDown fills DriverHoldRules for HoldDeviceWhileDriverDown. Each step takes one
 * UsbSessionIo, whose clock, quit check and failure sink are read between reads. DrainAfterBye
 * reads the IN pipe itself under TimedInReads, discarding leftovers until a quiet second passes or
 * a read opens the app's next connection.
 */
#include "host/usb/usb_wait.h"

#include <cstdarg>
#include <cstdio>

#include "common/stream_framing.h"
#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {
namespace {

// Every elapsed time in this file is the difference of two readings from this one clock. Mixing
// clocks would break the 300, 1500 and 1000 ms thresholds.
uint64_t Now(const UsbSessionIo& io) {
    return NowMilliseconds(io.clock);
}

// An empty quitting function counts as "not quitting", so a UsbSessionIo without one never ends a
// wait this way.
bool Quitting(const UsbSessionIo& io) {
    return io.quitting && io.quitting();
}

void Failure(const UsbSessionIo& io, const char* format, ...) QS_PRINTF_FORMAT(2, 3);
// Formats into a 256-byte line; vsnprintf truncates longer text. The line goes to the session's
// failure sink when one is set, otherwise straight to the log. Passing it through "%s" keeps any %
// in the formatted text from being read as a format again.
void Failure(const UsbSessionIo& io, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (io.failure) {
        io.failure(line);
    } else {
        HostLog("%s", line);
    }
}

// The IN pipe reads with a short time-out while the drain runs and without one afterwards.
class TimedInReads {
public:
    // The constructor sets the 250 ms time-out and the destructor restores 0 on every way out of
    // DrainAfterBye, including the early return after a connect burst. Copying is deleted so the
    // restore runs once. io must outlive this object.
    explicit TimedInReads(const UsbSessionIo& io) : io_(io) {
        SetInPipeTimeout(io_.usb, io_.pipes.in, kUsbWaitReadTimeoutMs);
    }
    ~TimedInReads() { SetInPipeTimeout(io_.usb, io_.pipes.in, 0); }
    TimedInReads(const TimedInReads&) = delete;
    TimedInReads& operator=(const TimedInReads&) = delete;

private:
    const UsbSessionIo& io_;
};

// The byte count is dropped. The result is true only when every byte went, so a write that moved
// part of the bytes and then failed reads simply as false.
bool WriteToPhone(const UsbSessionIo& io, std::span<const uint8_t> bytes) {
    size_t written = 0;
    return WritePipeFully(io.usb, io.pipes.out, bytes, written) == 0;
}

// A failed reset is only logged and the wait goes on. `err + 0ul` widens the code to unsigned long
// to match %lu.
void ResetOutPipe(const UsbSessionIo& io) {
    const uint32_t err = io.usb.ResetPipe(io.pipes.out);
    if (err != 0) HostLog("[bridge] reset of the device OUT pipe failed (err=%lu)\n", err + 0ul);
}

// The accessory as the waits read it: the IN pipe with its transfer time-out, whole writes to
// the OUT pipe. A zero-length read carries no bytes; the phone never "closes".
class PipeWaitingDevice final : public IWaitingDevice {
public:
    explicit PipeWaitingDevice(const UsbSessionIo& io) : io_(io) {}

    void SetReadTimeout(uint32_t milliseconds) override {
        SetInPipeTimeout(io_.usb, io_.pipes.in, milliseconds);
    }
    // A time-out returns the default-constructed DeviceRead, not a failure, so the wait loop can
    // look at its clock and quit signal. Any other code becomes Failed with the text "err=<code>",
    // which LostLine prints (for example "err=31").
    DeviceRead Read(std::span<uint8_t> buffer) override {
        DeviceRead read;
        uint32_t got = 0;
        const uint32_t err = io_.usb.ReadPipe(io_.pipes.in, buffer, got);
        if (err == kUsbErrorTimeout) return read;
        if (err != 0) {
            read.kind = DeviceRead::Kind::Failed;
            read.error = "err=" + std::to_string(err);
            return read;
        }
        read.kind = DeviceRead::Kind::Bytes;
        // raw and plain both carry `got`: bytes on the cable are used as read, with nothing
        // decoded. plain views the caller's buffer, so it is valid only until the next read into
        // it.
        read.raw = got;
        read.plain = buffer.first(got);
        return read;
    }
    bool Send(std::span<const uint8_t> bytes) override { return WriteToPhone(io_, bytes); }

private:
    const UsbSessionIo& io_;
};

// The context refers to `device`, so the device must live as long as the context. Both are built
// and used within one call of WaitForClientMode or HoldWhileDriverDown.
DeviceWaitContext WaitContext(const UsbSessionIo& io, IWaitingDevice& device) {
    return {device, io.clock, io.quitting, io.failure};
}

// Sends the app its prompt; false when the phone failed.
bool PromptClient(const UsbSessionIo& io, std::span<const uint8_t> intro,
                  std::atomic<bool>& stream_ended_at_boundary) {
    // A false flag means the last stream to the phone stopped inside a message. In that case
    // 262144 bytes of 0xFF go instead of the intro, and the log says the app is expected to
    // reconnect.
    const bool flush = !stream_ended_at_boundary.load();
    const uint64_t start = Now(io);
    const bool written = flush ? WriteToPhone(io, std::vector<uint8_t>(kDesyncFlushBytes, 0xFF))
                               : WriteToPhone(io, intro);
    if (!written) {
        Failure(io, "[bridge] waiting for client mode: device write failed — device gone\n");
        return false;
    }
    const unsigned long took = static_cast<unsigned long>(Now(io) - start);
    // The flag is set only after a successful write, because either prompt leaves the stream at a
    // message boundary. After a failed write the flag keeps its old value.
    stream_ended_at_boundary = true;
    if (flush) {
        // The first %u prints kClientModePromptMs (300), the threshold, not the time actually
        // measured since the first byte.
        HostLog("[bridge] client spoke without a mode for %u ms on a stream cut mid-packet — "
                "%zu B desync flush sent (write took %lu ms), waiting for it to reconnect\n",
                static_cast<unsigned>(kClientModePromptMs), kDesyncFlushBytes, took);
    } else {
        HostLog("[bridge] client spoke without a mode for %u ms (old session?) — sizeless Hello "
                "sent (write took %lu ms), waiting for its mode\n",
                static_cast<unsigned>(kClientModePromptMs), took);
    }
    return true;
}

// The app has spoken once the held bytes hold its ClientMode, or once it was prompted and had its
// time to answer. A short Bye starts the wait over.
class ClientModeRules final : public FirstBytesRules {
public:
    ClientModeRules(const UsbSessionIo& io, std::span<const uint8_t> intro,
                    std::atomic<bool>& stream_ended_at_boundary)
        : io_(io), intro_(intro), stream_ended_at_boundary_(stream_ended_at_boundary) {}

    // Bytes carried over from the drain start the timing at the wait's start, as if they had just
    // arrived. The OUT pipe is reset, just as it is for a first arrival. With nothing carried, the
    // timing waits for Arrived.
    void Begin(std::vector<uint8_t>& held, uint64_t now) override {
        if (held.empty()) return;
        first_byte_ = now;
        ResetOutPipe(io_);
        HostLog("[bridge] client +0 ms: %zu B carried from the drain, first type 0x%02X t=%llu\n",
                held.size(), held[0], static_cast<unsigned long long>(first_byte_));
    }

    // Both ages are unsigned differences. Before the prompt, prompted_at_ is 0 and the second age
    // is meaningless, but the decision ignores it while prompted_ is false. Example: first byte at
    // 10600, check at 10900 gives 300, so Prompt; prompted_at_ becomes 10900, so Dial once now
    // reaches 12400.
    WaitStep Check(std::vector<uint8_t>& held, const FirstBytesProgress& progress) override {
        // With nothing held there is no first-byte time yet, so no timer runs. Only arriving
        // bytes, a failure or quitting move on from here.
        if (held.empty()) return WaitStep::KeepWaiting;
        const bool mode_seen = FindClientModeFrame(held);
        switch (UsbModeWaitDecision(mode_seen, prompted_, progress.now - first_byte_,
                                    progress.now - prompted_at_)) {
        case UsbModeWaitStep::Dial:
            // The line is logged only when the dial comes from the time-out; a ClientMode that was
            // seen dials without it.
            if (!mode_seen) {
                HostLog("[bridge] no client mode within %u ms — dialing the driver anyway\n",
                        static_cast<unsigned>(kClientModeDialMs));
            }
            return WaitStep::Pass;
        case UsbModeWaitStep::Prompt:
            prompted_ = true;
            prompted_at_ = progress.now;
            return PromptClient(io_, intro_, stream_ended_at_boundary_) ? WaitStep::KeepWaiting
                                                                        : WaitStep::Fail;
        case UsbModeWaitStep::KeepWaiting:
            break;
        }
        return WaitStep::KeepWaiting;
    }

    // Logs once per wait, and only while nothing is held, so a wait that begins with drain bytes
    // never prints it.
    void Idle(const std::vector<uint8_t>& held) override {
        if (!held.empty() || said_waiting_) return;
        said_waiting_ = true;
        HostLog("[bridge] accessory open, waiting for the client to speak before dialing the "
                "driver\n");
    }

    WaitStep Arrived(std::span<const uint8_t> read, std::vector<uint8_t>& held,
                     uint64_t now) override {
        // The Bye itself is not held. Clearing prompted_ lets a new round prompt again.
        // first_byte_ is left as it is, but the next arrival finds held empty and restarts it
        // there, with a fresh OUT reset.
        if (IsShortByeFrame(read)) {
            HostLog("[bridge] client Bye while waiting for its mode — dropping %zu held B, waiting "
                    "for it to connect t=%llu\n",
                    held.size(), static_cast<unsigned long long>(now));
            held.clear();
            prompted_ = false;
            return WaitStep::KeepWaiting;
        }
        // The first bytes of a round fix the round's start and reset the OUT pipe. A round that
        // follows a Bye does both again.
        if (held.empty()) {
            first_byte_ = now;
            ResetOutPipe(io_);
        }
        HostLog("[bridge] client +%llu ms: %zu B, first type 0x%02X t=%llu\n",
                static_cast<unsigned long long>(now - first_byte_), read.size(), read[0],
                static_cast<unsigned long long>(now));
        held.insert(held.end(), read.begin(), read.end());
        return WaitStep::KeepWaiting;
    }

    std::string LostLine(const DeviceRead& read) const override {
        return "[bridge] waiting for client: device read failed (" + read.error +
               ") — device gone\n";
    }
    std::string UnopenedLine() const override { return {}; } // the cable carries no records
    std::string OverflowLine(size_t) const override {
        return "[bridge] waiting for client mode: pending buffer full — dropping session\n";
    }

private:
    const UsbSessionIo& io_;
    const std::span<const uint8_t> intro_;
    std::atomic<bool>& stream_ended_at_boundary_;
    // The time the current round's first held byte came. prompted_at_ has meaning only while
    // prompted_ is true.
    uint64_t first_byte_ = 0;
    bool prompted_ = false;
    uint64_t prompted_at_ = 0;
    bool said_waiting_ = false;
};

} // namespace

// Each transfer starts at the first unsent byte. A transfer that reports success but moves nothing
// returns kUsbErrorGenFailure, so the loop cannot spin forever. On failure, written tells how far
// it got. An empty span returns 0 without a transfer.
uint32_t WritePipeFully(IUsbInterface& usb, uint8_t pipe, std::span<const uint8_t> bytes,
                        size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        uint32_t moved = 0;
        const uint32_t err = usb.WritePipe(pipe, bytes.subspan(written), moved);
        if (err != 0) return err;
        if (moved == 0) return kUsbErrorGenFailure;
        written += moved;
    }
    return 0;
}

// A seen mode wins whatever the timers say. Both thresholds are inclusive: 299 ms keeps waiting
// and 300 prompts; 1499 keeps waiting and 1500 dials.
UsbModeWaitStep UsbModeWaitDecision(bool mode_seen, bool prompted, uint64_t ms_since_first_byte,
                                    uint64_t ms_since_prompt) {
    if (mode_seen) return UsbModeWaitStep::Dial;
    if (!prompted) {
        return ms_since_first_byte >= kClientModePromptMs ? UsbModeWaitStep::Prompt
                                                          : UsbModeWaitStep::KeepWaiting;
    }
    return ms_since_prompt >= kClientModeDialMs ? UsbModeWaitStep::Dial
                                                : UsbModeWaitStep::KeepWaiting;
}

bool WaitForClientMode(const UsbSessionIo& io, std::span<const uint8_t> intro,
                       std::atomic<bool>& stream_ended_at_boundary, std::vector<uint8_t>& held) {
    // The device and the rules live on this stack frame and are reached only through the context
    // during AwaitFirstBytes, which leaves the result in held.
    PipeWaitingDevice device(io);
    ClientModeRules rules(io, intro, stream_ended_at_boundary);
    return AwaitFirstBytes(WaitContext(io, device), rules, kUsbClientMode, held);
}

DriverConnection HoldWhileDriverDown(const UsbSessionIo& io, std::span<const uint8_t> intro,
                                     const DriverDialer& dial, std::vector<uint8_t>& held) {
    PipeWaitingDevice device(io);
    DriverConnection driver;
    DriverHoldRules rules;
    rules.prefix = "[bridge] ";
    rules.dropped = "session";
    // The intro and DriverStatus 4 go to the phone in one write.
    std::vector<uint8_t> driver_down(intro.begin(), intro.end());
    const std::vector<uint8_t> status = MakeDriverStatusMessage(kDriverStatusUnreachable);
    driver_down.insert(driver_down.end(), status.begin(), status.end());
    rules.announcement = {std::move(driver_down)};
    rules.status_back = MakeDriverStatusMessage(kDriverStatusBack);
    // Each attempt overwrites `driver`, so it holds the latest dial's result. The hold ends on the
    // first non-null one, and that connection is what gets returned.
    rules.dial = [&] {
        driver = dial();
        return driver != nullptr;
    };
    // A phone lost as the driver came back closes the new connection with it.
    if (!HoldDeviceWhileDriverDown(WaitContext(io, device), rules, kUsbDriverHold, held)) {
        return nullptr;
    }
    return driver;
}

// The read is walked frame by frame. Any frame that is not Complete under kHostReadMaxPayload
// rejects the read, and so does a first frame that is not an empty Resync. Example: an empty
// Resync (5 B) followed by a ClientName "Pixel" message, 15 B in all, passes.
bool OpensConnectBurst(std::span<const uint8_t> read) {
    bool first = true;
    while (!read.empty()) {
        const FrameView frame = ReadFrame(read, kHostReadMaxPayload);
        if (frame.status != FrameStatus::Complete) return false;
        if (first && (frame.type != static_cast<uint8_t>(StreamMessageType::Resync) ||
                      !frame.payload.empty())) {
            return false;
        }
        first = false;
        read = read.subspan(frame.used);
    }
    // An empty read leaves `first` true and so is false: at least one whole frame is needed.
    return !first;
}

void DrainAfterBye(const UsbSessionIo& io, std::vector<uint8_t>& kept) {
    TimedInReads timed(io);
    std::vector<uint8_t> buffer(kUsbWaitReadSize);
    const uint64_t start = Now(io);
    uint64_t last_bytes = start;
    constexpr int kDrainDiscardsLogged = 8;
    int discards_logged = 0;
    // The quiet second is counted from the last bytes, starting at the drain's start. Example:
    // reads at +100 and +900 move last_bytes to +900, so the loop ends at +1900 or within one 250
    // ms read after it.
    while (!Quitting(io) && Now(io) - last_bytes < kDrainQuietMs) {
        uint32_t got = 0;
        const uint32_t err = io.usb.ReadPipe(io.pipes.in, buffer, got);
        // A zero-length success is treated like a time-out: it carries nothing and does not
        // restart the quiet second.
        if (err == kUsbErrorTimeout || (err == 0 && got == 0)) continue;
        // Any other error ends the drain without a log, and `kept` is left as it was.
        if (err != 0) break;
        const std::span<const uint8_t> read(buffer.data(), got);
        const uint64_t now = Now(io);
        // The whole read is judged, so a burst counts only when it starts at the beginning of a
        // read. assign replaces whatever `kept` held before.
        if (OpensConnectBurst(read)) {
            kept.assign(read.begin(), read.end());
            HostLog("[bridge] post-BYE drain +%llu ms: %lu B opens a connect burst (first type "
                    "0x%02X) — kept t=%llu\n",
                    static_cast<unsigned long long>(now - start), got + 0ul, read[0],
                    static_cast<unsigned long long>(now));
            return;
        }
        // A phone that keeps sending must not fill the log with one line per read.
        if (discards_logged < kDrainDiscardsLogged) {
            HostLog("[bridge] post-BYE drain +%llu ms: %lu B, first type 0x%02X — discarded\n",
                    static_cast<unsigned long long>(now - start), got + 0ul, read[0]);
        } else if (discards_logged == kDrainDiscardsLogged) {
            HostLog("[bridge] post-BYE drain: the phone keeps sending; further discarded reads "
                    "are not logged\n");
        }
        // The counter keeps rising past 8, so the notice prints once, on the ninth discard.
        // Example: 50 discarded reads log 8 lines and one notice.
        ++discards_logged;
        last_bytes = now;
    }
}

} // namespace quillspring
