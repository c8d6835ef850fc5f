// What a device session hands to the parts of the host that act on its stream: the per-session
// input and display objects (mode guard, stylus, key combinations), the tray's notices and the
// update checker's verdict. Each is reached through a factory or a function object; an empty one
// means the session goes without that part, so a session runs, relays and splices before input and
// display control exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/guid.h"
#include "common/input_messages.h"
#include "common/stream_messages.h"
#include "host/audio/audio_hub_hooks.h"
#include "host/stream/peer_version.h"
#include "host/stream/session_clock.h"
#include "host/stream/stream_notices.h"
#include "host/stream/stream_sniffer.h"

namespace quillspring {

class KeepAwakeState;

// Keeps the session's monitor at the mode the device asks for, on a worker of its own that runs
// from Start to Stop. Requests come from the session's two reading threads.
class ISessionModeGuard {
public:
    virtual ~ISessionModeGuard() = default; // after Stop

    virtual void Start() = 0;
    virtual void Stop() = 0; // joins the worker; a second call does nothing
    virtual void RequestClientMode(const ClientModeRequest& mode) = 0;
    virtual void SetSessionDisplayId(const Guid& containerId) = 0;
    virtual void RequestExtendOnce() = 0;
};

// Turns the device's pen and touch input into input on the PC. Destroying it releases every pen
// and touch contact it holds.
class ISessionStylus {
public:
    virtual ~ISessionStylus() = default;

    virtual void HandleInputBatch(const InputBatch& batch) = 0;
    virtual void HandleInputCaps(const InputCaps& caps) = 0;
    virtual void SetTargetDisplayId(const Guid& containerId) = 0;
};

// Injects the device's key combinations.
class ISessionMacro {
public:
    virtual ~ISessionMacro() = default;

    virtual void HandleKeyCombo(const KeyCombo& combo) = 0;
};

struct SessionParts {
    std::function<std::unique_ptr<ISessionModeGuard>()> make_mode_guard;
    std::function<std::unique_ptr<ISessionStylus>(const char* label)> make_stylus;
    std::function<std::unique_ptr<ISessionMacro>(const char* label)> make_macro;
    // The session display's rectangle on the desktop, by its monitor container id.
    std::function<std::optional<DisplayRect>(const Guid& containerId)> own_display_rect;
    // Each driver Hello's encoder kind, for the tray's CPU-encoder notice.
    std::function<void(uint8_t encoderKind)> note_encoder;
    // The PC's sound, for sessions whose device asks for it.
    AudioHubHooks audio;
};

// Everything a session takes from the rest of the host; the bridge fills one for the process.
struct SessionEnvironment {
    StreamProcessState& stream;
    KeepAwakeState& keep_awake;
    SessionParts parts;
    TrayPoster tray;
    HandshakeVerdictSource verdict;
    MillisecondClock clock; // empty: SteadyMilliseconds
};

} // namespace quillspring
