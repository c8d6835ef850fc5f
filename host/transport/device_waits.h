// The two waits of a socket session before its relay: the first bytes of a LAN device's stream,
// and the driver-down hold that keeps a device while the display driver does not answer. Both run
// on the session's thread and read the device with a short receive time-out, so that they see the
// quit signal; both send through the session's sender, as whole messages only, so the stream to the
// device stands between messages whenever they return. The loops are the ones every tier shares
// (host/stream/relay_waits.h); here are the socket's device end and lines. Portable: the socket's
// time-out, the reading of its last error, the clock and the driver dial are seams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/stream_socket.h"
#include "host/stream/relay_waits.h"
#include "host/transport/byte_channel.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "host/transport/socket_sessions.h"

namespace quillspring {

enum class ReadFailure { TimedOut, Reset, Other };

struct DeviceWaitSeams {
    std::function<void(uint32_t milliseconds)> set_receive_timeout; // 0: none
    // Why the device channel's last Read on this thread returned < 0.
    std::function<ReadFailure()> last_read_failure;
    std::function<int()> last_socket_error; // for the hold's read-failure line
    std::function<bool()> quit;
    std::function<uint64_t()> now_ms;
};

// Reads of 16 KiB with a 250 ms time-out for 2000 ms; what the device sends is never more than
// one read, since its first plaintext ends the wait.
inline constexpr FirstBytesTimings kSocketClientStart{250, 16 * 1024, 2000, 0};
inline constexpr uint32_t kDeviceWaitReadTimeoutMs = kSocketClientStart.read_timeout_ms;
inline constexpr uint64_t kClientStartWindowMs = kSocketClientStart.window_ms;

// Sends the HostTransports advisory, then waits up to 2000 ms for the device's first plaintext,
// which it appends to held. False when the device left, failed to open a record, sent bytes of
// which no record opened, or quit came. A device that stays silent for the whole window passes:
// the device app may wait for the driver's Hello before it speaks.
[[nodiscard]] bool AwaitSocketClientStart(IByteChannel& device, SealedDeviceSender& sender,
                                          RecordOpener& opener, bool encrypted,
                                          std::span<const uint8_t> host_transports,
                                          std::vector<uint8_t>& held, const DeviceWaitSeams& seams);

struct DriverHoldSeams {
    DeviceWaitSeams device;
    // Dials the display driver; null when it does not answer.
    std::function<std::unique_ptr<IStreamSocket>()> dial;
    std::vector<uint8_t> intro;       // sizeless Hello and the host's PeerVersion
    std::vector<uint8_t> status_down; // DriverStatus 4
    std::vector<uint8_t> status_back; // DriverStatus 0
};

// Reads of 16 KiB with a 250 ms time-out, a dial every 1000 ms, the announcement every 2000 ms,
// at most 64 KiB held.
inline constexpr DriverHoldTimings kSocketDriverHold{250, 16 * 1024, 1000, 2000, 65536};

// Keeps the device while the driver is down: tells it so every 2000 ms, dials every 1000 ms and
// keeps what the device sends (opened when encrypted, at most 64 KiB) for the relay to replay.
// Returns the driver's socket once it answers, else null.
std::unique_ptr<IStreamSocket>
HoldSocketWhileDriverDown(IByteChannel& device, SealedDeviceSender& sender, RecordOpener& opener,
                          bool encrypted, std::vector<uint8_t>& held, const DriverHoldSeams& seams);

} // namespace quillspring
