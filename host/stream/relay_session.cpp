/*
 * Builds a session's parts from SessionEnvironment factories and wires them to each other through
 * hook and sink lambdas. Run reads the device on a reader thread and forwards what it reads to the
 * driver, where the inspector feeds the gate and the client-name handling. The calling thread
 * pumps the driver's stream through the sniffer and splicer to the device. A Bye requested by the
 * gate, the tray or another thread is spliced in at the next message boundary, or sent after the
 * driver leg closes if the stream is idle. Shutting down both channels is what unblocks whichever
 * side is still reading.
 */
#include "host/stream/relay_session.h"

#include <cassert>

#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {
namespace {

// An empty factory means no mode guard. A guard that exists is started here, so its worker runs
// before the later parts are built.
std::unique_ptr<ISessionModeGuard> StartModeGuard(const SessionParts& parts) {
    std::unique_ptr<ISessionModeGuard> guard =
        parts.make_mode_guard ? parts.make_mode_guard() : nullptr;
    if (guard) guard->Start();
    return guard;
}

// An empty factory yields no part; every use of the part checks its pointer first.
template <typename Part>
std::unique_ptr<Part> MakePart(const std::function<std::unique_ptr<Part>(const char*)>& factory,
                               const char* label) {
    return factory ? factory(label) : nullptr;
}

// A transport's floor_end takes precedence. Otherwise a NoVersion verdict ends the session through
// RequestBye, so the Bye is spliced at a boundary. The tray poster is copied into the notice
// lambda.
PeerVersionGateHooks GateHooks(const RelaySessionHooks& hooks, const TrayPoster& tray,
                               std::function<void()> requestBye) {
    PeerVersionGateHooks gate;
    gate.on_version = hooks.peer_version_text;
    gate.on_end = hooks.floor_end ? hooks.floor_end : std::move(requestBye);
    gate.client_too_old_notice = [tray] { PostClientTooOldNotice(tray); };
    return gate;
}

// The session's clock reading for a log line's t=.
unsigned long long Tick(const MillisecondClock& clock) {
    return NowMilliseconds(clock);
}

} // namespace

// Members are built in header declaration order. So modeGuard_, stylus_ and macro_ exist by the
// time MakeSnifferHooks and MakeInspectorSinks read them.
RelaySession::RelaySession(SessionEnvironment& env, IByteChannel& device, IByteChannel& driver,
                           RelaySessionConfig config, RelaySessionHooks hooks)
    : env_(env), device_(device), driver_(driver), config_(std::move(config)),
      hooks_(std::move(hooks)), atBoundary_(config_.started_at_boundary),
      keepAwake_(env.keep_awake), modeGuard_(StartModeGuard(env.parts)),
      stylus_(MakePart(env.parts.make_stylus, config_.label)),
      macro_(MakePart(env.parts.make_macro, config_.label)),
      gate_(config_.label, env.clock, env.verdict,
            GateHooks(hooks_, env.tray, [this] { RequestBye(); })),
      sniffer_(config_.label, MakeSnifferHooks()),
      splicer_(queue_, env.stream.foreground, env.verdict),
      inspector_(config_.label, MakeInspectorSinks()) {}

// reader_ is joinable only when Run did not reach its own join. Shutting both channels down
// unblocks the reader's Read before the join.
RelaySession::~RelaySession() {
    if (reader_.joinable()) {
        stop_ = true;
        driver_.Shutdown();
        device_.Shutdown();
        reader_.join();
    }
    if (modeGuard_) modeGuard_->Stop();
}

// Hooks are set only for parts that exist. The raw part pointers stay valid because those parts
// are declared before the sniffer and are destroyed after it.
SnifferHooks RelaySession::MakeSnifferHooks() {
    SnifferHooks hooks;
    if (ISessionModeGuard* guard = modeGuard_.get()) {
        hooks.set_session_display_id = [guard](const Guid& id) { guard->SetSessionDisplayId(id); };
        hooks.request_extend_once = [guard] { guard->RequestExtendOnce(); };
        hooks.own_display_rect = env_.parts.own_display_rect;
    }
    if (ISessionStylus* stylus = stylus_.get()) {
        hooks.input_target = [stylus](const Guid& id) { stylus->SetTargetDisplayId(id); };
    }
    StreamProcessState& state = env_.stream;
    hooks.hello = [&state, note = env_.parts.note_encoder](const HelloCapture& hello) {
        OnDriverHello(hello, state, note);
    };
    hooks.advisory = [&state, tray = env_.tray](const AdvisoryMessage& advisory) {
        PostEncoderLoadNotice(tray, state.last_advisory_flags, advisory);
    };
    return hooks;
}

ClientMessageSinks RelaySession::MakeInspectorSinks() {
    ClientMessageSinks sinks;
    ISessionModeGuard* guard = modeGuard_.get();
    // A ClientMode goes to the mode guard, if any, and then forces the gate's one-time floor
    // check.
    sinks.client_mode = [this, guard](const ClientModeRequest& mode) {
        if (guard) guard->RequestClientMode(mode);
        gate_.OnClientMode();
    };
    sinks.peer_version = [this](std::span<const uint8_t> payload) { gate_.OnPeerVersion(payload); };
    sinks.client_name = [this](std::span<const uint8_t> name) { OnClientName(name); };
    if (ISessionStylus* stylus = stylus_.get()) {
        sinks.input_batch = [stylus](const InputBatch& batch) { stylus->HandleInputBatch(batch); };
        sinks.input_caps = [stylus](const InputCaps& caps) { stylus->HandleInputCaps(caps); };
    }
    if (ISessionMacro* macro = macro_.get()) {
        sinks.key_combo = [macro](const KeyCombo& combo) { macro->HandleKeyCombo(combo); };
    }
    sinks.client_caps = hooks_.client_caps;
    return sinks;
}

// Order matters: the final Bye is tried before the channels close. Closing them unblocks the
// reader so it can be joined, and relay_stopped runs while every part still exists.
RelayOutcome RelaySession::Run() {
    assert(!ran_);
    ran_ = true;
    reader_ = std::thread([this] { ReadDevice(); });
    PumpDriver();
    SendByeAtEnd();

    stop_ = true;
    driver_.Shutdown();
    device_.Shutdown();
    reader_.join();
    if (hooks_.relay_stopped) hooks_.relay_stopped();
    if (modeGuard_) modeGuard_->Stop();
    return RelayOutcome{byeSent_, byeReceived_.load(), atBoundary_};
}

// ---- Device to driver, on the reader thread

void RelaySession::ReadDevice() {
    // Held bytes go to the driver before any live device bytes. If that write fails, stop_ skips
    // the read loop.
    const std::vector<uint8_t>& held = config_.held_client_bytes;
    if (!held.empty()) {
        HostLog("%s replaying %zu held client B to driver\n", config_.log_prefix, held.size());
        if (!ForwardToDriver(held)) stop_ = true;
    }
    std::vector<uint8_t> buffer(kDeviceReadSize);
    while (!stop_) {
        const int n = device_.Read(buffer.data(), buffer.size());
        if (n <= 0) break;
        const std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(n));
        // The reason is the byte after the frame header, or 0 when the frame is only a header. The
        // Bye is not forwarded.
        if (config_.device_bye_ends_session && IsShortByeFrame(bytes)) {
            const unsigned reason = bytes.size() > kFrameHeaderSize ? bytes[kFrameHeaderSize] : 0;
            HostLog("%s client Bye (reason %u): it is not taking this cable session — ending it "
                    "t=%llu\n",
                    config_.log_prefix, reason, Tick(env_.clock));
            byeReceived_ = true;
            break;
        }
        if (!ForwardToDriver(bytes)) break;
    }
    stop_ = true;
    // Wakes the driver-reading side, which may wait on a driver that has nothing to send.
    driver_.Shutdown();
}

// Only bytes the driver accepted reach the inspector, so the gate and the name handling never see
// bytes the driver did not get.
bool RelaySession::ForwardToDriver(std::span<const uint8_t> bytes) {
    if (!driver_.Write(bytes.data(), bytes.size())) return false;
    inspector_.Inspect(bytes);
    return true;
}

void RelaySession::OnClientName(std::span<const uint8_t> name) {
    std::string sanitized = SanitizeDeviceName(name);
    if (hooks_.client_name) hooks_.client_name(sanitized);
    // The hook gets every name, but the connect notice is posted only for the first one.
    if (!clientNameSeen_) {
        clientNameSeen_ = true;
        PostConnectNotice(env_.tray, std::move(sanitized), config_.over_wifi);
    }
}

// ---- Driver to device, on the calling thread

void RelaySession::PumpDriver() {
    // Each chunk is fed to the sniffer before it is sent, so its marks describe this chunk. Gate's
    // Tick runs here, which is how the 3 s check fires even when the device is silent.
    std::vector<uint8_t> buffer(kDriverReadSize);
    while (!stop_) {
        const int n = driver_.Read(buffer.data(), buffer.size());
        if (n <= 0) break;
        const std::span<const uint8_t> chunk(buffer.data(), static_cast<size_t>(n));
        sniffer_.Feed(chunk);
        const StreamMarks marks = sniffer_.TakeMarks();
        gate_.Tick();
        // With no boundary in the chunk, the chunk is sent as usual and the Bye request waits for
        // a later chunk.
        if (marks.boundary && ByeRequested()) {
            SpliceBye(chunk, *marks.boundary);
            break;
        }
        if (!SendChunk(chunk, marks)) {
            // A failed write may have left the device in the middle of a message.
            atBoundary_ = false;
            break;
        }
        atBoundary_ = sniffer_.Idle();
        if (hooks_.driver_chunk_sent) hooks_.driver_chunk_sent(chunk);
    }
    stop_ = true;
}

// Only the bytes up to the boundary go out, then the Bye; the rest of the chunk is dropped. For
// example, boundary 100 in a 300-byte chunk sends 100 bytes, the Bye, and drops 200.
void RelaySession::SpliceBye(std::span<const uint8_t> chunk, size_t boundary) {
    if (!WriteToDevice(chunk.first(boundary)) || !WriteToDevice(MakeByeMessage())) {
        atBoundary_ = false;
        return;
    }
    byeSent_ = true;
    atBoundary_ = true;
    HostLog("%s tray: BYE spliced into the %s stream (at boundary %zu/%zu) t=%llu\n",
            config_.log_prefix, config_.label, boundary, chunk.size(), Tick(env_.clock));
}

bool RelaySession::SendChunk(std::span<const uint8_t> chunk, const StreamMarks& marks) {
    const SplicedChunk out = splicer_.Splice(chunk, marks);
    // The splicer's three pieces go out in order. Empty pieces are skipped by WriteToDevice.
    if (!WriteToDevice(out.before) || !WriteToDevice(out.insert) || !WriteToDevice(out.after)) {
        return false;
    }
    if (out.foreground_announced) {
        HostLog("[fg] announced to %s session (at boundary %zu/%zu)\n", config_.label, out.cut,
                chunk.size());
    }
    return true;
}

void RelaySession::SendByeAtEnd() {
    // The Bye goes out only when the sniffer is between messages, so it never lands inside a
    // half-sent message.
    if (ByeRequested() && !byeSent_ && sniffer_.Idle() && WriteToDevice(MakeByeMessage())) {
        byeSent_ = true;
        atBoundary_ = true;
        HostLog("%s tray: BYE sent to the %s client after the driver leg closed\n",
                config_.log_prefix, config_.label);
    }
    // Both the local request and any outside request are cleared, whether or not a Bye went out.
    byeRequested_ = false;
    if (hooks_.clear_bye_request) hooks_.clear_bye_request();
}

bool RelaySession::WriteToDevice(std::span<const uint8_t> bytes) {
    // An empty write succeeds without touching the device, so the splicer's empty pieces cost
    // nothing.
    if (bytes.empty()) return true;
    if (hooks_.write_to_device) return hooks_.write_to_device(bytes);
    return device_.Write(bytes.data(), bytes.size());
}

bool RelaySession::ByeRequested() const {
    return byeRequested_ || (hooks_.bye_requested_elsewhere && hooks_.bye_requested_elsewhere());
}

} // namespace quillspring
