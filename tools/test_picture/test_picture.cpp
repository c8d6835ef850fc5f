/*
 * Draws the test picture into B8G8R8A8 buffers and checks decoded RGB pictures against it. PixelOf
 * defines every pixel in one place: the sixteen frame-number blocks cover the digits, the digits
 * cover the bar, and the bar covers the gradient. DrawRows calls PixelOf only for the block and
 * digit rows and fills the other rows from per-column gradient and bar tables, so DrawTestPicture
 * and UpdateTestPicture must stay column-for-column equal to PixelOf. ReadTestPictureFrame reads
 * the blocks back, and MatchTestPicture redraws that frame with PixelOf and averages the
 * difference.
 */
#include "tools/test_picture/test_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace quillspring {
namespace {

// Sizes are in pixels. Blocks are 24-pixel squares starting at (8, 8), so the sixteen of them
// cover x 8..391 and y 8..31. Digits are 3x5 cells scaled by 6.
constexpr uint32_t kBits = 16;
constexpr uint32_t kBlock = 24;
constexpr uint32_t kBlocksTop = 8;
constexpr uint32_t kBlocksLeft = 8;
constexpr uint32_t kDigitScale = 6;
// Digit rows start 12 pixels below the blocks, at 8 + 24 + 12 = 44, and run 30 rows to 73.
constexpr uint32_t kDigitsTop = kBlocksTop + kBlock + 12;

// 3 x 5 digits, one row per byte (bits 2..0 left to right).
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

struct Rgb {
    uint8_t r, g, b;
};

// Sets bit to the block index, 0 for the leftmost, whenever y is a block row and x is at least 8.
// It returns false for x past the last block, at 392 or beyond.
bool InBlocks(uint32_t x, uint32_t y, uint32_t& bit) {
    if (y < kBlocksTop || y >= kBlocksTop + kBlock || x < kBlocksLeft) return false;
    bit = (x - kBlocksLeft) / kBlock;
    return bit < kBits;
}

// Draws five digits of frameIndex modulo 100000, keeping leading zeros, each 24 pixels wide: three
// 6-pixel columns, then a gap. Cell 0 is the ten-thousands digit. For frame 77, cell 3 divides
// once to get 7, and cell 4 takes 77 % 10 = 7.
bool InDigits(uint32_t frameIndex, uint32_t x, uint32_t y) {
    if (y < kDigitsTop || y >= kDigitsTop + 5 * kDigitScale || x < kBlocksLeft) return false;
    const uint32_t cell = (x - kBlocksLeft) / (4 * kDigitScale); // 3 columns and a gap
    if (cell >= 5) return false;
    const uint32_t column = (x - kBlocksLeft) / kDigitScale % 4;
    if (column == 3) return false;
    uint32_t value = frameIndex % 100000;
    for (uint32_t i = cell + 1; i < 5; ++i) value /= 10;
    const uint32_t row = (y - kDigitsTop) / kDigitScale;
    return (kDigits[value % 10][row] >> (2 - column)) & 1;
}

Rgb PixelOf(uint32_t frameIndex, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
    uint32_t bit = 0;
    if (InBlocks(x, y, bit)) {
        // Bit 0 is the most significant of the low 16 bits, so frame 1 whitens only the rightmost
        // block.
        const bool one = ((frameIndex & 0xFFFF) >> (kBits - 1 - bit)) & 1;
        return one ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    }
    if (InDigits(frameIndex, x, y)) return {255, 255, 0};
    const uint32_t barWidth = std::max(width / 16, 8u);
    // The bar starts at 8 * frameIndex modulo width and does not wrap, so near the right edge it
    // is simply cut off by the picture.
    const uint32_t barLeft = (frameIndex * 8) % width;
    if (x >= barLeft && x < barLeft + barWidth) return {240, 240, 240};
    const auto r = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
    const auto g = static_cast<uint8_t>(height > 1 ? y * 255 / (height - 1) : 0);
    return {r, g, 96};
}

} // namespace

namespace {

struct Columns {
    uint32_t from = 0;
    uint32_t to = 0; // past the last
};

uint32_t BarWidth(uint32_t width) {
    return std::max(width / 16, 8u);
}

// The span is clipped to the picture, and width 0 gives an empty span rather than a modulo by
// zero. For width 640 and frame 78: left 624, width 640 / 16 = 40, clipped to {624, 640}.
Columns BarColumns(uint32_t frameIndex, uint32_t width) {
    const uint32_t left = width ? (frameIndex * 8) % width : 0;
    return {left, std::min(width, left + BarWidth(width))};
}

// Row by row: the block and digit rows whole and pixel by pixel, every other row only within the
// given columns, from a per-frame table of its columns (the gradient's red and the bar).
void DrawRows(uint32_t frameIndex, uint32_t width, uint32_t height, uint32_t pitch,
              std::span<uint8_t> bgra, std::span<const Columns> columns) {
    // Gradient red and bar membership depend only on x, so they are computed once per call.
    const Columns bar = BarColumns(frameIndex, width);
    std::vector<uint8_t> red(width);
    std::vector<uint8_t> inBar(width);
    for (uint32_t x = 0; x < width; ++x) {
        red[x] = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
        inBar[x] = x >= bar.from && x < bar.to;
    }
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = bgra.data() + size_t{y} * pitch;
        // Rows with blocks or digits change across their whole width between frames, so they are
        // always redrawn in full through PixelOf.
        const bool marked = (y >= kBlocksTop && y < kBlocksTop + kBlock) ||
                            (y >= kDigitsTop && y < kDigitsTop + 5 * kDigitScale);
        if (marked) {
            for (uint32_t x = 0; x < width; ++x) {
                const Rgb c = PixelOf(frameIndex, width, height, x, y);
                row[x * 4 + 0] = c.b;
                row[x * 4 + 1] = c.g;
                row[x * 4 + 2] = c.r;
                row[x * 4 + 3] = 255;
            }
            continue;
        }
        const auto green = static_cast<uint8_t>(height > 1 ? y * 255 / (height - 1) : 0);
        // Only the given columns are written; all other bytes, pitch padding included, keep their
        // values.
        for (const Columns& span : columns) {
            for (uint32_t x = span.from; x < span.to; ++x) {
                uint8_t* p = row + x * 4;
                if (inBar[x]) {
                    p[0] = p[1] = p[2] = 240;
                } else {
                    p[0] = 96;
                    p[1] = green;
                    p[2] = red[x];
                }
                p[3] = 255;
            }
        }
    }
}

} // namespace

void DrawTestPicture(uint32_t frameIndex, uint32_t width, uint32_t height, uint32_t pitch,
                     std::span<uint8_t> bgra) {
    // If the pitch or the buffer is too small, nothing is drawn.
    if (pitch < width * 4 || bgra.size() < size_t{pitch} * height) return;
    const Columns all{0, width};
    DrawRows(frameIndex, width, height, pitch, bgra, {&all, 1});
}

// Between two frames only the bar moves and the blocks and digits change: the rows of those are
// drawn again, and of every other row the columns of the bar's old and new place.
void UpdateTestPicture(uint32_t drawnFrame, uint32_t frameIndex, uint32_t width, uint32_t height,
                       uint32_t pitch, std::span<uint8_t> bgra) {
    if (pitch < width * 4 || bgra.size() < size_t{pitch} * height) return;
    // Outside the marked rows only the bar moves, and the gradient under it never changes, so
    // repainting the old and new bar columns is enough.
    Columns spans[2] = {BarColumns(drawnFrame, width), BarColumns(frameIndex, width)};
    if (spans[0].from > spans[1].from) std::swap(spans[0], spans[1]);
    size_t count = 2;
    // Spans that overlap or touch are merged. At width 640, frames 0 to 1 give {0,40} and {8,48},
    // drawn as {0,48}. Frames 78 to 80 give {0,40} and {624,640}, drawn as two spans.
    if (spans[1].from <= spans[0].to) {
        spans[0].to = std::max(spans[0].to, spans[1].to);
        count = 1;
    }
    DrawRows(frameIndex, width, height, pitch, bgra, {spans, count});
}

std::optional<uint32_t> ReadTestPictureFrame(const RgbPicture& picture) {
    // All sixteen block centres must lie inside the picture, so it needs to be at least 392 wide
    // and 32 high.
    if (picture.width < kBlocksLeft + kBits * kBlock || picture.height < kBlocksTop + kBlock) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (uint32_t bit = 0; bit < kBits; ++bit) {
        const uint32_t x = kBlocksLeft + bit * kBlock + kBlock / 2;
        const uint32_t y = kBlocksTop + kBlock / 2;
        const uint8_t* p = &picture.rgb[(size_t{y} * picture.width + x) * 3];
        // Each block is sampled at its centre, 12 pixels from its edges, using luma (r + 2g + b) /
        // 4. A value of 81..175 counts as neither black nor white, and one unclear block rejects
        // the whole reading.
        const int luma = (p[0] + 2 * p[1] + p[2]) / 4;
        if (luma > 80 && luma < 176) return std::nullopt; // neither black nor white
        value = (value << 1) | (luma >= 176 ? 1u : 0u);
    }
    return value;
}

TestPictureMatch MatchTestPicture(const RgbPicture& picture, double maxMeanError) {
    TestPictureMatch match;
    const auto frame = ReadTestPictureFrame(picture);
    // If the frame cannot be read or the pixel data is too short, the result is matches false with
    // frameIndex 0.
    if (!frame || picture.rgb.size() < size_t{picture.width} * picture.height * 3) return match;
    match.frameIndex = *frame;
    uint64_t total = 0;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            const Rgb want = PixelOf(*frame, picture.width, picture.height, x, y);
            const uint8_t* got = &picture.rgb[(size_t{y} * picture.width + x) * 3];
            total +=
                std::abs(got[0] - want.r) + std::abs(got[1] - want.g) + std::abs(got[2] - want.b);
        }
    }
    // The error is a mean per channel. A 640x360 picture has 691200 channel values, so a total of
    // 691200 gives 1.0, and a limit of 0.0 demands an exact match.
    match.meanError = double(total) / (double(picture.width) * picture.height * 3);
    match.matches = match.meanError <= maxMeanError;
    return match;
}

} // namespace quillspring
