// The device-message inspector: finds the device's messages in the device-to-driver bytes of one
// session, after the relay has forwarded them, and hands each to its consumer (mode guard, version
// gate, stylus, key combinations, client name and caps). It carries an incomplete message over to
// the next read. A message longer than the host's reading limit is passed over by its declared
// length, counted through the reads that carry it, so the inspector stays in step with the stream
// the driver sees.
//
// One per session, fed only by the thread that reads the device; the sinks run on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/input_messages.h"
#include "common/stream_messages.h"

namespace quillspring {

// An empty sink leaves its messages unread (a payload that is too short for its type or does not
// decode is dropped silently too).
struct ClientMessageSinks {
    std::function<void(const ClientModeRequest&)> client_mode;  // payload of at least 12 bytes
    std::function<void(std::span<const uint8_t>)> peer_version; // the raw payload
    std::function<void(std::span<const uint8_t>)> client_name;  // the raw payload
    std::function<void(const InputBatch&)> input_batch;
    std::function<void(const InputCaps&)> input_caps;
    std::function<void(const KeyCombo&)> key_combo;
    std::function<void(uint32_t featureMask)> client_caps; // payload of at least 4 bytes
};

class ClientMessageInspector {
public:
    ClientMessageInspector(const char* label, ClientMessageSinks sinks);

    void Inspect(std::span<const uint8_t> chunk);
    // Bytes of an incomplete message held for the next read (at most a header and the limit).
    size_t CarriedBytes() const { return carry_.size(); }

private:
    // Dispatches every whole message at the start of bytes; returns the bytes used.
    size_t Walk(std::span<const uint8_t> bytes);
    void Dispatch(uint8_t type, std::span<const uint8_t> payload);

    const char* label_;
    ClientMessageSinks sinks_;
    std::vector<uint8_t> carry_;
    uint64_t toPassOver_ = 0; // rest of an over-long message
    bool overLongLogged_ = false;
};

} // namespace quillspring
