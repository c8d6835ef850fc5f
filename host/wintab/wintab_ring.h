// The host's side of the Wintab ring (layout and reader rules: common/wintab_ring_layout.h): the
// writer operations on a mapped view, the process's ring with its open, attach, configure and push,
// the per-session pen tracker that turns input samples into pen states, and the session's publish
// step.
//
// One WintabRing serves the process (ProcessWintabRing in wintab_ring_win.h); every operation takes
// its state mutex, which sessions take after their own input mutex. The view stays mapped until the
// ring is destroyed; the process's own ring never is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/input_messages.h"
#include "common/wintab_ring_layout.h"

namespace quillspring {

using WintabPenState = wintab_ring::PenState;

// ---- Operations on a view of kRingBytes bytes, aligned to 8. Stores are release stores.

void InitRingHeader(std::span<uint8_t> view);
// An existing ring may be adopted when its header is this layout; otherwise `version` tells what
// the header says.
[[nodiscard]] bool RingHeaderAdoptable(std::span<const uint8_t> view, uint32_t& version);
void ResetAdoptedRing(std::span<uint8_t> view); // active, axisMask and pressureMax to 0
void WriteRingConfiguration(std::span<uint8_t> view, uint32_t axisMask, uint32_t pressureMax);
void MarkRingInactive(std::span<uint8_t> view);
void PushRingState(std::span<uint8_t> view, const WintabPenState& state);

// ---- Reading, as a reader must (acquire loads, the slot taken only when stable).

wintab_ring::Header ReadRingHeader(std::span<const uint8_t> view);
// The state in the slot of `index`, when its sequence was even and unchanged across the copy.
std::optional<WintabPenState> ReadRingSlot(std::span<const uint8_t> view, uint64_t index,
                                           uint32_t* sequence = nullptr);

// ---- The process's ring.

class IWintabRingMapping {
public:
    virtual ~IWintabRingMapping() = default; // unmaps, closes the mapping and the writer event
    virtual std::span<uint8_t> View() = 0;
};

struct WintabRingOpening {
    std::unique_ptr<IWintabRingMapping> mapping; // null when the open failed
    bool existed = false;                        // the mapping was there before
    std::string name;                            // the ring's name, UTF-8
    std::string dacl;                            // "labelled", "no-label" or "default"
    std::string failure;                         // the status text when the open failed
};

struct WintabRingSystem {
    std::function<WintabRingOpening()> open;
    std::function<uint32_t()> tick_ms;
};

class WintabRing {
public:
    explicit WintabRing(WintabRingSystem system) : system_(std::move(system)) {}

    // Opens (or finds open) the ring; at most one attempt every 5000 ms.
    [[nodiscard]] bool Open();
    void Attach();
    void Detach();
    // Writes the values only when they are new or the ring is not configured yet.
    void Configure(uint32_t axisMask, uint32_t pressureMax);
    void Push(const WintabPenState& state);
    std::string Status() const;

private:
    [[nodiscard]] bool AcceptOpened(WintabRingOpening opened);

    const WintabRingSystem system_;
    mutable std::mutex mutex_;
    std::unique_ptr<IWintabRingMapping> mapping_;
    std::span<uint8_t> view_;
    uint32_t lastAttemptTick_ = 0;
    bool attempted_ = false;
    bool configured_ = false;
    int attachCount_ = 0;
    uint32_t lastAxisMask_ = 0;
    uint32_t lastPressureMax_ = 0;
    std::string status_;
};

// ---- One session's pen, as states for the ring.

class WintabPenTracker {
public:
    std::vector<WintabPenState> StatesFor(const InputSample& sample, uint64_t nowUs);
    // One out-of-range state when a pen is tracked, none otherwise.
    std::vector<WintabPenState> FlushOut(uint64_t nowUs);
    bool Tracking() const { return tracking_; }

private:
    WintabPenState OutOfRange(uint64_t timeUs) const;

    bool tracking_ = false;
    uint8_t trackedId_ = 0;
    uint16_t lastX_ = 0;
    uint16_t lastY_ = 0;
    uint32_t lastPointerType_ = 0;
    uint64_t lastTimeUs_ = 0;
};

// What a stylus session keeps for its share of the ring.
struct WintabSessionShare {
    bool attached = false;
    bool openLogged = false;
    bool failureLogged = false;
    uint64_t statesPublished = 0;
};

// A session's batch into the ring: nothing while `wintab` is off. Attaches the session and
// configures the ring with its caps when it is not attached yet (so turning `wintab` on in the
// middle of a session works), then pushes every state of every sample. Logs the first open and the
// first failure of the session under "[bridge] stylus[label]: ".
void PublishWintabRing(WintabRing& ring, WintabPenTracker& tracker, WintabSessionShare& share,
                       const InputBatch& batch, const InputCaps& caps, bool wintabOn,
                       uint64_t nowUs, const char* label);
// Arming the session's injector with `wintab` on: opens the ring, pushes the tracker's flush,
// attaches the session once and configures the ring with its caps. False when the ring is closed.
[[nodiscard]] bool ArmWintabShare(WintabRing& ring, WintabPenTracker& tracker,
                                  WintabSessionShare& share, const InputCaps& caps, uint64_t nowUs);
// Releasing every contact: the tracker's flush, if a pen is tracked.
void FlushWintabShare(WintabRing& ring, WintabPenTracker& tracker, uint64_t nowUs);
// The session's end: the tracker's flush, then Detach when attached.
void EndWintabShare(WintabRing& ring, WintabPenTracker& tracker, WintabSessionShare& share,
                    uint64_t nowUs);

// The security descriptor of the ring's objects as SDDL: full access for LocalSystem,
// administrators and the user (SID text), read for everyone and, with the label, for app
// containers and low-integrity readers.
std::wstring WintabRingSddl(const std::wstring& userSid, bool labelled);

// The host's monotonic clock in microseconds.
uint64_t NowMicroseconds();

} // namespace quillspring
