// The stand-in NVENC's colour conversion: B8G8R8A8 rows into the three planes of I420, BT.601
// limited range (the conversion the stream checks invert), chroma from the mean of each 2x2 block.
// Written as plain loops over whole rows that the compiler vectorises (its file is built with
// -O3): at 1080p the conversion runs once per frame on the capture thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillspring {

struct I420Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    size_t yStride = 0;
    size_t uStride = 0;
    size_t vStride = 0;
};

// Every luma sample of width x height; chroma for width / 2 x height / 2 (an odd last column or
// row has luma only, as 4:2:0 pictures have even sizes).
void BgraToI420(const uint8_t* bgra, size_t pitch, uint32_t width, uint32_t height,
                const I420Planes& out);

} // namespace quillspring
