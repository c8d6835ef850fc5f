// The PeerVersion message (type 32) that the host and the device app exchange, and the update
// checker's verdict that the host's own PeerVersion carries to every app.
//
// Payload: u16 level, u8 kind, u8 n (at most 23), n bytes of 7-bit text; then optionally a second
// block of the same shape. In the host's message the second block is {lowest app level accepted,
// host-update verdict, latest host version text}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillspring {

inline constexpr size_t kPeerVersionMaxText = 23;
inline constexpr uint16_t kHostPeerVersionLevel = 2;

enum class DeviceKind : uint8_t { Android = 1, Ios = 2, Windows = 3, Macos = 4, Linux = 5 };

struct PeerVersionInfo {
    uint16_t level = 0;
    uint8_t kind = 0; // a DeviceKind value
    std::string text;
    uint16_t level2 = 0;
    uint8_t kind2 = 0;
    std::string text2;

    friend bool operator==(const PeerVersionInfo&, const PeerVersionInfo&) = default;
};

// Refuses a payload shorter than 4 bytes, a text longer than 23 bytes or past the end, and a
// present second block that does the same (then nothing of the message is taken). 1 to 3 bytes
// after the first text, and bytes after the last block, are ignored. Text bytes are masked to 7
// bits.
std::optional<PeerVersionInfo> DecodePeerVersion(std::span<const uint8_t> payload);
// The whole message; each text is cut to 23 bytes and masked to 7 bits.
std::vector<uint8_t> EncodePeerVersion(const PeerVersionInfo& info, bool withSecondBlock);

// "android", "ios", "windows", "macos", "linux", else "unknown".
const char* DeviceKindName(uint8_t kind);
// The first block: kind name, text ("?" when empty), " level " and the level.
std::string DescribePeerVersion(const PeerVersionInfo& info);
uint16_t ClampLevel(int64_t level);

// The update checker's result that device apps are told about.
struct HandshakeVerdict {
    uint8_t hostUpdate = 0;    // 0 none, 1 a newer host is available, 2 the host must be updated
    std::string latestVersion; // the manifest's version when hostUpdate is not 0
    uint32_t minClient = 0;    // lowest app level accepted; 0 = none

    friend bool operator==(const HandshakeVerdict&, const HandshakeVerdict&) = default;
};

// How sessions read the update checker's verdict. The generation grows by one each time the held
// verdict changes, so that a running session announces every change, not only the first. Empty
// functions read as "no verdict yet": floor 0, generation 0.
struct HandshakeVerdictSource {
    std::function<HandshakeVerdict()> current;
    std::function<uint64_t()> generation;

    HandshakeVerdict Current() const { return current ? current() : HandshakeVerdict{}; }
    uint64_t Generation() const { return generation ? generation() : 0; }
};

// The host's PeerVersion: level 2, kind windows, the host's version text, and the second block
// from the verdict (always written).
std::vector<uint8_t> MakeHostPeerVersion(const HandshakeVerdict& verdict);

} // namespace quillspring
