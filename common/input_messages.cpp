/*
 * Decodes and encodes the device's Input, InputCaps and KeyCombo payloads with ByteReader and
 * ByteWriter. An Input payload is a 2-byte header holding the sample count. Each sample then has
 * an 8-byte header (time, pointer count, 3 reserved bytes) followed by its 16-byte pointer
 * records. Reserved bytes are skipped on read and written as zero. Decoders stop with false at the
 * first short read or bad value, and may leave partial output.
 */
#include "common/input_messages.h"

#include "common/byte_io.h"

namespace quillspring {
namespace {

bool ReadPointer(ByteReader& r, PointerRecord& p) {
    // Each read runs only if the previous one succeeded. Skip(1) passes the reserved byte after
    // flags, making 16 bytes in all.
    return r.ReadU8(p.id) && r.ReadU8(p.tool) && r.ReadU8(p.flags) && r.Skip(1) &&
           r.ReadU16Le(p.x) && r.ReadU16Le(p.y) && r.ReadU16Le(p.pressure) &&
           r.ReadI16Le(p.tiltX) && r.ReadI16Le(p.tiltY) && r.ReadU16Le(p.twist);
}

bool ReadSample(ByteReader& r, InputSample& sample) {
    uint8_t pointerCount = 0;
    if (!r.ReadU32Le(sample.time) || !r.ReadU8(pointerCount) || !r.Skip(3)) return false;
    // Checked before anything is allocated for the pointers.
    if (r.Remaining() < kPointerRecordSize * pointerCount) return false;
    sample.pointers.resize(pointerCount);
    for (PointerRecord& p : sample.pointers) {
        if (!ReadPointer(r, p)) return false;
    }
    return true;
}

} // namespace

bool DecodeInputBatch(std::span<const uint8_t> payload, InputBatch& batch) {
    batch.samples.clear();
    ByteReader r(payload);
    uint8_t sampleCount = 0;
    if (!r.ReadU8(sampleCount) || !r.Skip(1)) return false;
    // sampleCount is a u8, so at most 255 samples are reserved, whatever the payload claims.
    batch.samples.reserve(sampleCount);
    for (unsigned i = 0; i < sampleCount; ++i) {
        InputSample sample;
        if (!ReadSample(r, sample)) return false;
        batch.samples.push_back(std::move(sample));
    }
    // Any byte left after the last sample rejects the whole payload.
    return r.AtEnd();
}

bool DecodeInputCaps(std::span<const uint8_t> payload, InputCaps& caps) {
    // Eight bytes are required although only seven are read; the reserved eighth byte and anything
    // after it are ignored.
    if (payload.size() < kInputCapsMinSize) return false;
    ByteReader r(payload);
    return r.ReadU32Le(caps.axisMask) && r.ReadU16Le(caps.pressureMax) &&
           r.ReadU8(caps.maxContacts);
}

bool DecodeKeyCombo(std::span<const uint8_t> payload, KeyCombo& combo) {
    combo = KeyCombo{};
    ByteReader r(payload);
    uint8_t count = 0;
    if (!r.ReadU16Le(combo.modifiers) || !r.ReadU8(combo.action) || !r.ReadU8(count)) {
        return false;
    }
    // Only actions 0 to 2 are accepted.
    if (combo.action > kKeyActionReleaseOnly) return false;
    combo.keys.resize(count);
    // Fewer than count key bytes fails, but bytes after the keys are left unread and accepted.
    return r.ReadBytes(combo.keys);
}

InputCaps DefaultInputCaps() {
    // Mask 7 enables pressure, tilt and twist, with full 16-bit pressure and one contact.
    return InputCaps{7, 0xFFFF, 1};
}

std::vector<uint8_t> EncodeInputBatch(const InputBatch& batch) {
    std::vector<uint8_t> out;
    if (batch.samples.size() > 255) return out;
    ByteWriter w(out);
    w.WriteU8(static_cast<uint8_t>(batch.samples.size()));
    w.WriteU8(0);
    for (const InputSample& sample : batch.samples) {
        // This discards the whole batch written so far, not just the oversized sample.
        if (sample.pointers.size() > 255) return {};
        w.WriteU32Le(sample.time);
        w.WriteU8(static_cast<uint8_t>(sample.pointers.size()));
        w.WriteZeros(3);
        for (const PointerRecord& p : sample.pointers) {
            w.WriteU8(p.id);
            w.WriteU8(p.tool);
            w.WriteU8(p.flags);
            w.WriteU8(0);
            w.WriteU16Le(p.x);
            w.WriteU16Le(p.y);
            w.WriteU16Le(p.pressure);
            w.WriteI16Le(p.tiltX);
            w.WriteI16Le(p.tiltY);
            w.WriteU16Le(p.twist);
        }
    }
    return out;
}

std::vector<uint8_t> EncodeInputCaps(const InputCaps& caps) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.WriteU32Le(caps.axisMask);
    w.WriteU16Le(caps.pressureMax);
    w.WriteU8(caps.maxContacts);
    w.WriteU8(0);
    return out;
}

std::vector<uint8_t> EncodeKeyCombo(const KeyCombo& combo) {
    std::vector<uint8_t> out;
    if (combo.keys.size() > 255) return out;
    ByteWriter w(out);
    w.WriteU16Le(combo.modifiers);
    w.WriteU8(combo.action);
    w.WriteU8(static_cast<uint8_t>(combo.keys.size()));
    w.WriteBytes(combo.keys);
    return out;
}

} // namespace quillspring
