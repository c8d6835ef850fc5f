// The shared-memory ring of pen states that the host writes and the product's Wintab library (and
// any other reader) reads: names, sizes, offsets and the protocol both sides follow.
//
// Memory: a named pagefile-backed mapping of 20520 bytes, a 40-byte header and 512 slots of 40
// bytes, all fields little-endian and naturally aligned, so each can be read and written as one
// atomic access. The host is the only writer; it creates the writer event (manual reset, never
// signalled) beside the mapping, and the event's existence marks a live writer.
//
// Writing a state: sequence s -> s + 1 (odd: being written), copy the 32-byte state, s + 2, then
// writeIndex + 1, each a release store. Rules for readers:
//   - open the mapping and the event, never create them: a reader that creates the mapping leaves
//     an all-zero header, which the next writer refuses to adopt;
//   - prefer the name pair whose writer event exists (a stale Global ring can outlive its writer);
//     the event grants read access without SYNCHRONIZE, so only test that it opens, and count
//     ERROR_ACCESS_DENIED as present;
//   - read writeIndex with one 64-bit atomic load (also in 32-bit builds);
//   - take a slot only when its sequence is even and unchanged across the copy of its state;
//   - honour `active` (0: no session feeds the ring) and scale pressure by `pressureMax`.
// The ring carries positions as fractions of the device's frame, not desktop coordinates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace quillspring::wintab_ring {

inline constexpr uint32_t kMagic = 0x54575351; // "QSWT"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kSlotCount = 512;
inline constexpr uint32_t kSlotSize = 40;
inline constexpr uint32_t kHeaderSize = 40;
inline constexpr uint32_t kStateSize = 32;
inline constexpr uint32_t kRingBytes = kHeaderSize + kSlotCount * kSlotSize; // 20520

// Name pairs, tried in this order: the mapping and its writer event.
inline constexpr const wchar_t* kGlobalRingName = L"Global\\QuillSpringWintabRing";
inline constexpr const wchar_t* kGlobalWriterName = L"Global\\QuillSpringWintabWriter";
inline constexpr const wchar_t* kLocalRingName = L"Local\\QuillSpringWintabRing";
inline constexpr const wchar_t* kLocalWriterName = L"Local\\QuillSpringWintabWriter";

// State flags: bit 0 in range (forced on while down), bit 1 down, bit 2 barrel, bit 3 inverted.
inline constexpr uint32_t kStateFlagsMask = 0x0F;

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t slotSize;
    uint32_t axisMask; // InputCaps of the configuring session; 0 until configured
    uint32_t pressureMax;
    uint32_t configGeneration; // 1 at creation, +1 per configuration that changes the values
    uint32_t active;           // 1 while a session has configured the ring
    uint64_t writeIndex;       // states ever written; the next slot is writeIndex & 511
};

struct PenState {
    uint64_t timeUs;      // host monotonic microseconds
    uint32_t flags;       // kStateFlagsMask bits; 0 for the out-of-range state of a vanished pen
    uint32_t pointerType; // 0 pen, 1 eraser
    uint16_t x;           // fraction of the device's frame, 0..65535
    uint16_t y;
    uint16_t pressure; // 0..pressureMax while down, else 0
    uint16_t twist;    // hundredths of a degree
    int16_t tiltX;     // hundredths of a degree
    int16_t tiltY;
    uint32_t reserved;
};

struct Slot {
    uint32_t sequence; // odd while written, +2 per write
    uint32_t reserved;
    PenState state;
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, magic) == 0 && offsetof(Header, version) == 4);
static_assert(offsetof(Header, slotCount) == 8 && offsetof(Header, slotSize) == 12);
static_assert(offsetof(Header, axisMask) == 16 && offsetof(Header, pressureMax) == 20);
static_assert(offsetof(Header, configGeneration) == 24 && offsetof(Header, active) == 28);
static_assert(offsetof(Header, writeIndex) == 32);
static_assert(sizeof(PenState) == kStateSize);
static_assert(offsetof(PenState, timeUs) == 0 && offsetof(PenState, flags) == 8);
static_assert(offsetof(PenState, pointerType) == 12 && offsetof(PenState, x) == 16);
static_assert(offsetof(PenState, y) == 18 && offsetof(PenState, pressure) == 20);
static_assert(offsetof(PenState, twist) == 22 && offsetof(PenState, tiltX) == 24);
static_assert(offsetof(PenState, tiltY) == 26 && offsetof(PenState, reserved) == 28);
static_assert(sizeof(Slot) == kSlotSize);
static_assert(offsetof(Slot, sequence) == 0 && offsetof(Slot, state) == 8);
static_assert(kRingBytes == 20520);
static_assert((kSlotCount & (kSlotCount - 1)) == 0);

// Byte offsets of the fields that are accessed one at a time.
inline constexpr size_t kOffMagic = offsetof(Header, magic);
inline constexpr size_t kOffVersion = offsetof(Header, version);
inline constexpr size_t kOffSlotCount = offsetof(Header, slotCount);
inline constexpr size_t kOffSlotSize = offsetof(Header, slotSize);
inline constexpr size_t kOffAxisMask = offsetof(Header, axisMask);
inline constexpr size_t kOffPressureMax = offsetof(Header, pressureMax);
inline constexpr size_t kOffConfigGeneration = offsetof(Header, configGeneration);
inline constexpr size_t kOffActive = offsetof(Header, active);
inline constexpr size_t kOffWriteIndex = offsetof(Header, writeIndex);

constexpr size_t SlotOffset(uint64_t index) {
    return kHeaderSize + static_cast<size_t>(index & (kSlotCount - 1)) * kSlotSize;
}

} // namespace quillspring::wintab_ring
