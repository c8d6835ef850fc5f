// The moving test picture that the driver runner shows on its virtual monitors and that the
// stream checks compare decoded pictures with: a colour gradient, a vertical bar that moves eight
// pixels a frame (so motion and tearing show), and the frame number twice: as sixteen large
// black-or-white blocks that survive lossy coding, and as digits for people.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillspring {

// Draws frame frameIndex as B8G8R8A8 rows of pitch bytes (alpha 255).
void DrawTestPicture(uint32_t frameIndex, uint32_t width, uint32_t height, uint32_t pitch,
                     std::span<uint8_t> bgra);
// Turns a picture that holds frame drawnFrame (of the same size and pitch) into frame frameIndex,
// drawing only what differs between the two: a fraction of a whole frame's work.
void UpdateTestPicture(uint32_t drawnFrame, uint32_t frameIndex, uint32_t width, uint32_t height,
                       uint32_t pitch, std::span<uint8_t> bgra);

struct RgbPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb; // width x height x 3, no row gaps
};

// The frame number the blocks of a (decoded) picture carry; nothing when the blocks are unclear.
std::optional<uint32_t> ReadTestPictureFrame(const RgbPicture& picture);

struct TestPictureMatch {
    bool matches = false;
    uint32_t frameIndex = 0;
    double meanError = 0; // mean absolute difference per channel, 0..255
};

// Compares a decoded picture with the test picture of the frame its blocks name. It matches when
// the frame number reads and the mean error stays within maxMeanError (lossy coding blurs edges).
TestPictureMatch MatchTestPicture(const RgbPicture& picture, double maxMeanError);

} // namespace quillspring
