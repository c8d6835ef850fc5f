/*
 * Decides, for each chunk read from the driver, whether host messages go into it and at which
 * offset, then builds the pieces sent to the device. DecideSplice is the pure rule over a
 * SpliceState that persists from chunk to chunk. HostMessageSplicer takes a snapshot of the
 * inputs, applies the rule and fills the insert in a fixed order: PeerVersion, then the drained
 * queue, then the foreground application message.
 */
#include "host/stream/host_splice.h"

namespace quillspring {

SpliceDecision DecideSplice(SpliceState& state, const StreamMarks& marks,
                            const SpliceInputs& inputs) {
    // This is set even when the chunk has no boundary, so a Hello is not forgotten and the
    // foreground is repeated at the next boundary.
    if (marks.hello_seen) state.forced_foreground_pending = true;
    // A forced announcement repeats a known name; with none known yet there is nothing to send.
    const bool foregroundDue = inputs.foreground_changes != 0 &&
                               (inputs.foreground_changes != state.announced_foreground ||
                                state.forced_foreground_pending);
    const bool versionDue = marks.hello_boundary.has_value() ||
                            inputs.verdict_generation != state.verdict_generation_used;

    SpliceDecision decision;
    // When there is nowhere to cut or nothing is due, the state stays as it was (apart from the
    // Hello flag), so whatever was due is still due with the next chunk.
    if (!marks.boundary || !(foregroundDue || versionDue || inputs.queue_has_messages)) {
        return decision;
    }
    decision.splice = true;
    // A Hello's end takes precedence over the last boundary so that PeerVersion lands right after
    // the Hello; for example, marks {1000, 37} cut at 37.
    decision.cut = marks.hello_boundary.value_or(*marks.boundary);
    decision.peer_version = versionDue;
    decision.drain_queue = inputs.queue_has_messages;
    decision.foreground = foregroundDue;
    if (versionDue) state.verdict_generation_used = inputs.verdict_generation;
    if (foregroundDue) {
        state.announced_foreground = inputs.foreground_changes;
        state.forced_foreground_pending = false;
    }
    return decision;
}

HostMessageSplicer::HostMessageSplicer(OutboundQueue& queue, const ForegroundAppState& foreground,
                                       HandshakeVerdictSource verdict)
    : queue_(queue), foreground_(foreground), verdict_(std::move(verdict)) {
    state_.verdict_generation_used = verdict_.Generation();
}

SplicedChunk HostMessageSplicer::Splice(std::span<const uint8_t> chunk, const StreamMarks& marks) {
    const SpliceInputs inputs{foreground_.ChangeCount(), verdict_.Generation(), !queue_.Empty()};
    const SpliceDecision decision = DecideSplice(state_, marks, inputs);
    SplicedChunk out;
    if (!decision.splice) {
        out.before = chunk;
        out.cut = chunk.size();
        return out;
    }
    // This is an assignment, not an append, so it must run before the queue and foreground
    // appends.
    if (decision.peer_version) out.insert = MakeHostPeerVersion(verdict_.Current());
    // The result is ignored because an empty queue simply adds nothing.
    if (decision.drain_queue) (void)queue_.DrainTo(out.insert);
    if (decision.foreground) {
        const std::vector<uint8_t> app = ForegroundAppAnnouncement(foreground_);
        out.insert.insert(out.insert.end(), app.begin(), app.end());
    }
    out.cut = decision.cut;
    out.before = chunk.first(decision.cut);
    out.after = chunk.subspan(decision.cut);
    out.foreground_announced = decision.foreground;
    return out;
}

} // namespace quillspring
