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
};

std::vector<std::string> SummaryLines(const DeviceState& state, const PictureReport& picture);

} // namespace quillspring::device_sim
