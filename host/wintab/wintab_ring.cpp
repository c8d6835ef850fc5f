/*
 * Writes pen states into a ring of slots in memory shared with other processes, and reads them
 * back the way a reader must. Each header field and slot sequence is reached by offset through
 * atomic_ref, and each slot follows a sequence-lock rule: the writer makes the sequence odd,
 * copies the state, then makes it even again, so a reader takes a slot only when the even sequence
 * is unchanged across its copy. WintabRing owns the mapping: Open must succeed before Configure or
 * Push have any effect, Attach and Detach count the sessions using it, and a mutex serialises all
 * of them. WintabPenTracker turns each input sample into the states of one tracked pen, and the
 * session functions chain open, attach, configure and push in that order.
 */
#include "host/wintab/wintab_ring.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/byte_io.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

namespace ring = wintab_ring;

// The view is shared with other processes: every field is reached by its offset, one aligned
// atomic access at a time, never through a struct laid over the bytes.
std::atomic_ref<uint32_t> U32(std::span<const uint8_t> view, size_t offset) {
    // The view may be const for readers, but atomic_ref needs a non-const object, hence the
    // const_cast; offsets must be 4-aligned for the atomic access.
    assert(offset + 4 <= view.size() && offset % 4 == 0);
    return std::atomic_ref<uint32_t>(
        *reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(view.data() + offset)));
}

std::atomic_ref<uint64_t> U64(std::span<const uint8_t> view, size_t offset) {
    assert(offset + 8 <= view.size() && offset % 8 == 0);
    return std::atomic_ref<uint64_t>(
        *reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(view.data() + offset)));
}

void Store(std::span<uint8_t> view, size_t offset, uint32_t value) {
    U32(view, offset).store(value, std::memory_order_release);
}

uint32_t Load(std::span<const uint8_t> view, size_t offset) {
    return U32(view, offset).load(std::memory_order_acquire);
}

// Fields are little-endian in a fixed order, giving 8 + 4 + 4 + 4 * 2 + 2 * 2 + 4 = 32 bytes;
// PushRingState asserts that this equals kStateSize.
std::vector<uint8_t> EncodeState(const WintabPenState& s) {
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    w.WriteU64Le(s.timeUs);
    w.WriteU32Le(s.flags);
    w.WriteU32Le(s.pointerType);
    w.WriteU16Le(s.x);
    w.WriteU16Le(s.y);
    w.WriteU16Le(s.pressure);
    w.WriteU16Le(s.twist);
    w.WriteI16Le(s.tiltX);
    w.WriteI16Le(s.tiltY);
    w.WriteU32Le(s.reserved);
    return bytes;
}

// The && chain stops at the first read that fails, and any fields not reached stay zero from the
// value-initialised state.
WintabPenState DecodeState(std::span<const uint8_t> bytes) {
    WintabPenState s{};
    ByteReader r(bytes);
    (void)(r.ReadU64Le(s.timeUs) && r.ReadU32Le(s.flags) && r.ReadU32Le(s.pointerType) &&
           r.ReadU16Le(s.x) && r.ReadU16Le(s.y) && r.ReadU16Le(s.pressure) &&
           r.ReadU16Le(s.twist) && r.ReadI16Le(s.tiltX) && r.ReadI16Le(s.tiltY) &&
           r.ReadU32Le(s.reserved));
    return s;
}

} // namespace

void InitRingHeader(std::span<uint8_t> view) {
    // Zeroing the whole ring starts every slot sequence at 0 (even, meaning stable) and the write
    // index at 0.
    std::memset(view.data(), 0, ring::kRingBytes);
    Store(view, ring::kOffSlotCount, ring::kSlotCount);
    Store(view, ring::kOffSlotSize, ring::kSlotSize);
    Store(view, ring::kOffConfigGeneration, 1);
    Store(view, ring::kOffVersion, ring::kVersion);
    // A reader takes the ring for ready once the magic is there.
    Store(view, ring::kOffMagic, ring::kMagic);
}

bool RingHeaderAdoptable(std::span<const uint8_t> view, uint32_t& version) {
    // The version is loaded before the checks, so the caller gets it for its message even when the
    // magic does not match.
    version = Load(view, ring::kOffVersion);
    return Load(view, ring::kOffMagic) == ring::kMagic && version == ring::kVersion &&
           Load(view, ring::kOffSlotCount) == ring::kSlotCount &&
           Load(view, ring::kOffSlotSize) == ring::kSlotSize;
}

void ResetAdoptedRing(std::span<uint8_t> view) {
    // Only these three fields are cleared; the slots, the write index and the configuration
    // generation of the adopted ring are kept.
    Store(view, ring::kOffActive, 0);
    Store(view, ring::kOffAxisMask, 0);
    Store(view, ring::kOffPressureMax, 0);
}

void WriteRingConfiguration(std::span<uint8_t> view, uint32_t axisMask, uint32_t pressureMax) {
    // The values are stored before the generation is bumped with release order, so a reader that
    // acquires the new generation also sees these values; active is set last.
    Store(view, ring::kOffPressureMax, pressureMax);
    Store(view, ring::kOffAxisMask, axisMask);
    U32(view, ring::kOffConfigGeneration).fetch_add(1, std::memory_order_release);
    Store(view, ring::kOffActive, 1);
}

void MarkRingInactive(std::span<uint8_t> view) {
    Store(view, ring::kOffActive, 0);
}

void PushRingState(std::span<uint8_t> view, const WintabPenState& state) {
    // A relaxed load is enough because, within this process, WintabRing::Push stores the index
    // only while holding its mutex.
    const uint64_t index = U64(view, ring::kOffWriteIndex).load(std::memory_order_relaxed);
    const size_t slot = ring::SlotOffset(index);
    // Example: a stable sequence of 4 becomes 5 while the copy is in progress and 6 once it is
    // complete, so readers skip the slot while it is 5.
    const uint32_t sequence = Load(view, slot);
    Store(view, slot, sequence + 1);
    std::atomic_thread_fence(std::memory_order_release);
    const std::vector<uint8_t> bytes = EncodeState(state);
    assert(bytes.size() == ring::kStateSize);
    std::memcpy(view.data() + slot + offsetof(ring::Slot, state), bytes.data(), bytes.size());
    std::atomic_thread_fence(std::memory_order_release);
    Store(view, slot, sequence + 2);
    // The index is published last, so a reader that sees index + 1 finds the slot already back at
    // an even sequence.
    U64(view, ring::kOffWriteIndex).store(index + 1, std::memory_order_release);
}

ring::Header ReadRingHeader(std::span<const uint8_t> view) {
    ring::Header h{};
    h.magic = Load(view, ring::kOffMagic);
    h.version = Load(view, ring::kOffVersion);
    h.slotCount = Load(view, ring::kOffSlotCount);
    h.slotSize = Load(view, ring::kOffSlotSize);
    h.axisMask = Load(view, ring::kOffAxisMask);
    h.pressureMax = Load(view, ring::kOffPressureMax);
    h.configGeneration = Load(view, ring::kOffConfigGeneration);
    h.active = Load(view, ring::kOffActive);
    // The write index is loaded last, with acquire.
    h.writeIndex = U64(view, ring::kOffWriteIndex).load(std::memory_order_acquire);
    return h;
}

std::optional<WintabPenState> ReadRingSlot(std::span<const uint8_t> view, uint64_t index,
                                           uint32_t* sequence) {
    const size_t slot = ring::SlotOffset(index);
    const uint32_t before = Load(view, slot);
    // An odd sequence means a write is in progress, so the slot is skipped rather than waited on.
    if (before & 1) return std::nullopt;
    std::array<uint8_t, ring::kStateSize> bytes;
    std::memcpy(bytes.data(), view.data() + slot + offsetof(ring::Slot, state), bytes.size());
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed sequence means the writer touched the slot during the copy, so the copied bytes
    // may be torn.
    if (Load(view, slot) != before) return std::nullopt;
    if (sequence) *sequence = before;
    return DecodeState(bytes);
}

// ---- WintabRing

bool WintabRing::Open() {
    std::lock_guard lock(mutex_);
    if (mapping_) return true;
    const uint32_t now = system_.tick_ms ? system_.tick_ms() : 0;
    // Unsigned subtraction survives tick wrap-around: a last attempt at 4294967000 and now at 100
    // give 396, which is still throttled. Without tick_ms, now is always 0, so no attempt follows
    // the first.
    if (attempted_ && now - lastAttemptTick_ < 5000) return false;
    attempted_ = true;
    lastAttemptTick_ = now;
    if (!system_.open) {
        status_ = "no shared memory on this system";
        return false;
    }
    return AcceptOpened(system_.open());
}

bool WintabRing::AcceptOpened(WintabRingOpening opened) {
    if (!opened.mapping) {
        status_ = opened.failure;
        return false;
    }
    // The span points into memory owned by the mapping object, so it stays valid after the
    // unique_ptr is moved into mapping_ below.
    const std::span<uint8_t> view = opened.mapping->View();
    if (view.size() < ring::kRingBytes) {
        status_ = "MapViewOfFile gave a short view; not publishing";
        return false;
    }
    if (opened.existed) {
        uint32_t version = 0;
        if (!RingHeaderAdoptable(view, version)) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "orphaned pen ring has another layout (version %u); not publishing",
                          version);
            status_ = text;
            return false; // the mapping's owner closes it
        }
        ResetAdoptedRing(view);
    } else {
        // A new mapping gets a fresh header; an existing one is only reset, so that slots already
        // written remain.
        InitRingHeader(view);
    }
    char text[192];
    std::snprintf(text, sizeof text, "%s, DACL=%s, %u slots, %u bytes%s", opened.name.c_str(),
                  opened.dacl.c_str(), ring::kSlotCount, ring::kRingBytes,
                  opened.existed ? ", adopted an orphaned ring" : "");
    status_ = text;
    mapping_ = std::move(opened.mapping);
    view_ = view;
    return true;
}

void WintabRing::Attach() {
    std::lock_guard lock(mutex_);
    ++attachCount_;
}

void WintabRing::Detach() {
    std::lock_guard lock(mutex_);
    // The count never drops below zero, so an extra Detach does nothing to the count.
    if (attachCount_ > 0) --attachCount_;
    // Once the last session leaves, the ring is marked inactive and the remembered values are
    // cleared, so the next Configure writes again and bumps the generation.
    if (attachCount_ <= 0 && mapping_ && configured_) {
        MarkRingInactive(view_);
        configured_ = false;
        lastAxisMask_ = lastPressureMax_ = 0;
    }
}

void WintabRing::Configure(uint32_t axisMask, uint32_t pressureMax) {
    std::lock_guard lock(mutex_);
    if (!mapping_) return;
    // Skipping unchanged values keeps the generation from being bumped on every batch, since
    // PublishWintabRing configures on each call.
    if (configured_ && axisMask == lastAxisMask_ && pressureMax == lastPressureMax_) return;
    WriteRingConfiguration(view_, axisMask, pressureMax);
    lastAxisMask_ = axisMask;
    lastPressureMax_ = pressureMax;
    configured_ = true;
}

void WintabRing::Push(const WintabPenState& state) {
    std::lock_guard lock(mutex_);
    if (mapping_) PushRingState(view_, state);
}

std::string WintabRing::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// ---- WintabPenTracker

WintabPenState WintabPenTracker::OutOfRange(uint64_t timeUs) const {
    WintabPenState s{};
    s.timeUs = timeUs;
    s.pointerType = lastPointerType_;
    s.x = lastX_;
    s.y = lastY_;
    return s;
}

std::vector<WintabPenState> WintabPenTracker::StatesFor(const InputSample& sample, uint64_t nowUs) {
    // Times never go backwards: with the last time at 5000 and nowUs + sample.time at 4900, the
    // state is stamped 5000.
    const uint64_t t = std::max(nowUs + sample.time, lastTimeUs_);
    lastTimeUs_ = t;
    std::vector<WintabPenState> states;
    bool inRangeMade = false;
    for (const PointerRecord& p : sample.pointers) {
        if (p.tool == kPointerToolFinger) continue;
        // While a pen is tracked, every other pointer id is ignored, including further in-range
        // pens in the same sample.
        if (tracking_ && p.id != trackedId_) continue;
        const bool down = p.flags & kPointerFlagDown;
        const bool inRange = (p.flags & kPointerFlagInRange) || down;
        if (!tracking_ && !inRange) continue;
        WintabPenState s{};
        s.timeUs = t;
        // Bits the device may set beyond the four defined ones mean nothing to readers.
        s.flags = (p.flags & wintab_ring::kStateFlagsMask) | (down ? kPointerFlagInRange : 0);
        s.pointerType = p.tool;
        s.x = p.x;
        s.y = p.y;
        s.pressure = down ? p.pressure : 0;
        s.twist = p.twist;
        s.tiltX = p.tiltX;
        s.tiltY = p.tiltY;
        states.push_back(s);
        // A tracked pen that reports out of range still has its state pushed above, but tracking
        // ends here.
        if (inRange) {
            tracking_ = true;
            trackedId_ = p.id;
            lastX_ = p.x;
            lastY_ = p.y;
            lastPointerType_ = p.tool;
            inRangeMade = true;
        } else {
            tracking_ = false;
        }
    }
    // A tracked pen that is missing from this sample gets one out-of-range state at its last
    // position.
    if (tracking_ && !inRangeMade) {
        states.push_back(OutOfRange(t));
        tracking_ = false;
    }
    return states;
}

std::vector<WintabPenState> WintabPenTracker::FlushOut(uint64_t nowUs) {
    if (!tracking_) return {};
    // The time is clamped the same way as in StatesFor, so the flush is never earlier than the
    // last pushed state.
    lastTimeUs_ = std::max(nowUs, lastTimeUs_);
    tracking_ = false;
    return {OutOfRange(lastTimeUs_)};
}

// ---- The session's share

void PublishWintabRing(WintabRing& ring, WintabPenTracker& tracker, WintabSessionShare& share,
                       const InputBatch& batch, const InputCaps& caps, bool wintabOn,
                       uint64_t nowUs, const char* label) {
    if (!wintabOn) return;
    if (!label) label = "?";
    // While Open is throttled or failing, the batch is dropped; only the first failure of the
    // session is logged.
    if (!ring.Open()) {
        if (!share.failureLogged) {
            share.failureLogged = true;
            HostLog("[bridge] stylus[%s]: wintab ring unavailable — %s\n", label,
                    ring.Status().c_str());
        }
        return;
    }
    if (!share.openLogged) {
        share.openLogged = true;
        HostLog("[bridge] stylus[%s]: wintab ring open (%s)\n", label, ring.Status().c_str());
    }
    if (!share.attached) {
        ring.Attach();
        share.attached = true;
    }
    // This runs on every batch; Configure writes only when the caps change.
    ring.Configure(caps.axisMask, caps.pressureMax);
    for (const InputSample& sample : batch.samples) {
        for (const WintabPenState& state : tracker.StatesFor(sample, nowUs)) {
            ring.Push(state);
            ++share.statesPublished;
        }
    }
}

bool ArmWintabShare(WintabRing& ring, WintabPenTracker& tracker, WintabSessionShare& share,
                    const InputCaps& caps, uint64_t nowUs) {
    if (!ring.Open()) return false;
    // Any pen still tracked gets its out-of-range state pushed before the session attaches and
    // configures.
    FlushWintabShare(ring, tracker, nowUs);
    if (!share.attached) {
        ring.Attach();
        share.attached = true;
    }
    ring.Configure(caps.axisMask, caps.pressureMax);
    return true;
}

void FlushWintabShare(WintabRing& ring, WintabPenTracker& tracker, uint64_t nowUs) {
    for (const WintabPenState& state : tracker.FlushOut(nowUs)) ring.Push(state);
}

void EndWintabShare(WintabRing& ring, WintabPenTracker& tracker, WintabSessionShare& share,
                    uint64_t nowUs) {
    // The flush comes before Detach, because Detach may mark the ring inactive once the last
    // session leaves.
    FlushWintabShare(ring, tracker, nowUs);
    if (share.attached) {
        ring.Detach();
        share.attached = false;
    }
}

std::wstring WintabRingSddl(const std::wstring& userSid, bool labelled) {
    // "P" blocks inherited entries; GA is full access and GR is read for everyone (WD).
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + userSid + L")(A;;GR;;;WD)";
    // AC grants read to app containers, and the mandatory label sets the object to low integrity
    // with no write-up.
    if (labelled) sddl += L"(A;;GR;;;AC)S:(ML;;NW;;;LW)";
    return sddl;
}

// steady_clock's epoch is unspecified, so only differences between these values are meaningful.
uint64_t NowMicroseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace quillspring
