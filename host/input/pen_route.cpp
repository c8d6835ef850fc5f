/*
 * Picks, per input batch, whether pen input takes the Wintab route or the Ink route: the first pen
 * point is mapped to a desktop pixel, the probe names the owning process, and its marker event
 * decides. Choose keeps the route and the tip state between calls and re-decides only when a batch
 * starts with the tip up. IsWintabAppUnderPen caches one marker answer for 250 ms and records one
 * access-denied answer for TakeElevatedNotice to hand out.
 */
#include "host/input/pen_route.h"

namespace quillspring {

namespace {
// A cached answer for the same pid is reused while under 250 ms old; at exactly 250 the marker is
// probed again.
constexpr uint64_t kMarkerCacheMs = 250;
} // namespace

std::wstring WintabClientEventName(uint32_t pid) {
    std::wstring name = L"Local\\QuillSpringWintabClient.";
    for (wchar_t c : std::to_wstring(pid)) name.push_back(c);
    return name;
}

RouteDecision PenRouteChooser::Choose(const InputBatch& batch, bool auto_route,
                                      const InjectionRect& rect, const WindowProbe& probe,
                                      uint64_t now) {
    RouteDecision decision;
    // Auto routing off returns Ink with no change and leaves the chooser's state untouched.
    if (!auto_route) return decision;
    const PointerRecord* first = nullptr;
    const PointerRecord* last = nullptr;
    for (const InputSample& sample : batch.samples) {
        for (const PointerRecord& pointer : sample.pointers) {
            // Fingers never steer the route; first and last are the first and last pen pointers
            // across all samples.
            if (pointer.tool == kPointerToolFinger) continue;
            if (!first) first = &pointer;
            last = &pointer;
        }
    }
    // tip_down_ still holds the state at the end of the previous batch, so a batch that starts
    // mid-stroke keeps its route even if it ends with the tip up.
    if (first && !tip_down_) {
        const bool is_wintab = IsWintabAppUnderPen(*first, rect, probe, now);
        if (is_wintab != wintab_route_) {
            wintab_route_ = is_wintab;
            decision.change = is_wintab ? RouteChange::ToWintab : RouteChange::ToInk;
        }
    }
    // A batch with no pen pointer counts as tip up.
    tip_down_ = last && (last->flags & kPointerFlagDown);
    decision.wintab = wintab_route_;
    return decision;
}

std::optional<uint32_t> PenRouteChooser::TakeElevatedNotice() {
    std::optional<uint32_t> pid = elevated_pending_;
    elevated_pending_.reset();
    return pid;
}

bool PenRouteChooser::IsWintabAppUnderPen(const PointerRecord& pointer, const InjectionRect& rect,
                                          const WindowProbe& probe, uint64_t now) {
    if (rect.width <= 0 || rect.height <= 0 || !probe.pid_at) return false;
    // Maps 0..65535 onto 0..width-1 plus the rectangle origin; x 65535 on a 1280-wide rect at 0
    // gives pixel 1279.
    const int32_t x =
        static_cast<int32_t>(static_cast<int64_t>(pointer.x) * (rect.width - 1) / 65535) + rect.x;
    const int32_t y =
        static_cast<int32_t>(static_cast<int64_t>(pointer.y) * (rect.height - 1) / 65535) + rect.y;
    const uint32_t pid = probe.pid_at(x, y);
    last_pen_pid_ = pid;
    // Pid 0 and the host's own pid return before the cache and the marker probe.
    if (pid == 0 || (probe.own_pid && pid == probe.own_pid())) return false;
    if (cache_.valid && cache_.pid == pid && now - cache_.tick < kMarkerCacheMs) {
        return cache_.is_wintab;
    }
    const MarkerProbe marker = probe.open_marker ? probe.open_marker(pid) : MarkerProbe::Absent;
    const bool is_wintab = marker != MarkerProbe::Absent;
    if (marker == MarkerProbe::AccessDenied && !elevated_noticed_) {
        elevated_noticed_ = true;
        elevated_pending_ = pid;
    }
    cache_ = {pid, now, is_wintab, true};
    return is_wintab;
}

} // namespace quillspring
