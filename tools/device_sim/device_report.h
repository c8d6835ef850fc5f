// The device's account of its session for people: the stream it was announced and what arrived,
// in a few lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/device_sim/device_session.h"

namespace quillspring::device_sim {

struct PictureReport {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string png_path;                  // empty when none was written
    std::optional<TestPictureMatch> match; // when it was compared with the test picture
    bool ok = true; // the PNG asked for was written and, when compared, showed the test picture
};

// Writes the picture as a PNG when a path is given (an empty picture cannot be written) and, when
// asked, compares it with the driver runner's test picture.
PictureReport SavePicture(const RgbPicture& picture, const std::string& png_path,
                          bool compare_with_test_picture);

std::vector<std::string> SummaryLines(const DeviceState& state, const PictureReport& picture);

} // namespace quillspring::device_sim
