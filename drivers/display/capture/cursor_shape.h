// The hardware pointer's shape as devices draw it: the framework's masked-colour or alpha shape
// converted to premultiplied BGRA, with the inverted-colour pixels of a masked shape replaced by
// their inverse and outlined so they stay visible on any background. Also the rate-limited pixel
// dump of unusual shapes. Portable: the pointer thread converts what the framework hands it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillspring {

inline constexpr uint32_t kCursorShapeTypeMasked = 1;
inline constexpr uint32_t kCursorShapeTypeAlpha = 2;
inline constexpr uint32_t kCursorMaxExtent = 128;
inline constexpr size_t kCursorShapeBufferSize = 0x10000;

inline constexpr uint8_t kCursorImageFlagPresent = 1u << 0;
inline constexpr uint8_t kCursorImageFlagInverted = 1u << 1;

enum class CursorHeuristic : uint8_t {
    None = 0,
    ReversedMask = 1,      // a masked shape whose four corners read as transparent with mask 0
    AlphaReadAsMasked = 2, // an alpha shape with four opaque black corners
};

struct CursorImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotX = 0;
    uint32_t hotY = 0;
    uint8_t flags = 0;
    CursorHeuristic heuristic = CursorHeuristic::None;
    std::vector<uint8_t> pixels; // width x height x 4: B, G, R, A premultiplied, no row gaps
};

struct CursorShapeInput {
    uint32_t type = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;
    uint32_t hotX = 0;
    uint32_t hotY = 0;
};

// True when the four corner pixels all have B = G = R = 0 and A = alpha. The caller has checked
// that the shape fits the buffer.
bool CornerPixelsMatch(std::span<const uint8_t> shape, uint32_t pitch, uint32_t width,
                       uint32_t height, uint8_t alpha);

// False (and out untouched) for a type other than masked or alpha, a width or height outside
// 1..128, a pitch below width x 4, or a buffer too short for the shape.
bool ConvertCursorShape(const CursorShapeInput& input, std::span<const uint8_t> buffer,
                        CursorImage& out);

// The CursorShape payload of a converted shape.
std::vector<uint8_t> BuildCursorShapePayload(uint32_t shapeId, const CursorImage& image);

// The pixel dump: unusual shapes (a heuristic applied, or an opaque top-left pixel) that fit the
// buffer, while the process has dumped fewer than kCursorDumpBudget of them.
inline constexpr uint32_t kCursorDumpBudget = 4;
bool CursorShapeWantsDump(const CursorShapeInput& input, size_t bufferSize,
                          CursorHeuristic heuristic, uint8_t topLeftAlpha);
// One line per row: "[quillspring] hw cursor px <id> <row> " and two characters per raw pixel.
std::vector<std::string> CursorDumpLines(uint32_t shapeId, const CursorShapeInput& input,
                                         std::span<const uint8_t> buffer);

} // namespace quillspring
