// The pen feed's system calls on Windows: the HID interface list, the HID queries that qualify a
// collection, the pen driver's parent-device test, the control device, writes and control calls.
#pragma once

#include <optional>
#include <string>

#include "host/input/pen_feed.h"

namespace quillspring {

// testCollection, when set, stands in for the driver's collection: "find the collection" just
// opens that path for writing (a test's named pipe playing the pen's HID collection).
PenFeedSystem WindowsPenFeedSystem(std::optional<std::wstring> testCollection = std::nullopt);

// QUILLSPRING_TEST_PEN_FEED, which only tests set: the path that stands in for the collection.
// Logged the first time it is read with a value.
std::optional<std::wstring> TestPenFeedPath();

// The HID queries on one interface: vendor 0x0B4E, top-level usage page 0xFF00, a 14-byte output
// report.
bool QualifiesAsPenFeedCollection(const std::wstring& interfacePath);
// The interface's device's parent is the pen software device (SWD\QUILLSPRINGPEN\...). False when
// any configuration-manager call fails or the system cannot read interface properties.
bool IsPenDriverCollection(const std::wstring& interfacePath);

} // namespace quillspring
