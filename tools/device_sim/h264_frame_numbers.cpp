/*
 * Follows H.264 frame_num from one Annex B access unit to the next to tell when pictures were
 * dropped. SkipsPictures splits a unit at 00 00 01 start codes. Each sequence parameter set goes
 * to ReadSequenceParameters, which records the frame_num width and whether colour planes are coded
 * separately. The unit's first slice goes to ReadSlice, which compares its frame_num with the last
 * one seen. This state persists across calls, so units must arrive in stream order, and until a
 * parameter set parses no skip is reported.
 */
#include "tools/device_sim/h264_frame_numbers.h"

#include <algorithm>
#include <vector>

namespace quillspring::device_sim {
namespace {

// Everything read here lies in the first bytes of a NAL unit: a slice's payload (the whole
// picture) is not copied.
constexpr size_t kHeaderBytes = 256;

// Reads bits MSB first from the start of a NAL unit's payload with its emulation prevention
// bytes taken out.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> escaped) {
        int zeros = 0;
        // Input past kHeaderBytes is never unescaped, so a field beyond it reads as missing. A 03
        // after two zeros is dropped and resets the count, so 00 00 03 00 yields 00 00 00.
        for (const uint8_t byte : escaped.first(std::min(escaped.size(), kHeaderBytes))) {
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    // Builds the value most significant bit first; a count of 0 returns 0. Reading past the end
    // returns nullopt with position_ already partly advanced, so callers stop at the first
    // failure.
    std::optional<uint32_t> Bits(uint32_t count) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) return std::nullopt;
            const uint32_t bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
            value = value << 1 | bit;
            ++position_;
        }
        return value;
    }

    // ue(v): Exp-Golomb; more than 31 leading zeros is not a value this reader needs.
    std::optional<uint32_t> Unsigned() {
        // Counts leading zeros n, then reads n bits r and returns 2^n - 1 + r. For bits 00111, n
        // is 2, r is 3 and the value is 6. The 31 cap keeps the result within uint32.
        uint32_t zeros = 0;
        for (;;) {
            const std::optional<uint32_t> bit = Bits(1);
            if (!bit) return std::nullopt;
            if (*bit == 1) break;
            if (++zeros > 31) return std::nullopt;
        }
        const std::optional<uint32_t> rest = Bits(zeros);
        if (!rest) return std::nullopt;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
    }

    std::optional<int32_t> Signed() {
        const std::optional<uint32_t> code = Unsigned();
        if (!code) return std::nullopt;
        // Code k maps to (k+1)/2, positive when k is odd: 1 gives 1, 2 gives -1, 3 gives 2.
        const auto magnitude = static_cast<int32_t>((*code + 1) / 2);
        return (*code & 1) != 0 ? magnitude : -magnitude;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

// profile_idc values whose sequence parameter sets carry chroma format, bit depth and scaling
// matrix fields before log2_max_frame_num_minus4.
bool HasChromaFormat(uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Consumes one scaling list without keeping it. A delta is read only while next is non-zero, so
// once next reaches 0 no more deltas are read. Returns false if the bits run out.
bool SkipScalingList(BitReader& bits, uint32_t size) {
    int32_t last = 8;
    int32_t next = 8;
    for (uint32_t i = 0; i < size; ++i) {
        if (next != 0) {
            const std::optional<int32_t> delta = bits.Signed();
            if (!delta) return false;
            // Wraps into 0..255; for example, last 8 with delta -8 gives 0.
            next = (last + *delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

} // namespace

bool H264FrameNumbers::SkipsPictures(std::span<const uint8_t> unit) {
    bool skipped = false;
    bool picture_read = false;
    size_t at = 0;
    // NAL units follow 00 00 01 start codes (a fourth leading zero belongs to the one before).
    const auto next_start = [&unit](size_t from) {
        // Returns the index of the next 00 00 01 at or after from, or unit.size() if there is
        // none. A unit without a start code therefore yields no NAL unit and reports no skip.
        for (size_t i = from; i + 3 <= unit.size(); ++i) {
            if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) return i;
        }
        return unit.size();
    };
    for (at = next_start(0); at < unit.size();) {
        const size_t begin = at + 3;
        size_t end = next_start(begin);
        const size_t next = end;
        while (end > begin && unit[end - 1] == 0) --end;
        if (begin < end) {
            const uint8_t header = unit[begin];
            const uint32_t type = header & 0x1F;
            // nal_unit_type is the low five bits. A non-zero nal_ref_idc in bits 5 and 6 makes the
            // picture a reference.
            const bool reference = (header >> 5 & 3) != 0;
            const std::span<const uint8_t> payload = unit.subspan(begin + 1, end - begin - 1);
            if (type == 7) {
                ReadSequenceParameters(payload);
            } else if ((type == 1 || type == 5) && !picture_read) {
                picture_read = true;
                skipped = ReadSlice(payload, type == 5, reference);
            }
        }
        at = next;
    }
    return skipped;
}

void H264FrameNumbers::ReadSequenceParameters(std::span<const uint8_t> payload) {
    BitReader bits(payload);
    // Cleared first, so a parameter set that fails to parse leaves slices unjudged instead of read
    // with an old width.
    frame_num_bits_.reset();
    const std::optional<uint32_t> profile = bits.Bits(8);
    // Skips the constraint flags and level (16 bits) and the parameter set id.
    if (!profile || !bits.Bits(16) || !bits.Unsigned()) return; // constraints, level, id
    separate_colour_planes_ = false;
    if (HasChromaFormat(*profile)) {
        const std::optional<uint32_t> chroma = bits.Unsigned();
        if (!chroma) return;
        if (*chroma == 3) {
            const std::optional<uint32_t> separate = bits.Bits(1);
            if (!separate) return;
            separate_colour_planes_ = *separate == 1;
        }
        // Skips both bit depths and the transform-bypass flag.
        if (!bits.Unsigned() || !bits.Unsigned() || !bits.Bits(1)) return; // depths, bypass
        const std::optional<uint32_t> matrices = bits.Bits(1);
        if (!matrices) return;
        if (*matrices == 1) {
            // Eight lists, or twelve for chroma format 3. The first six are 4x4 lists (16
            // entries), the rest 8x8 (64).
            for (uint32_t i = 0; i < (*chroma != 3 ? 8u : 12u); ++i) {
                const std::optional<uint32_t> present = bits.Bits(1);
                if (!present || (*present == 1 && !SkipScalingList(bits, i < 6 ? 16 : 64))) return;
            }
        }
    }
    const std::optional<uint32_t> minus4 = bits.Unsigned();
    // Values above 12 leave the width unset. 0 gives a 4-bit frame_num and 12 a 16-bit one.
    if (minus4 && *minus4 <= 12) frame_num_bits_ = *minus4 + 4;
}

bool H264FrameNumbers::ReadSlice(std::span<const uint8_t> payload, bool idr, bool reference) {
    if (!frame_num_bits_) return false;
    BitReader bits(payload);
    const std::optional<uint32_t> first_macroblock = bits.Unsigned();
    // A non-zero first_mb_in_slice fails here, and the stored numbers are left untouched.
    if (!first_macroblock || *first_macroblock != 0) return false; // not a picture's first slice
    if (!bits.Unsigned() || !bits.Unsigned()) return false;        // slice type, parameter set
    // colour_plane_id comes before frame_num only when planes are coded separately.
    if (separate_colour_planes_ && !bits.Bits(2)) return false;
    const std::optional<uint32_t> frame_num = bits.Bits(*frame_num_bits_);
    if (!frame_num) return false;
    const uint32_t modulus = 1u << *frame_num_bits_;
    bool skipped = false;
    // An IDR restarts numbering, and the first picture seen has nothing to compare with, so
    // neither counts as skipped.
    if (!idr && last_frame_num_) {
        // With 4 bits the modulus is 16, so after 15 the expected next number is 0.
        const uint32_t following = (*last_frame_num_ + 1) % modulus;
        // After a picture nothing refers to, the next one keeps its number.
        const bool same = !last_was_reference_ && *frame_num == *last_frame_num_;
        skipped = *frame_num != following && !same;
    }
    // Recorded even when a skip was found, so the next picture is compared with this one.
    last_frame_num_ = *frame_num;
    last_was_reference_ = reference;
    return skipped;
}

} // namespace quillspring::device_sim
