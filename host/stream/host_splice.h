// Where and what the host splices into the driver-to-device stream, shared by every relay. Host
// messages go in only between whole driver messages: the host's PeerVersion right after each
// driver Hello (and again whenever the update checker's verdict changes), then the queued
// messages, then the foreground application when it changed or a Hello has come since it was last
// announced. A chunk without a message end passes unchanged; what is due waits for the next one.
//
// DecideSplice is the rule itself, pure; HostMessageSplicer applies it to one session's chunks
// with the session's queue, the foreground state and the verdict. Both run on the thread that
// reads the driver connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host/stream/foreground_app.h"
#include "host/stream/outbound_queue.h"
#include "host/stream/peer_version.h"
#include "host/stream/stream_sniffer.h"

namespace quillspring {

// What a session remembers between chunks.
struct SpliceState {
    uint32_t announced_foreground = 0;      // the change count last announced; 0: none yet
    bool forced_foreground_pending = false; // a Hello came since the last announcement
    uint64_t verdict_generation_used = 0;

    friend bool operator==(const SpliceState&, const SpliceState&) = default;
};

// The values of the moment the chunk was read.
struct SpliceInputs {
    uint32_t foreground_changes = 0;
    uint64_t verdict_generation = 0;
    bool queue_has_messages = false;
};

struct SpliceDecision {
    bool splice = false; // false: send the chunk whole
    size_t cut = 0;      // the insert goes before this offset of the chunk
    bool peer_version = false;
    bool drain_queue = false;
    bool foreground = false;

    friend bool operator==(const SpliceDecision&, const SpliceDecision&) = default;
};

// Updates state as if the decision is carried out.
SpliceDecision DecideSplice(SpliceState& state, const StreamMarks& marks,
                            const SpliceInputs& inputs);

// One chunk as it goes to the device: before, insert, after (any of them may be empty).
struct SplicedChunk {
    std::span<const uint8_t> before;
    std::vector<uint8_t> insert;
    std::span<const uint8_t> after;
    bool foreground_announced = false;
    size_t cut = 0;
};

class HostMessageSplicer {
public:
    // The verdict's generation at this moment counts as announced: the session's first Hello
    // brings the host's PeerVersion anyway.
    HostMessageSplicer(OutboundQueue& queue, const ForegroundAppState& foreground,
                       HandshakeVerdictSource verdict);

    SplicedChunk Splice(std::span<const uint8_t> chunk, const StreamMarks& marks);

private:
    OutboundQueue& queue_;
    const ForegroundAppState& foreground_;
    HandshakeVerdictSource verdict_;
    SpliceState state_;
};

} // namespace quillspring
