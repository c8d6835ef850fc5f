// The USB session's steps around the relay, on the pump's thread: waiting until the companion app
// has spoken (and its ClientMode, if it sends one, has come), holding the session while the
// display driver is down, and draining the phone's leftovers after a Bye. Each sets the IN pipe's
// time-out to 250 ms for its reads and back to 0 (none) before it returns, so that it can watch
// its clock and the quit signal between reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/stream/relay_waits.h"
#include "host/stream/session_clock.h"
#include "host/transport/byte_channel.h"
#include "host/usb/accessory_transport.h"
#include "host/usb/usb_device.h"

namespace quillspring {

inline constexpr uint32_t kUsbWaitReadTimeoutMs = 250;
inline constexpr size_t kUsbWaitReadSize = 16 * 1024;
// Device bytes kept before the driver link exists.
inline constexpr size_t kUsbHeldBytesLimit = 0x10000;
// The wait for the app's mode has no window of its own: the app's bytes decide.
inline constexpr FirstBytesTimings kUsbClientMode{kUsbWaitReadTimeoutMs, kUsbWaitReadSize, 0,
                                                  kUsbHeldBytesLimit};
inline constexpr uint64_t kClientModePromptMs = 300;
inline constexpr uint64_t kClientModeDialMs = 1500;
inline constexpr size_t kDesyncFlushBytes = 262144;
// A dial every 1000 ms, the intro and DriverStatus 4 again every 2000 ms.
inline constexpr DriverHoldTimings kUsbDriverHold{kUsbWaitReadTimeoutMs, kUsbWaitReadSize, 1000,
                                                  2000, kUsbHeldBytesLimit};
inline constexpr uint64_t kDrainQuietMs = 1000;

// The open accessory as the session's steps use it.
struct UsbSessionIo {
    IUsbInterface& usb;
    BulkPipePair pipes;
    MillisecondClock clock;
    std::function<bool()> quitting;
    // Logs a line that ends the pass (the pump says each once per phone). Empty: always logged.
    std::function<void(const std::string& line)> failure;
};

// A connection to the display driver; destroying it closes the connection.
using DriverConnection = std::unique_ptr<IByteChannel>;
using DriverDialer = std::function<DriverConnection()>;

// Writes every byte, in as many transfers as the pipe takes; 0 or the first failure's code.
uint32_t WritePipeFully(IUsbInterface& usb, uint8_t pipe, std::span<const uint8_t> bytes,
                        size_t& written);

enum class UsbModeWaitStep { KeepWaiting = 0, Prompt = 1, Dial = 2 };

// A ClientMode seen dials at once. Before the prompt: prompt 300 ms after the first byte. After
// it: dial 1500 ms after the prompt.
UsbModeWaitStep UsbModeWaitDecision(bool mode_seen, bool prompted, uint64_t ms_since_first_byte,
                                    uint64_t ms_since_prompt);

// Reads until the held bytes hold a ClientMode or the app has had its prompt and time to answer.
// The prompt is the driver-down intro (the placeholder Hello and the host's PeerVersion), or,
// when the last stream to the phone was cut inside a message, a flush of 262144 bytes of 0xFF;
// either way the stream then counts as ending at a boundary. A short Bye from the app empties
// the held bytes and starts the wait over. True when the driver should be dialed; false when the
// phone failed, held too much, or the host is quitting.
[[nodiscard]] bool WaitForClientMode(const UsbSessionIo& io, std::span<const uint8_t> intro,
                                     std::atomic<bool>& stream_ended_at_boundary,
                                     std::vector<uint8_t>& held);

// Tells the phone that the driver is down (the intro and DriverStatus 4, again every 2 s) and
// dials again every second, keeping what the phone sends meanwhile in held. The connection once
// the driver answers (the phone told DriverStatus 0), or null when the phone failed, held too
// much or the host is quitting.
DriverConnection HoldWhileDriverDown(const UsbSessionIo& io, std::span<const uint8_t> intro,
                                     const DriverDialer& dial, std::vector<uint8_t>& held);

// Whether a read after a Bye opens the app's next connection: whole messages (each payload at
// most 0x10000 bytes, the last one complete) of which the first is an empty Resync.
bool OpensConnectBurst(std::span<const uint8_t> read);

// Reads the phone's leftovers until it has been quiet for a second. A read that opens a new
// connection of the app ends the drain and becomes `kept`, for the next session.
void DrainAfterBye(const UsbSessionIo& io, std::vector<uint8_t>& kept);

} // namespace quillspring
