// The container ids of the display driver's virtual monitors.
//
// Display slot n (0..7) is container {72D0952D-1DFD-4C10-BFE9-202CA68B54nn}. The driver hands the
// same id to Windows as the monitor's container id and to the device in its DisplayId message; the
// host's mode guard recognises its own monitors by the first fifteen in-memory bytes and nn below
// eight; the service gives the pen device member 00, so the pen and the first display share a
// container.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/guid.h"

namespace quillspring {

struct VirtualContainerIdFamily {
    static constexpr uint32_t kMemberCount = 8;

    // Member n; n must be below kMemberCount.
    static Guid Member(uint32_t n);
    // Which member these in-memory GUID bytes are, or nothing when they are not of the family.
    static std::optional<uint32_t> MemberIndex(std::span<const uint8_t, kGuidSize> bytes);
    static std::optional<uint32_t> MemberIndex(const Guid& guid);
};

} // namespace quillspring
