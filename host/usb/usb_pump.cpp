/*
 * Serves one phone per pass until the quit signal holds, and Run waits between passes for the time
 * each pass returns. A pass marks the state Searching, opens the accessory interface (sending the
 * accessory handshake while it is absent) and finds its bulk pipe pair. It then hands the
 * interface to Session, which waits for the app's client mode, dials the driver or holds until it
 * answers, publishes the connection and runs the relay. The pump shares UsbProcessState with the
 * rest of the host through env.usb: bridge_state, handshake_notices, the driver slot and the bye
 * request. Bytes that the drain keeps after a Bye stay in kept_ for the next session, and Failure
 * logs each line once per phone.
 */
#include "host/usb/usb_pump.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/usb_accessory_ids.h"
#include "host/base/log.h"
#include "host/stream/peer_version.h"
#include "host/stream/performance_frequency.h"

namespace quillspring {
namespace {

class UsbPump {
public:
    // state_ binds to env.usb, so every state change here is seen by whoever else holds the
    // environment; env and seams are kept by reference and must outlive the pump.
    UsbPump(const UsbRelayEnvironment& env, const UsbPumpSeams& seams)
        : env_(env), seams_(seams), state_(env.usb) {}

    void Run() {
        while (!Quitting()) {
            const uint32_t wait_ms = Pass();
            // A zero wait means a pass saw the quit, so the loop rechecks Quitting at once instead
            // of calling the wait seam.
            if (wait_ms != 0) seams_.wait(wait_ms);
        }
    }

private:
    // An empty quitting function counts as never quitting.
    bool Quitting() const { return env_.quitting && env_.quitting(); }
    uint64_t Now() const { return NowMilliseconds(env_.session.clock); }

    // One pass; the wait before the next (0 when quitting).
    uint32_t Pass() {
        state_.bridge_state = UsbBridgeState::Searching;
        // The reset comes before any open, so an arrival left over from an earlier pass cannot cut
        // this pass's retry wait to nothing.
        seams_.reset_arrival();
        std::unique_ptr<IUsbInterface> usb = OpenAccessory();
        if (!usb) {
            if (Quitting()) return 0;
            Failure("[bridge] accessory interface not available; retrying\n");
            return kUsbPassRetryMs;
        }
        const std::optional<BulkPipePair> pipes = FindBulkPipePair(*usb);
        if (!pipes) {
            Failure("[bridge] no bulk pipe pair on accessory interface; retrying\n");
            return kUsbPassRetryMs;
        }
        ConfigureAccessoryPipes(*usb, *pipes);
        HostLog("[bridge] accessory bulk open (in=0x%02X out=0x%02X) t=%llu\n", pipes->in,
                pipes->out, static_cast<unsigned long long>(Now()));
        // Notices gathered while the handshake was sent are cleared once the accessory is open, so
        // they do not carry into the session.
        state_.handshake_notices = HandshakeNotice::None;
        state_.bridge_state = UsbBridgeState::Connecting;
        return Session(*usb, *pipes);
    }

    std::unique_ptr<IUsbInterface> OpenAccessory() {
        std::unique_ptr<IUsbInterface> usb =
            OpenWinUsbInterface(seams_.access, kAoaAccessoryInterfaceGuid);
        // The first open skips the handshake; after that there are up to 40 tries of reset, open,
        // handshake and a 1000 ms wait. A phone that never appears costs about 40 s here plus the
        // 2000 ms retry, about 42 s per pass.
        for (int i = 0; !usb && i < kUsbHandshakeTries && !Quitting(); ++i) {
            seams_.reset_arrival();
            usb = OpenWinUsbInterface(seams_.access, kAoaAccessoryInterfaceGuid);
            if (usb) break;
            (void)SendAccessoryHandshake(seams_.access, state_.handshake_notices);
            seams_.wait(kUsbHandshakeWaitMs);
        }
        return usb;
    }

    uint32_t Session(IUsbInterface& usb, BulkPipePair pipes) {
        // Failure lines raised inside the session go through the same once-per-phone log as the
        // pass's own.
        const UsbSessionIo io{usb, pipes, env_.session.clock, env_.quitting,
                              [this](const std::string& line) { Failure(line); }};
        const std::vector<uint8_t> intro = MakeDriverDownIntro(
            PerformanceCounterFrequency(), MakeHostPeerVersion(env_.session.verdict.Current()));
        // The drain's bytes are taken and kept_ is left empty, so each kept burst is replayed into
        // one session only.
        std::vector<uint8_t> held = std::exchange(kept_, {});
        if (!WaitForClientMode(io, intro, state_.stream_ended_at_boundary, held)) {
            return Quitting() ? 0 : kUsbPassRetryMs;
        }
        DriverConnection driver = seams_.dial_driver();
        if (!driver) {
            HostLog("[bridge] driver not listening on %s:%u (driver down / pool full?) — holding "
                    "session, honest status to client\n",
                    kDisplayDriverHost, static_cast<unsigned>(seams_.driver_port));
            state_.bridge_state = UsbBridgeState::WaitingForDriver;
            driver = HoldWhileDriverDown(io, intro, seams_.dial_driver, held);
            if (!driver) return Quitting() ? 0 : kUsbPassRetryMs;
            HostLog("[bridge] driver is back after hold — pumping\n");
        }
        // A quit that came after the dial finds the connection published, or stops it here.
        if (!state_.driver_slot.Publish(*driver, env_.quitting)) return 0;
        // A request raised while no session ran must not end this one.
        state_.bye.Clear();
        HostLog("[bridge] connected to driver; pumping\n");
        state_.bridge_state = UsbBridgeState::Streaming;
        // After a session streams, failure lines may be logged again for the same phone.
        said_.clear();

        // The held client bytes move into the relay, which replays them to the driver first; it
        // returns true when the session ended by a Bye.
        const bool bye = RunUsbRelay(env_, usb, pipes, *driver, std::move(held));
        // The slot is cleared before the connection is destroyed, so it never names a connection
        // that no longer exists.
        state_.driver_slot.Clear();
        driver.reset();
        if (bye) {
            // The drain may fill kept_ with the app's next connect burst, which the next Session
            // takes as its held bytes.
            DrainAfterBye(io, kept_);
            HostLog("[bridge] USB session dismissed (tray Disconnect or client Bye); waiting for "
                    "the client to connect again t=%llu\n",
                    static_cast<unsigned long long>(Now()));
        }
        state_.bridge_state = UsbBridgeState::Reconnecting;
        HostLog("[bridge] session ended; reconnecting t=%llu\n",
                static_cast<unsigned long long>(Now()));
        return kUsbAfterSessionMs;
    }

    // A line that ends a pass, said once for the phone on the cable.
    void Failure(const std::string& line) {
        std::string phone = seams_.access.FindInterfacePath(kAoaAccessoryInterfaceGuid);
        if (phone.empty()) phone = seams_.access.FindInterfacePath(kAoaHandshakeInterfaceGuid);
        // A different phone path starts a new set of said lines, so its failures are logged once
        // more.
        if (phone != phone_) {
            phone_ = std::move(phone);
            said_.clear();
        }
        // insert reports true only for a line not yet said to this phone.
        if (said_.insert(line).second) HostLog("%s", line.c_str());
    }

    const UsbRelayEnvironment& env_;
    const UsbPumpSeams& seams_;
    UsbProcessState& state_;
    std::vector<uint8_t> kept_; // the app's next connection, kept by the drain
    // The interface path of the phone that the lines in said_ were logged for.
    std::string phone_;
    std::set<std::string> said_;
};

} // namespace

// Blocks on the calling thread until the quit signal ends Run.
void RunUsbPump(const UsbRelayEnvironment& env, const UsbPumpSeams& seams) {
    UsbPump(env, seams).Run();
}

} // namespace quillspring
