/*
 * Reads and writes PeerVersion payloads made of one or two blocks of level, kind and short text,
 * and builds the host's own PeerVersion from the update checker's verdict. ReadBlock and
 * WriteBlock each handle a single block. DecodePeerVersion reads the first block and, when enough
 * bytes remain, a second; EncodePeerVersion and MakeHostPeerVersion write the blocks and frame the
 * result. Text is limited to kPeerVersionMaxText bytes and masked to 7 bits in both directions.
 */
#include "host/stream/peer_version.h"

#include <algorithm>

#include "common/byte_io.h"
#include "common/stream_framing.h"
#include "common/text_kit.h"
#include "host/base/version.h"

namespace quillspring {
namespace {

struct VersionBlock {
    uint16_t level = 0;
    uint8_t kind = 0;
    std::string text;
};

bool ReadBlock(ByteReader& reader, VersionBlock& block) {
    uint8_t n = 0;
    std::span<const uint8_t> text;
    // Reading stops at the first missing field or at a length over the limit, leaving block partly
    // filled, and the caller then drops the whole result.
    if (!reader.ReadU16Le(block.level) || !reader.ReadU8(block.kind) || !reader.ReadU8(n) ||
        n > kPeerVersionMaxText || !reader.ReadSpan(n, text)) {
        return false;
    }
    block.text.clear();
    // Each byte is masked to 7 bits before the log-safe pass, so the text holds only ASCII.
    for (const uint8_t c : text) block.text.push_back(static_cast<char>(c & 0x7F));
    // The text goes into log lines and the tray: a device must not start a line of its own.
    block.text = LogSafeText(block.text);
    return true;
}

void WriteBlock(ByteWriter& writer, uint16_t level, uint8_t kind, const std::string& text) {
    // Longer text is cut at 23 bytes, so n always fits its length byte and passes the decoder's
    // check.
    const size_t n = std::min(text.size(), kPeerVersionMaxText);
    writer.WriteU16Le(level);
    writer.WriteU8(kind);
    writer.WriteU8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) writer.WriteU8(static_cast<uint8_t>(text[i]) & 0x7F);
}

// The smallest second block: level, kind and its length byte.
constexpr size_t kSecondBlockMinSize = 4;

} // namespace

std::optional<PeerVersionInfo> DecodePeerVersion(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    VersionBlock first;
    if (!ReadBlock(reader, first)) return std::nullopt;
    PeerVersionInfo info;
    info.level = first.level;
    info.kind = first.kind;
    info.text = std::move(first.text);
    // 1 to 3 remaining bytes cannot hold a block and are ignored. With 4 or more, they must form a
    // valid block or the whole message is refused.
    if (reader.Remaining() >= kSecondBlockMinSize) {
        VersionBlock second;
        if (!ReadBlock(reader, second)) return std::nullopt;
        info.level2 = second.level;
        info.kind2 = second.kind;
        info.text2 = std::move(second.text);
    }
    return info;
}

std::vector<uint8_t> EncodePeerVersion(const PeerVersionInfo& info, bool withSecondBlock) {
    std::vector<uint8_t> payload;
    ByteWriter writer(payload);
    WriteBlock(writer, info.level, info.kind, info.text);
    if (withSecondBlock) WriteBlock(writer, info.level2, info.kind2, info.text2);
    return MakeFrame(StreamMessageType::PeerVersion, payload);
}

const char* DeviceKindName(uint8_t kind) {
    // Any byte may be cast to the enum, and values without a case give "unknown".
    switch (static_cast<DeviceKind>(kind)) {
    case DeviceKind::Android:
        return "android";
    case DeviceKind::Ios:
        return "ios";
    case DeviceKind::Windows:
        return "windows";
    case DeviceKind::Macos:
        return "macos";
    case DeviceKind::Linux:
        return "linux";
    default:
        return "unknown";
    }
}

std::string DescribePeerVersion(const PeerVersionInfo& info) {
    std::string text = DeviceKindName(info.kind);
    text += ' ';
    // An empty text shows as "?"; for example, kind 1, no text and level 7 give "android ? level
    // 7".
    text += info.text.empty() ? "?" : info.text;
    text += " level ";
    text += std::to_string(info.level);
    return text;
}

uint16_t ClampLevel(int64_t level) {
    // Values outside 0 to 65535 are pinned to the nearer end, so a floor of 70000 becomes 65535.
    return static_cast<uint16_t>(std::clamp<int64_t>(level, 0, 0xFFFF));
}

std::vector<uint8_t> MakeHostPeerVersion(const HandshakeVerdict& verdict) {
    PeerVersionInfo info;
    info.level = kHostPeerVersionLevel;
    info.kind = static_cast<uint8_t>(DeviceKind::Windows);
    info.text = kHostVersionText;
    // The second block carries the verdict: the floor, the update state and the latest version
    // text.
    info.level2 = ClampLevel(verdict.minClient);
    info.kind2 = verdict.hostUpdate;
    info.text2 = verdict.latestVersion;
    return EncodePeerVersion(info, true);
}

} // namespace quillspring
