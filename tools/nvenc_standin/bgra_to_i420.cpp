/*
 * Converts a B8G8R8A8 picture into separate Y, U and V planes. BgraToI420 runs LumaRow over every
 * source row, then ChromaRow over each pair of rows; ChromaRow averages each 2x2 block before
 * weighting it. Both helpers read four bytes per pixel and ignore the fourth.
 */
#include "tools/nvenc_standin/bgra_to_i420.h"

namespace quillspring {
namespace {

// Indexes are size_t: with 32-bit ones that may wrap the compiler cannot vectorise the loops.
void LumaRow(const uint8_t* __restrict row, size_t width, uint8_t* __restrict luma) {
    for (size_t x = 0; x < width; ++x) {
        const int b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
        // Fixed-point weights scaled by 256; +128 rounds before the shift and +16 adds the offset.
        // For white: (220*255 + 128) >> 8 = 219, plus 16 gives 235.
        luma[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
}

void ChromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom, size_t pairs,
               uint8_t* __restrict u, uint8_t* __restrict v) {
    for (size_t x = 0; x < pairs; ++x) {
        const uint8_t* p = top + x * 8;
        const uint8_t* q = bottom + x * 8;
        // +2 rounds the mean of the four samples to the nearest value instead of down.
        const int b = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
        const int g = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
        const int r = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
        u[x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        v[x] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
}

} // namespace

void BgraToI420(const uint8_t* bgra, size_t pitch, uint32_t width, uint32_t height,
                const I420Planes& out) {
    for (size_t y = 0; y < height; ++y) LumaRow(bgra + y * pitch, width, out.y + y * out.yStride);
    // height / 2 drops an odd last row and width / 2 an odd last column, so those pixels get luma
    // only.
    for (size_t y = 0; y < height / 2; ++y) {
        const uint8_t* top = bgra + y * 2 * pitch;
        ChromaRow(top, top + pitch, width / 2, out.u + y * out.uStride, out.v + y * out.vStride);
    }
}

} // namespace quillspring
