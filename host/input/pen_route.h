// The automatic choice between the Wintab route and the Ink route for the application under the
// pen. An application that has loaded the product's Wintab library creates the marker event
// "Local\QuillSpringWintabClient.<pid>"; the route follows the window under the pen, and changes
// only while the tip is up, so a stroke never switches route half way. Portable, over a probe of
// windows and processes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/input_messages.h"
#include "host/input/pointer_frames.h"

namespace quillspring {

enum class MarkerProbe : uint8_t { Opened, AccessDenied, Absent };

struct WindowProbe {
    // The process id of the window at this desktop pixel; 0 when there is none.
    std::function<uint32_t(int32_t x, int32_t y)> pid_at;
    std::function<uint32_t()> own_pid;
    // Opens (and closes again) the marker event of that process.
    std::function<MarkerProbe(uint32_t pid)> open_marker;
};

std::wstring WintabClientEventName(uint32_t pid);

enum class RouteChange : uint8_t { None, ToWintab, ToInk };

struct RouteDecision {
    bool wintab = false;
    RouteChange change = RouteChange::None;
};

class PenRouteChooser {
public:
    // auto_route: wintabAuto and wintab both on. now: milliseconds, for the marker cache.
    RouteDecision Choose(const InputBatch& batch, bool auto_route, const InjectionRect& rect,
                         const WindowProbe& probe, uint64_t now);
    // The tip is taken as up (a release of every route).
    void ForgetTip() { tip_down_ = false; }

    uint32_t last_pen_pid() const { return last_pen_pid_; }
    // A pid whose marker answered access denied, once per chooser (an elevated Wintab app).
    std::optional<uint32_t> TakeElevatedNotice();

private:
    bool IsWintabAppUnderPen(const PointerRecord& pointer, const InjectionRect& rect,
                             const WindowProbe& probe, uint64_t now);

    struct Cache {
        uint32_t pid = 0;
        uint64_t tick = 0;
        bool is_wintab = false;
        bool valid = false;
    };

    bool wintab_route_ = false;
    bool tip_down_ = false;
    Cache cache_;
    uint32_t last_pen_pid_ = 0;
    bool elevated_noticed_ = false;
    std::optional<uint32_t> elevated_pending_;
};

} // namespace quillspring
