/*
 * Adapts a device byte channel to the wait loops that every tier shares. SocketWaitingDevice turns
 * each channel read into a DeviceRead, opening records through the session's RecordOpener when the
 * session is encrypted, and sends through the SealedDeviceSender. AwaitSocketClientStart sends the
 * host-transports bytes first, then runs AwaitFirstBytes with SocketClientStart's rules, which
 * pass on the first plaintext. HoldSocketWhileDriverDown counts itself in HeldSocketSessions while
 * it runs, hands HoldDeviceWhileDriverDown a dial that keeps the socket it gets, and returns that
 * socket only when the hold succeeds.
 */
#include "host/transport/device_waits.h"

#include <string>

#include "host/base/log.h"
#include "host/stream/relay_waits.h"

namespace quillspring {
namespace {

// Prefix shared by the lost and unopened lines and by the hold's rules.
constexpr char kWifi[] = "[bridge] wifi: ";

// The device socket as the waits read it: records opened when the session is sealed, sends
// through the session's sender.
class SocketWaitingDevice final : public IWaitingDevice {
public:
    // Stores references only: the channel, sender, opener and seams must outlive this object.
    SocketWaitingDevice(IByteChannel& channel, SealedDeviceSender& sender, RecordOpener& opener,
                        bool encrypted, const DeviceWaitSeams& seams)
        : channel_(channel), sender_(sender), opener_(opener), encrypted_(encrypted),
          seams_(seams) {}

    void SetReadTimeout(uint32_t milliseconds) override {
        seams_.set_receive_timeout(milliseconds);
    }

    DeviceRead Read(std::span<uint8_t> buffer) override {
        DeviceRead read;
        // The buffer's capacity bounds the read; what comes back is judged by the sign of got
        // below.
        const int got = channel_.Read(buffer.data(), buffer.size());
        if (got == 0) {
            read.kind = DeviceRead::Kind::Closed;
            return read;
        }
        if (got < 0) {
            const ReadFailure failure = seams_.last_read_failure();
            // A time-out is not a failure: the default DeviceRead goes back unchanged, so the loop
            // gets control between reads and can see quit.
            if (failure == ReadFailure::TimedOut) return read;
            read.kind = DeviceRead::Kind::Failed;
            // Reset is kept apart so the lost line can say "reset" rather than "error".
            read.reset = failure == ReadFailure::Reset;
            // Without a socket-error seam the line shows -1.
            read.error = std::to_string(seams_.last_socket_error ? seams_.last_socket_error() : -1);
            return read;
        }
        read.kind = DeviceRead::Kind::Bytes;
        read.raw = static_cast<size_t>(got);
        // Until opened, plain points into the caller's buffer.
        read.plain = buffer.first(read.raw);
        if (!encrypted_) return read;
        // opened_ is reused across reads and cleared, so plain holds only this read's records; it
        // stays valid until the next Read.
        opened_.clear();
        // If Feed succeeds but adds nothing, the read is still Bytes with raw counting what
        // arrived and an empty plain.
        if (!opener_.Feed(read.plain, opened_)) {
            // A read that failed to open carries no plaintext, so none of its bytes reach held.
            read.kind = DeviceRead::Kind::Unopened;
            read.plain = {};
            return read;
        }
        read.plain = opened_;
        return read;
    }

    bool Send(std::span<const uint8_t> bytes) override { return sender_.Send(bytes); }

private:
    IByteChannel& channel_;
    SealedDeviceSender& sender_;
    RecordOpener& opener_;
    const bool encrypted_;
    const DeviceWaitSeams& seams_;
    std::vector<uint8_t> opened_;
};

// The first plaintext starts the session; a silent device passes when the window ends, but one
// that sent bytes of which no record opened is refused.
class SocketClientStart final : public FirstBytesRules {
public:
    explicit SocketClientStart(bool encrypted) : encrypted_(encrypted) {}

    WaitStep Check(std::vector<uint8_t>& held, const FirstBytesProgress&) override {
        // Passes as soon as Arrived has held any plaintext; an empty held keeps the wait going.
        return held.empty() ? WaitStep::KeepWaiting : WaitStep::Pass;
    }
    WaitStep WindowEnded(const std::vector<uint8_t>&, const FirstBytesProgress& progress) override {
        // At window end only an encrypted session that received bytes fails: an unencrypted or
        // silent device passes.
        if (!encrypted_ || progress.received == 0) return WaitStep::Pass;
        HostLog("[bridge] wifi: client sent %zu B in %lu ms but no record opened - wrong key or a "
                "clear-text client; dropping, display untouched\n",
                progress.received, static_cast<unsigned long>(kSocketClientStart.window_ms));
        return WaitStep::Fail;
    }
    WaitStep Arrived(std::span<const uint8_t> plain, std::vector<uint8_t>& held,
                     uint64_t) override {
        // Only appends; whether to stop is left to Check on the next step.
        held.insert(held.end(), plain.begin(), plain.end());
        return WaitStep::KeepWaiting;
    }
    std::string LostLine(const DeviceRead& read) const override {
        // Closed reads as FIN; any other loss reads as reset or error by the read's reset flag.
        const char* how = read.kind == DeviceRead::Kind::Closed ? "FIN"
                          : read.reset                          ? "reset"
                                                                : "error";
        return std::string(kWifi) + "pairing check closed (" + how +
               ") - no session, display untouched\n";
    }
    std::string UnopenedLine() const override {
        return std::string(kWifi) + "device->host auth/length failure before the session; "
                                    "dropping\n";
    }
    std::string OverflowLine(size_t) const override { return {}; } // no limit

private:
    const bool encrypted_;
};

// Counts a held session in HeldSocketSessions for exactly its scope. Copying is deleted because a
// copy would skip the increment yet still decrement when destroyed, leaving the count one low.
class HeldCount {
public:
    HeldCount() { ++HeldSocketSessions; }
    ~HeldCount() { --HeldSocketSessions; }
    HeldCount(const HeldCount&) = delete;
    HeldCount& operator=(const HeldCount&) = delete;
};

} // namespace

bool AwaitSocketClientStart(IByteChannel& device, SealedDeviceSender& sender, RecordOpener& opener,
                            bool encrypted, std::span<const uint8_t> host_transports,
                            std::vector<uint8_t>& held, const DeviceWaitSeams& seams) {
    // The advisory goes out before any read; a failed send ends the session without waiting.
    if (!sender.Send(host_transports)) {
        HostLog("[bridge] wifi: device left before the session started\n");
        return false;
    }
    // The device wrapper and the rules live on this frame for the whole wait and are gone when it
    // returns.
    SocketWaitingDevice waiting(device, sender, opener, encrypted, seams);
    SocketClientStart rules(encrypted);
    return AwaitFirstBytes({waiting, seams.now_ms, seams.quit, {}}, rules, kSocketClientStart,
                           held);
}

std::unique_ptr<IStreamSocket> HoldSocketWhileDriverDown(IByteChannel& device,
                                                         SealedDeviceSender& sender,
                                                         RecordOpener& opener, bool encrypted,
                                                         std::vector<uint8_t>& held,
                                                         const DriverHoldSeams& seams) {
    // Constructed first, so the count covers the whole hold and drops on every return path.
    HeldCount counted;
    SocketWaitingDevice waiting(device, sender, opener, encrypted, seams.device);
    std::unique_ptr<IStreamSocket> driver;
    DriverHoldRules rules;
    rules.prefix = kWifi;
    rules.dropped = "device";
    rules.announcement = {seams.intro, seams.status_down};
    rules.status_back = seams.status_back;
    // The lambda stores each dialed socket in driver by reference and tells the hold whether the
    // driver answered.
    rules.dial = [&] {
        driver = seams.dial();
        return driver != nullptr;
    };
    const DeviceWaitContext context{waiting, seams.device.now_ms, seams.device.quit, {}};
    // A device lost as the driver came back closes the new link with it.
    if (!HoldDeviceWhileDriverDown(context, rules, kSocketDriverHold, held)) return nullptr;
    // driver holds the socket stored by the dial that answered; on failure it is destroyed here
    // along with the rest of the frame.
    return driver;
}

} // namespace quillspring
