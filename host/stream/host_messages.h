// The messages the host itself writes into a device stream, and the small readings of device bytes
// that the transports make before a session's inspector runs. Every builder returns one whole
// message (header and payload). Portable; the performance-counter frequency comes from the
// platform (performance_frequency.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/stream_framing.h"
#include "common/text_kit.h" // CutAtUtf8Boundary, which these names are cut with

namespace quillspring {

// The display driver's listener; fixed, not a setting.
inline constexpr const char* kDisplayDriverHost = "127.0.0.1";
inline constexpr uint16_t kDisplayDriverPort = 27184;

// Names the host passes on (device names, the foreground application) are at most this long.
inline constexpr size_t kMaxAnnouncedNameBytes = 63;

// The longest device message payload the host reads (the driver itself takes longer ones). A
// longer message is relayed all the same and passed over by the host's readers.
inline constexpr uint32_t kHostReadMaxPayload = 0x10000;

// DriverStatus values.
inline constexpr uint8_t kDriverStatusUnreachable = 4;
inline constexpr uint8_t kDriverStatusBack = 0;

// The five bytes 09 00 00 00 00.
std::vector<uint8_t> MakeByeMessage();
// A Hello that tells a device held before the driver has answered that a stream is coming, with
// no size and no encoder yet (placeholder flag set, encoder kind 0).
std::vector<uint8_t> MakeSizelessHello(uint64_t performanceCounterFrequency);
// The sizeless Hello followed by the host's PeerVersion message.
std::vector<uint8_t> MakeDriverDownIntro(uint64_t performanceCounterFrequency,
                                         std::span<const uint8_t> hostPeerVersion);
std::vector<uint8_t> MakeForegroundAppMessage(std::string_view name);
std::vector<uint8_t> MakeDriverStatusMessage(uint8_t value);
std::vector<uint8_t> MakeHostTransportsMessage(uint8_t value);

// 1 when the iPhone/iPad cable tier is off, else 2 when Apple Mobile Device Service was found
// unreachable, else 0.
uint8_t HostTransportsValue(bool usbmuxTierOff, bool appleServiceUnreachable);

// True when held holds a complete ClientMode message with a payload of at least 12 bytes. Frames
// before it are walked by their declared length, up to the inspector's reading limit.
bool FindClientModeFrame(std::span<const uint8_t> held);
// True when a read is exactly one Bye message: type 9, a payload of at most 4 bytes, and the read
// ends where that message ends (an incomplete Bye is not one).
bool IsShortByeFrame(std::span<const uint8_t> read);

// The device name for logs and notices: control bytes become spaces, cut to 63 bytes on a UTF-8
// character boundary, trailing spaces removed.
std::string SanitizeDeviceName(std::span<const uint8_t> name);
// The foreground application's executable name: the part after the last "\" or "/", control bytes
// dropped, A-Z lowered, leading and trailing spaces removed, cut to 63 bytes on a UTF-8 character
// boundary.
std::string SanitizeAppName(std::string_view path);

// How the support report and the log name a Hello's encoder kind.
const char* EncoderKindName(uint8_t kind);

} // namespace quillspring
