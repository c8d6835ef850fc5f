/*
 * Splits the device-to-driver bytes of one session into framed messages and hands each decoded
 * payload to the sink set for its type. Inspect first drops any bytes still owed to an over-long
 * message. It then either walks the read directly or appends it to carry_ and walks that. Walk
 * stops at the first incomplete frame and returns how far it got, so the unused tail stays in
 * carry_ for the next call. Dispatch decodes by type and calls a sink only when the sink is set
 * and the payload parses.
 */
#include "host/stream/client_inspector.h"

#include <algorithm>

#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {

ClientMessageInspector::ClientMessageInspector(const char* label, ClientMessageSinks sinks)
    : label_(label ? label : "?"), sinks_(std::move(sinks)) {}

void ClientMessageInspector::Inspect(std::span<const uint8_t> chunk) {
    // toPassOver_ is only set when the walk has used the whole buffer, so carry_ is empty here.
    // For example, with 70000 bytes still owed and a 4096-byte read, the chunk becomes empty and
    // 65904 bytes stay owed.
    if (toPassOver_ > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(toPassOver_, chunk.size()));
        chunk = chunk.subspan(n);
        toPassOver_ -= n;
    }
    if (carry_.empty()) {
        // The common case: whole messages straight from the read, only a tail is copied.
        const size_t used = Walk(chunk);
        // Only the bytes after the last whole frame are copied, because the chunk points into the
        // caller's buffer and is not kept past this call.
        carry_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(used), chunk.end());
        return;
    }
    // A frame begun in an earlier read has its header at the front of carry_, so the new bytes
    // must be joined behind it before framing.
    carry_.insert(carry_.end(), chunk.begin(), chunk.end());
    const size_t used = Walk(carry_);
    // Erasing the used prefix leaves carry_ starting at the next frame header, or empty.
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
}

size_t ClientMessageInspector::Walk(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        const std::span<const uint8_t> rest = bytes.subspan(pos);
        const FrameView frame = ReadFrame(rest, kHostReadMaxPayload);
        if (frame.status == FrameStatus::NeedMore) break;
        // An Invalid frame is passed over by its declared length rather than read, which keeps the
        // walk on the next frame boundary.
        if (frame.status == FrameStatus::Invalid) {
            const FrameHeader header = DecodeFrameHeader(rest.first<kFrameHeaderSize>());
            // Logged once per inspector, however many over-long messages the session sends.
            if (!overLongLogged_) {
                overLongLogged_ = true;
                HostLog("[bridge] %s: device message type 0x%02X of %u B is longer than the host "
                        "reads (%u B) — relayed, not read\n",
                        label_, header.type, header.length, kHostReadMaxPayload);
            }
            // Only what this buffer holds is skipped now, and the rest is owed to later reads.
            // With a 65537-byte payload and 1000 bytes after the header, 1000 are skipped, 64537
            // are owed, and pos reaches the buffer's end.
            const size_t available = rest.size() - kFrameHeaderSize;
            const size_t skipped = std::min<size_t>(header.length, available);
            toPassOver_ = header.length - skipped;
            pos += kFrameHeaderSize + skipped;
            continue;
        }
        // frame.used covers the header and payload, so pos lands on the next header.
        Dispatch(frame.type, frame.payload);
        pos += frame.used;
    }
    return pos;
}

void ClientMessageInspector::Dispatch(uint8_t type, std::span<const uint8_t> payload) {
    // Types without a case, such as an unknown 0x77, fall to default and are dropped.
    switch (static_cast<StreamMessageType>(type)) {
    case StreamMessageType::ClientMode:
        if (sinks_.client_mode) {
            // A payload that ParseClientMode rejects gives an empty result, so the sink is not
            // called.
            if (const auto mode = ParseClientMode(payload)) sinks_.client_mode(*mode);
        }
        break;
    case StreamMessageType::PeerVersion:
        if (sinks_.peer_version) sinks_.peer_version(payload);
        break;
    case StreamMessageType::ClientName:
        if (sinks_.client_name) sinks_.client_name(payload);
        break;
    case StreamMessageType::Input:
        if (sinks_.input_batch) {
            InputBatch batch;
            if (DecodeInputBatch(payload, batch)) sinks_.input_batch(batch);
        }
        break;
    case StreamMessageType::InputCaps:
        if (sinks_.input_caps) {
            InputCaps caps;
            if (DecodeInputCaps(payload, caps)) sinks_.input_caps(caps);
        }
        break;
    case StreamMessageType::KeyCombo:
        if (sinks_.key_combo) {
            KeyCombo combo;
            if (DecodeKeyCombo(payload, combo)) sinks_.key_combo(combo);
        }
        break;
    case StreamMessageType::ClientCaps:
        if (sinks_.client_caps) {
            if (const auto mask = ParseClientCaps(payload)) sinks_.client_caps(*mask);
        }
        break;
    default:
        break;
    }
}

} // namespace quillspring
