// What a device notices when pictures of an H.264 stream went missing on the way: each picture's
// frame_num (in its first slice header) follows the one before, or repeats it after a picture that
// nothing refers to; a jump means reference pictures were lost (the driver replaces an unsent frame
// with a newer one when the link falls behind), and every picture until the next IDR decodes from
// the wrong references. The device then asks for a key frame. Only what that needs is read: the
// sequence parameter set's frame_num length and the start of slice headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quillspring::device_sim {

class H264FrameNumbers {
public:
    // Reads one access unit (Annex B). True when its picture's frame_num skipped past pictures
    // since the one before it; false otherwise, also before the first sequence parameter set and
    // for the first picture seen.
    bool SkipsPictures(std::span<const uint8_t> unit);

private:
    void ReadSequenceParameters(std::span<const uint8_t> payload);
    bool ReadSlice(std::span<const uint8_t> payload, bool idr, bool reference);

    std::optional<uint32_t> frame_num_bits_;
    bool separate_colour_planes_ = false;
    std::optional<uint32_t> last_frame_num_;
    bool last_was_reference_ = false;
};

} // namespace quillspring::device_sim
