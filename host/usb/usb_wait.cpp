#include "host/usb/usb_wait.h"

#include <cstdarg>
#include <cstdio>

#include "common/stream_framing.h"
#include "host/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {
namespace {

unsigned long long Count(size_t n) {
    return n;
}

uint64_t Now(const UsbSessionIo& io) {
    return NowMilliseconds(io.clock);
}

bool Quitting(const UsbSessionIo& io) {
    return io.quitting && io.quitting();
}

void Failure(const UsbSessionIo& io, const char* format, ...) QS_PRINTF_FORMAT(2, 3);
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

// The IN pipe reads with a short time-out while the step runs and without one afterwards.
class TimedInReads {
public:
    explicit TimedInReads(const UsbSessionIo& io) : io_(io) {
        SetInPipeTimeout(io_.usb, io_.pipes.in, kUsbWaitReadTimeoutMs);
    }
    ~TimedInReads() { SetInPipeTimeout(io_.usb, io_.pipes.in, 0); }
    TimedInReads(const TimedInReads&) = delete;
    TimedInReads& operator=(const TimedInReads&) = delete;

private:
    const UsbSessionIo& io_;
};

bool WriteToPhone(const UsbSessionIo& io, std::span<const uint8_t> bytes) {
    size_t written = 0;
    return WritePipeFully(io.usb, io.pipes.out, bytes, written) == 0;
}

void ResetOutPipe(const UsbSessionIo& io) {
    const uint32_t err = io.usb.ResetPipe(io.pipes.out);
    if (err != 0) HostLog("[bridge] reset of the device OUT pipe failed (err=%lu)\n", err + 0ul);
}

// Sends the app its prompt; false when the phone failed.
bool PromptClient(const UsbSessionIo& io, std::span<const uint8_t> intro,
                  std::atomic<bool>& stream_ended_at_boundary) {
    const bool flush = !stream_ended_at_boundary.load();
    const uint64_t start = Now(io);
    const bool written = flush ? WriteToPhone(io, std::vector<uint8_t>(kDesyncFlushBytes, 0xFF))
                               : WriteToPhone(io, intro);
    if (!written) {
        Failure(io, "[bridge] waiting for client mode: device write failed — device gone\n");
        return false;
    }
    const unsigned long took = static_cast<unsigned long>(Now(io) - start);
    stream_ended_at_boundary = true;
    if (flush) {
        HostLog("[bridge] client spoke without a mode for %u ms on a stream cut mid-packet — "
                "%llu B desync flush sent (write took %lu ms), waiting for it to reconnect\n",
                static_cast<unsigned>(kClientModePromptMs), Count(kDesyncFlushBytes), took);
    } else {
        HostLog("[bridge] client spoke without a mode for %u ms (old session?) — sizeless Hello "
                "sent (write took %lu ms), waiting for its mode\n",
                static_cast<unsigned>(kClientModePromptMs), took);
    }
    return true;
}

} // namespace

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
    TimedInReads timed(io);
    std::vector<uint8_t> buffer(kUsbWaitReadSize);
    uint64_t first_byte = 0;
    bool prompted = false;
    uint64_t prompted_at = 0;
    bool said_waiting = false;

    if (!held.empty()) {
        first_byte = Now(io);
        ResetOutPipe(io);
        HostLog("[bridge] client +0 ms: %llu B carried from the drain, first type 0x%02X t=%llu\n",
                Count(held.size()), held[0], static_cast<unsigned long long>(first_byte));
    }
    while (!Quitting(io)) {
        if (!held.empty()) {
            const uint64_t now = Now(io);
            const bool mode_seen = FindClientModeFrame(held);
            switch (UsbModeWaitDecision(mode_seen, prompted, now - first_byte, now - prompted_at)) {
            case UsbModeWaitStep::Dial:
                if (!mode_seen) {
                    HostLog("[bridge] no client mode within %u ms — dialing the driver anyway\n",
                            static_cast<unsigned>(kClientModeDialMs));
                }
                return true;
            case UsbModeWaitStep::Prompt:
                prompted = true;
                prompted_at = now;
                if (!PromptClient(io, intro, stream_ended_at_boundary)) return false;
                break;
            case UsbModeWaitStep::KeepWaiting:
                break;
            }
        }

        uint32_t got = 0;
        const uint32_t err = io.usb.ReadPipe(io.pipes.in, buffer, got);
        if (err == kUsbErrorTimeout) {
            if (held.empty() && !said_waiting) {
                said_waiting = true;
                HostLog("[bridge] accessory open, waiting for the client to speak before dialing "
                        "the driver\n");
            }
            continue;
        }
        if (err != 0) {
            Failure(io, "[bridge] waiting for client: device read failed (err=%lu) — device gone\n",
                    err + 0ul);
            return false;
        }
        if (got == 0) continue;
        const std::span<const uint8_t> read(buffer.data(), got);
        if (held.size() + read.size() > kUsbHeldBytesLimit) {
            Failure(io,
                    "[bridge] waiting for client mode: pending buffer full — dropping session\n");
            return false;
        }
        const uint64_t now = Now(io);
        if (IsShortByeFrame(read)) {
            HostLog(
                "[bridge] client Bye while waiting for its mode — dropping %llu held B, waiting "
                "for it to connect t=%llu\n",
                Count(held.size()), static_cast<unsigned long long>(now));
            held.clear();
            prompted = false;
            continue;
        }
        if (held.empty()) {
            first_byte = now;
            ResetOutPipe(io);
        }
        HostLog("[bridge] client +%llu ms: %lu B, first type 0x%02X t=%llu\n",
                static_cast<unsigned long long>(now - first_byte), got + 0ul, read[0],
                static_cast<unsigned long long>(now));
        held.insert(held.end(), read.begin(), read.end());
    }
    return false;
}

DriverConnection HoldWhileDriverDown(const UsbSessionIo& io, std::span<const uint8_t> intro,
                                     const DriverDialer& dial, std::vector<uint8_t>& held) {
    TimedInReads timed(io);
    std::vector<uint8_t> driver_down(intro.begin(), intro.end());
    const std::vector<uint8_t> status = MakeDriverStatusMessage(kDriverStatusUnreachable);
    driver_down.insert(driver_down.end(), status.begin(), status.end());
    if (!WriteToPhone(io, driver_down)) return nullptr;

    std::vector<uint8_t> buffer(kUsbWaitReadSize);
    bool dialed_once = false;
    uint64_t last_dial = 0;
    uint64_t last_probe = Now(io);
    while (!Quitting(io)) {
        const uint64_t now = Now(io);
        if (!dialed_once || now - last_dial >= kHoldRedialMs) {
            dialed_once = true;
            last_dial = now;
            if (DriverConnection driver = dial()) {
                if (!WriteToPhone(io, MakeDriverStatusMessage(kDriverStatusBack))) return nullptr;
                return driver;
            }
        }
        if (now - last_probe >= kHoldProbeMs) {
            last_probe = now;
            if (!WriteToPhone(io, driver_down)) {
                Failure(io, "[bridge] driver-down hold: device write failed — device gone\n");
                return nullptr;
            }
        }
        uint32_t got = 0;
        const uint32_t err = io.usb.ReadPipe(io.pipes.in, buffer, got);
        if (err == kUsbErrorTimeout) continue;
        if (err != 0) {
            Failure(io, "[bridge] driver-down hold: device read failed (err=%lu) — device gone\n",
                    err + 0ul);
            return nullptr;
        }
        if (held.size() + got > kUsbHeldBytesLimit) {
            Failure(io,
                    "[bridge] driver-down hold: pending buffer full (%llu B) — dropping "
                    "session\n",
                    Count(held.size() + got));
            return nullptr;
        }
        held.insert(held.end(), buffer.begin(), buffer.begin() + got);
    }
    return nullptr;
}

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
    return !first;
}

void DrainAfterBye(const UsbSessionIo& io, std::vector<uint8_t>& kept) {
    TimedInReads timed(io);
    std::vector<uint8_t> buffer(kUsbWaitReadSize);
    const uint64_t start = Now(io);
    uint64_t last_bytes = start;
    constexpr int kDrainDiscardsLogged = 8;
    int discards_logged = 0;
    while (!Quitting(io) && Now(io) - last_bytes < kDrainQuietMs) {
        uint32_t got = 0;
        const uint32_t err = io.usb.ReadPipe(io.pipes.in, buffer, got);
        if (err == kUsbErrorTimeout || (err == 0 && got == 0)) continue;
        if (err != 0) break;
        const std::span<const uint8_t> read(buffer.data(), got);
        const uint64_t now = Now(io);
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
        ++discards_logged;
        last_bytes = now;
    }
}

} // namespace quillspring
