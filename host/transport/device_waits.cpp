#include "host/transport/device_waits.h"

#include "host/log.h"

namespace quillspring {
namespace {

// Restores the socket's receive time-out on every way out.
class ReceiveTimeout {
public:
    ReceiveTimeout(const DeviceWaitSeams& seams, uint32_t ms) : seams_(seams) {
        seams_.set_receive_timeout(ms);
    }
    ~ReceiveTimeout() { seams_.set_receive_timeout(0); }
    ReceiveTimeout(const ReceiveTimeout&) = delete;
    ReceiveTimeout& operator=(const ReceiveTimeout&) = delete;

private:
    const DeviceWaitSeams& seams_;
};

class HeldCount {
public:
    HeldCount() { ++HeldSocketSessions; }
    ~HeldCount() { --HeldSocketSessions; }
    HeldCount(const HeldCount&) = delete;
    HeldCount& operator=(const HeldCount&) = delete;
};

const char* ClosedHow(int got, const DeviceWaitSeams& seams) {
    if (got == 0) return "FIN";
    return seams.last_read_failure() == ReadFailure::Reset ? "reset" : "error";
}

} // namespace

bool AwaitSocketClientStart(IByteChannel& device, SealedDeviceSender& sender, RecordOpener& opener,
                            bool encrypted, std::span<const uint8_t> host_transports,
                            std::vector<uint8_t>& held, const DeviceWaitSeams& seams) {
    if (!sender.Send(host_transports)) {
        HostLog("[bridge] wifi: device left before the session started\n");
        return false;
    }
    ReceiveTimeout timeout(seams, kDeviceWaitReadTimeoutMs);
    const uint64_t start = seams.now_ms();
    std::vector<uint8_t> buffer(kDeviceWaitReadSize);
    size_t received = 0;
    while (held.empty() && !seams.quit() && seams.now_ms() - start < kClientStartWindowMs) {
        const int got = device.Read(buffer.data(), buffer.size());
        if (got < 0 && seams.last_read_failure() == ReadFailure::TimedOut) continue;
        if (got <= 0) {
            HostLog("[bridge] wifi: pairing check closed (%s) - no session, display untouched\n",
                    ClosedHow(got, seams));
            return false;
        }
        received += static_cast<size_t>(got);
        const std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(got));
        if (!encrypted) {
            held.insert(held.end(), bytes.begin(), bytes.end());
        } else if (!opener.Feed(bytes, held)) {
            HostLog("[bridge] wifi: device->host auth/length failure before the session; "
                    "dropping\n");
            return false;
        }
    }
    if (encrypted && received > 0 && held.empty() && !seams.quit()) {
        HostLog("[bridge] wifi: client sent %zu B in %lu ms but no record opened - wrong key or a "
                "clear-text client; dropping, display untouched\n",
                received, static_cast<unsigned long>(kClientStartWindowMs));
        return false;
    }
    return !seams.quit();
}

std::unique_ptr<IStreamSocket> HoldSocketWhileDriverDown(IByteChannel& device,
                                                         SealedDeviceSender& sender,
                                                         RecordOpener& opener, bool encrypted,
                                                         std::vector<uint8_t>& held,
                                                         const DriverHoldSeams& seams) {
    const DeviceWaitSeams& wait = seams.device;
    HeldCount counted;
    ReceiveTimeout timeout(wait, kDeviceWaitReadTimeoutMs);
    auto announce = [&] { return sender.Send(seams.intro) && sender.Send(seams.status_down); };
    if (!announce()) return nullptr;
    uint64_t last_announce = wait.now_ms();
    bool dialled_once = false;
    uint64_t last_dial = 0;
    std::vector<uint8_t> buffer(kDeviceWaitReadSize);
    std::vector<uint8_t> opened;
    while (!wait.quit()) {
        const uint64_t now = wait.now_ms();
        if (!dialled_once || now - last_dial >= kHoldDialEveryMs) {
            dialled_once = true;
            last_dial = now;
            if (std::unique_ptr<IStreamSocket> driver = seams.dial()) {
                if (sender.Send(seams.status_back)) return driver;
                return nullptr; // the device is gone; the driver link closes with it
            }
        }
        if (now - last_announce >= kHoldAnnounceEveryMs) {
            last_announce = now;
            if (!announce()) {
                HostLog("[bridge] wifi: driver-down hold: device write failed \xE2\x80\x94 device "
                        "gone\n");
                return nullptr;
            }
        }
        const int got = device.Read(buffer.data(), buffer.size());
        if (got == 0) {
            HostLog("[bridge] wifi: driver-down hold: device closed the connection\n");
            return nullptr;
        }
        if (got < 0) {
            if (wait.last_read_failure() == ReadFailure::TimedOut) continue;
            HostLog("[bridge] wifi: driver-down hold: device read failed (%d) \xE2\x80\x94 device "
                    "gone\n",
                    wait.last_socket_error ? wait.last_socket_error() : -1);
            return nullptr;
        }
        const std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(got));
        opened.clear();
        if (encrypted && !opener.Feed(bytes, opened)) {
            HostLog("[bridge] wifi: driver-down hold: device->host auth/length failure; "
                    "dropping\n");
            return nullptr;
        }
        const std::span<const uint8_t> plain = encrypted ? std::span<const uint8_t>(opened) : bytes;
        if (held.size() + plain.size() > kHoldMaxHeldBytes) {
            HostLog("[bridge] wifi: driver-down hold: pending buffer full (%zu B) \xE2\x80\x94 "
                    "dropping device\n",
                    held.size() + plain.size());
            return nullptr;
        }
        held.insert(held.end(), plain.begin(), plain.end());
    }
    return nullptr;
}

} // namespace quillspring
