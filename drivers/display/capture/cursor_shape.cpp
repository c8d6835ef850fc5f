/*
 * Converts the framework's masked-colour or alpha pointer shape into tightly packed, premultiplied
 * BGRA, and packs it into a payload. ConvertCursorShape first checks the shape against its buffer
 * with ShapeFits. Only then does ConvertFitted read pixels through PixelAt, which has no bounds
 * check of its own. ConvertFitted may reinterpret the shape through two corner heuristics, inverts
 * and outlines inverted-colour pixels, and premultiplies straight alpha. The dump helpers use
 * their own fit rule, DumpFits, because they read whole rows including padding. Output goes into
 * the caller's image only on success.
 */
#include "drivers/display/capture/cursor_shape.h"

#include <algorithm>
#include <cstdio>

#include "common/stream_messages.h"

namespace quillspring {
namespace {

bool ShapeFits(const CursorShapeInput& input, size_t bufferSize) {
    if (input.type != kCursorShapeTypeMasked && input.type != kCursorShapeTypeAlpha) return false;
    if (input.width < 1 || input.width > kCursorMaxExtent) return false;
    if (input.height < 1 || input.height > kCursorMaxExtent) return false;
    // Each row must hold width pixels of 4 bytes; padding beyond that is allowed.
    if (uint64_t{input.pitch} < uint64_t{input.width} * 4) return false;
    // The last row needs only its pixels, not its padding. For 32x32 at pitch 256, that is 31 *
    // 256 + 128 = 8064 bytes. The widening to 64 bits keeps the product from wrapping.
    const uint64_t needed = uint64_t{input.height - 1} * input.pitch + uint64_t{input.width} * 4;
    return bufferSize >= needed;
}

// A dump reads whole rows of pitch bytes.
bool DumpFits(const CursorShapeInput& input, size_t bufferSize) {
    if (input.width == 0 || input.height == 0) return false;
    if (input.width > kCursorMaxExtent || input.height > kCursorMaxExtent) return false;
    if (uint64_t{input.pitch} < uint64_t{input.width} * 4) return false;
    // Unlike ShapeFits, this counts the padding of the last row too. A 3x2 shape at pitch 16 needs
    // 32 bytes, not 28.
    return uint64_t{input.height} * input.pitch <= bufferSize;
}

const uint8_t* PixelAt(std::span<const uint8_t> shape, uint32_t pitch, uint32_t x, uint32_t y) {
    // No bounds check is made here. Every caller must have passed ShapeFits or DumpFits, or the
    // CornerPixelsMatch precondition, first.
    return shape.data() + size_t{y} * pitch + size_t{x} * 4;
}

bool IsBlackWithAlpha(const uint8_t* pixel, uint8_t alpha) {
    return pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0 && pixel[3] == alpha;
}

// Gives each transparent pixel next to an inverted one that pixel's colour before inversion, so
// an inverted shape shows a one-pixel rim on any background.
void OutlineInvertedPixels(CursorImage& image, const std::vector<uint8_t>& inverted) {
    const int32_t w = static_cast<int32_t>(image.width);
    const int32_t h = static_cast<int32_t>(image.height);
    // Rims are written to a copy, so the alpha-0 test and the neighbour colours below always read
    // the unoutlined image. A rim pixel set earlier in the scan does not count as opaque or
    // inverted.
    std::vector<uint8_t> outlined = image.pixels;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t index = size_t(y) * w + x;
            // Only fully transparent pixels can receive a rim; opaque and partly transparent
            // pixels are left as they are.
            if (image.pixels[index * 4 + 3] != 0) continue;
            bool done = false;
            // The 3x3 neighbourhood is scanned row-major. The first inverted neighbour found
            // decides the rim colour, and done stops the scan.
            for (int32_t ny = y - 1; ny <= y + 1 && !done; ++ny) {
                for (int32_t nx = x - 1; nx <= x + 1 && !done; ++nx) {
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const size_t neighbour = size_t(ny) * w + nx;
                    if (!inverted[neighbour]) continue;
                    for (int c = 0; c < 3; ++c) {
                        // The neighbour holds the inverse of the source colour, so inverting it
                        // again restores the source. A white I-beam stored as black therefore gets
                        // a white rim.
                        outlined[index * 4 + c] =
                            static_cast<uint8_t>(~image.pixels[neighbour * 4 + c]);
                    }
                    // The rim is opaque, so any colour is already premultiplied.
                    outlined[index * 4 + 3] = 255;
                    done = true;
                }
            }
        }
    }
    image.pixels = std::move(outlined);
}

void Premultiply(std::vector<uint8_t>& pixels) {
    for (size_t i = 0; i < pixels.size(); i += 4) {
        const uint32_t alpha = pixels[i + 3];
        for (int c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<uint8_t>((pixels[i + c] * alpha + 127) / 255);
    }
}

bool ConvertFitted(const CursorShapeInput& input, std::span<const uint8_t> shape,
                   CursorImage& out) {
    // An alpha shape whose four corners are opaque black is treated as masked. The recursive call
    // cannot recurse again, because the copy's type is masked. out is touched only if that
    // conversion succeeds.
    if (input.type == kCursorShapeTypeAlpha &&
        CornerPixelsMatch(shape, input.pitch, input.width, input.height, 0xFF)) {
        CursorShapeInput masked = input;
        masked.type = kCursorShapeTypeMasked;
        if (!ConvertFitted(masked, shape, out)) return false;
        out.heuristic = CursorHeuristic::AlphaReadAsMasked;
        return true;
    }

    CursorImage image;
    image.width = input.width;
    image.height = input.height;
    image.hotX = input.hotX;
    image.hotY = input.hotY;
    image.flags = kCursorImageFlagPresent;
    // Zero-filling means transparent mask pixels need no write. The rows are packed without the
    // source pitch.
    image.pixels.assign(size_t{input.width} * input.height * 4, 0);

    // For masked shapes, a pixel whose alpha byte differs from maskValue is opaque colour. One
    // that equals it is transparent if black, or inverts the screen otherwise. Four black corners
    // with alpha 0 flip maskValue to 0.
    uint8_t maskValue = 0xFF;
    if (input.type == kCursorShapeTypeMasked &&
        CornerPixelsMatch(shape, input.pitch, input.width, input.height, 0)) {
        maskValue = 0;
        image.heuristic = CursorHeuristic::ReversedMask;
    }

    std::vector<uint8_t> inverted;
    // Alpha pixels are copied as they are. If any channel exceeds its alpha, the data cannot be
    // premultiplied, so the whole image is premultiplied once after the loop.
    bool premultiplied = true;
    for (uint32_t y = 0; y < input.height; ++y) {
        for (uint32_t x = 0; x < input.width; ++x) {
            const uint8_t* src = PixelAt(shape, input.pitch, x, y);
            uint8_t* dst = &image.pixels[(size_t{y} * input.width + x) * 4];
            if (input.type == kCursorShapeTypeAlpha) {
                std::copy_n(src, 4, dst);
                if (src[0] > src[3] || src[1] > src[3] || src[2] > src[3]) premultiplied = false;
                continue;
            }
            if (src[3] != maskValue) {
                dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
            } else if (src[0] == 0 && src[1] == 0 && src[2] == 0) {
                // transparent: stays zero
            } else {
                dst[0] = static_cast<uint8_t>(~src[0]);
                dst[1] = static_cast<uint8_t>(~src[1]);
                dst[2] = static_cast<uint8_t>(~src[2]);
                dst[3] = 255;
                // The inverted map is allocated only when the first inverted pixel appears. An
                // empty map skips the outline pass.
                if (inverted.empty()) inverted.assign(size_t{input.width} * input.height, 0);
                inverted[size_t{y} * input.width + x] = 1;
                image.flags |= kCursorImageFlagInverted;
            }
        }
    }
    if (!inverted.empty()) OutlineInvertedPixels(image, inverted);
    // Outlining runs first, so its opaque rims pass through premultiplication unchanged.
    if (!premultiplied) Premultiply(image.pixels);
    out = std::move(image);
    return true;
}

} // namespace

bool CornerPixelsMatch(std::span<const uint8_t> shape, uint32_t pitch, uint32_t width,
                       uint32_t height, uint8_t alpha) {
    // A zero extent has no corners and never matches. For a 1x1 shape, all four checks read the
    // same pixel.
    if (width == 0 || height == 0) return false;
    const uint32_t right = width - 1;
    const uint32_t bottom = height - 1;
    return IsBlackWithAlpha(PixelAt(shape, pitch, 0, 0), alpha) &&
           IsBlackWithAlpha(PixelAt(shape, pitch, right, 0), alpha) &&
           IsBlackWithAlpha(PixelAt(shape, pitch, 0, bottom), alpha) &&
           IsBlackWithAlpha(PixelAt(shape, pitch, right, bottom), alpha);
}

bool ConvertCursorShape(const CursorShapeInput& input, std::span<const uint8_t> buffer,
                        CursorImage& out) {
    // ConvertFitted and PixelAt read without bounds checks, so the fit test must come first.
    if (!ShapeFits(input, buffer.size())) return false;
    return ConvertFitted(input, buffer, out);
}

std::vector<uint8_t> BuildCursorShapePayload(uint32_t shapeId, const CursorImage& image) {
    CursorShapeHeader header;
    header.shapeId = shapeId;
    header.flags = image.flags;
    // The conversion limits width and height to 128, so they fit in 16 bits.
    header.width = static_cast<uint16_t>(image.width);
    header.height = static_cast<uint16_t>(image.height);
    header.hotX = static_cast<uint16_t>(image.hotX);
    header.hotY = static_cast<uint16_t>(image.hotY);
    return BuildCursorShapePayload(header, image.pixels);
}

bool CursorShapeWantsDump(const CursorShapeInput& input, size_t bufferSize,
                          CursorHeuristic heuristic, uint8_t topLeftAlpha) {
    // A shape is dumped if a heuristic was applied or its top-left pixel was opaque. The dump
    // budget is not counted here.
    if (heuristic == CursorHeuristic::None && topLeftAlpha != 0xFF) return false;
    return DumpFits(input, bufferSize);
}

std::vector<std::string> CursorDumpLines(uint32_t shapeId, const CursorShapeInput& input,
                                         std::span<const uint8_t> buffer) {
    std::vector<std::string> lines;
    if (!DumpFits(input, buffer.size())) return lines;
    for (uint32_t row = 0; row < input.height; ++row) {
        char prefix[64];
        // The row is zero-padded to two digits, so row 1 prints as "01".
        std::snprintf(prefix, sizeof prefix, "[quillspring] hw cursor px %u %02u ", shapeId, row);
        std::string line = prefix;
        for (uint32_t x = 0; x < input.width; ++x) {
            const uint8_t* px = PixelAt(buffer, input.pitch, x, row);
            // Alpha maps to '0' for 0, 'F' for 255 and 'm' otherwise. The colour maps to 'k' for
            // black, 'w' for white and 'c' otherwise. The pixel 1,2,3 at alpha 77 prints as "mc".
            line += px[3] == 0 ? '0' : px[3] == 255 ? 'F' : 'm';
            const bool black = px[0] == 0 && px[1] == 0 && px[2] == 0;
            const bool white = px[0] == 255 && px[1] == 255 && px[2] == 255;
            line += black ? 'k' : white ? 'w' : 'c';
        }
        line += '\n';
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace quillspring
