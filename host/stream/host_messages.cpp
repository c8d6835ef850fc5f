/*
 * Builds the whole messages the host writes into a device stream, and reads small facts from raw
 * device bytes. Builders fill a payload and wrap it with MakeFrame or BuildHelloMessage.
 * FindClientModeFrame and IsShortByeFrame frame raw reads themselves. The two sanitizers turn
 * device and application names into bounded text for logs and announcements.
 */
#include "host/stream/host_messages.h"

#include <algorithm>

#include "common/byte_io.h"
#include "common/stream_messages.h"

namespace quillspring {
namespace {

// The 8-bit value is widened to a 4-byte little-endian payload; for example, 4 becomes 04 00 00
// 00.
std::vector<uint8_t> MakeU32ValueMessage(StreamMessageType type, uint8_t value) {
    std::vector<uint8_t> payload;
    ByteWriter(payload).WriteU32Le(value);
    return MakeFrame(type, payload);
}

void TrimTrailingSpaces(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

} // namespace

std::vector<uint8_t> MakeByeMessage() {
    return MakeFrame(StreamMessageType::Bye);
}

std::vector<uint8_t> MakeSizelessHello(uint64_t performanceCounterFrequency) {
    HelloMessage hello;
    hello.flags = kHelloFlagPlaceholder;
    hello.encoderKind = static_cast<uint8_t>(EncoderKind::NotBound);
    hello.fpsNum = 60;
    hello.fpsDen = 1;
    hello.qpcFrequency = performanceCounterFrequency;
    return BuildHelloMessage(hello);
}

std::vector<uint8_t> MakeDriverDownIntro(uint64_t performanceCounterFrequency,
                                         std::span<const uint8_t> hostPeerVersion) {
    std::vector<uint8_t> intro = MakeSizelessHello(performanceCounterFrequency);
    // The host's PeerVersion bytes are appended as given, so the sizeless Hello and the
    // PeerVersion message go out in one buffer.
    intro.insert(intro.end(), hostPeerVersion.begin(), hostPeerVersion.end());
    return intro;
}

std::vector<uint8_t> MakeForegroundAppMessage(std::string_view name) {
    std::string cut(name);
    // The name is cut to 63 bytes on a UTF-8 boundary before framing, so an over-long name never
    // splits a character.
    CutAtUtf8Boundary(cut, kMaxAnnouncedNameBytes);
    return MakeFrame(StreamMessageType::ForegroundApp,
                     std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
}

std::vector<uint8_t> MakeDriverStatusMessage(uint8_t value) {
    return MakeU32ValueMessage(StreamMessageType::DriverStatus, value);
}

std::vector<uint8_t> MakeHostTransportsMessage(uint8_t value) {
    return MakeU32ValueMessage(StreamMessageType::HostTransports, value);
}

uint8_t HostTransportsValue(bool usbmuxTierOff, bool appleServiceUnreachable) {
    // The cable tier being off wins over the service check: (true, true) gives 1.
    if (usbmuxTierOff) return 1;
    return appleServiceUnreachable ? 2 : 0;
}

bool FindClientModeFrame(std::span<const uint8_t> held) {
    while (!held.empty()) {
        const FrameView frame = ReadFrame(held, kHostReadMaxPayload);
        // An incomplete frame or an over-long one ends the search with false, so a ClientMode
        // message behind either one is not found.
        if (frame.status != FrameStatus::Complete) return false;
        if (frame.type == static_cast<uint8_t>(StreamMessageType::ClientMode) &&
            ParseClientMode(frame.payload)) {
            return true;
        }
        held = held.subspan(frame.used);
    }
    return false;
}

bool IsShortByeFrame(std::span<const uint8_t> read) {
    if (read.size() < kFrameHeaderSize) return false;
    const FrameHeader header = DecodeFrameHeader(read.first<kFrameHeaderSize>());
    // The read must be exactly one frame: the five bytes from MakeByeMessage pass, but the same
    // five bytes followed by another message fail.
    return header.type == static_cast<uint8_t>(StreamMessageType::Bye) && header.length <= 4 &&
           read.size() == kFrameHeaderSize + header.length;
}

std::string SanitizeDeviceName(std::span<const uint8_t> name) {
    std::string out;
    out.reserve(std::min(name.size(), kMaxAnnouncedNameBytes + 3));
    for (const uint8_t c : name) {
        out.push_back(IsControlByte(c) ? ' ' : static_cast<char>(c));
        // Copying stops once 66 bytes are held, which is 63 plus the three a UTF-8 cut may back
        // off over, so a long name is not scanned to its end.
        if (out.size() > kMaxAnnouncedNameBytes + 3) break; // enough to cut on a boundary
    }
    CutAtUtf8Boundary(out, kMaxAnnouncedNameBytes);
    // Trimming comes after the cut, because the cut can leave a space at the end.
    TrimTrailingSpaces(out);
    return out;
}

std::string SanitizeAppName(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    // Only the part after the last slash or backslash is kept; for example, "C:\Apps\Krita.EXE"
    // gives "krita.exe".
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsControlByte(c)) continue;
        // Only ASCII A-Z is lowered; bytes of UTF-8 characters pass through unchanged.
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
    }
    const size_t first = out.find_first_not_of(' ');
    // A name that is empty or all spaces becomes empty, which the watcher skips.
    if (first == std::string::npos) return {};
    out.erase(0, first);
    TrimTrailingSpaces(out);
    CutAtUtf8Boundary(out, kMaxAnnouncedNameBytes);
    return out;
}

const char* EncoderKindName(uint8_t kind) {
    switch (static_cast<EncoderKind>(kind)) {
    case EncoderKind::Nvenc:
        return "NVENC (hardware)";
    case EncoderKind::MediaFoundationHardware:
        return "hardware";
    case EncoderKind::Software:
        return "CPU (software, no hardware encoder took the stream)";
    case EncoderKind::None:
        return "none (no encoder: no picture)";
    // NotBound has no case of its own, so it falls here along with any unknown kind value.
    default:
        return "not announced (driver older than s674)";
    }
}

} // namespace quillspring
