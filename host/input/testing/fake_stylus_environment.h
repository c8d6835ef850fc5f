// A stylus environment for tests: every seam records what it was asked in one journal, with
// scripted failures, a hand-moved clock and settings the test changes between batches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/input/stylus_session.h"

namespace quillspring::testing {

struct FakeStylusWorld {
    std::vector<std::string> journal;
    uint64_t now = 1000;
    StylusSettings settings;
    InputOwnerSlot owner;

    // Synthetic pointer devices: 0 succeeds, else that error code.
    uint32_t create_error = 0;
    uint32_t inject_error = 0;
    ScreenOrigin screen;
    uintptr_t next_device = 1;
    std::vector<std::vector<PointerFrame>> injected; // every inject call's frames

    // Displays.
    DisplayRect virtual_screen{0, 0, 1280, 1024};
    std::map<std::string, DisplayRect> displays_by_name;
    std::vector<DisplayPathRecord> paths;

    // Windows under the pen.
    uint32_t pid_under_pen = 0;
    uint32_t own_pid = 77;
    std::map<uint32_t, MarkerProbe> markers;
    int marker_probes = 0;

    // Mouse: how many of each call the system takes (-1: all).
    int mouse_accepts = -1;
    std::vector<WintabMouseEvent> mouse_events;

    // Pen driver (made only when with_pen_driver) and ring (only when with_ring).
    bool with_pen_driver = false;
    bool feed_opens = true;
    bool submit_fails = false;
    bool with_ring = false;
    int reporters_made = 0;

    StylusEnvironment Environment();
    void Note(std::string line) { journal.push_back(std::move(line)); }
    bool Journaled(const std::string& line) const;
    // Journal lines starting with prefix, in order.
    std::vector<std::string> Lines(const std::string& prefix) const;
};

PointerRecord Pen(uint8_t flags, uint16_t x = 32768, uint16_t y = 32768, uint8_t id = 0);
PointerRecord Finger(uint8_t id, uint8_t flags, uint16_t x = 32768, uint16_t y = 32768);
InputBatch BatchOf(std::vector<std::vector<PointerRecord>> samples);

inline constexpr uint8_t kHover = kPointerFlagInRange;
inline constexpr uint8_t kTouch = kPointerFlagInRange | kPointerFlagDown;

} // namespace quillspring::testing
