// What Windows reads from a monitor's EDID for its own purposes (the hardware id, the serial, the
// name and the preferred timing), independent of the driver's EDID code, so the runner can show
// what Windows would and tests can check the driver's EDIDs from the outside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/iddcx/sim_event_log.h"

namespace quillspring::iddsim {

struct EdidSummary {
    std::string hardwareId; // manufacturer letters and product code, "VQK0001"
    uint32_t serial = 0;
    std::string name;  // the display product name descriptor, trimmed
    SimMode preferred; // the first detailed timing, refresh rounded to the nearest Hz
};

// Nothing when the bytes are not a base EDID block with a valid checksum and a detailed timing.
std::optional<EdidSummary> SummariseEdid(std::span<const uint8_t> edid);

} // namespace quillspring::iddsim
