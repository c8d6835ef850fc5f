/*
 * Builds the Windows implementations of the stylus seams and puts them together into one
 * StylusEnvironment. The window probe finds the process that owns the window under a point given
 * in physical pixels, and checks whether a process has published its named marker event. The mouse
 * sender turns a list of Wintab mouse events into a single SendInput batch.
 * SystemStylusEnvironment adds the synthetic pointer devices and display lookups, and keeps the
 * caller's settings callback and owner slot.
 */
#include "host/input/stylus_system_win.h"

#include <vector>

#include "host/i18n/locale.h"

namespace quillspring {

namespace {

// Returns 0 when no window lies under the point; otherwise returns the id of the window's owning
// process.
uint32_t PidAt(int32_t x, int32_t y) {
    HWND window = nullptr;
    {
        DpiScope scope; // the point is in physical pixels
        window = WindowFromPoint(POINT{x, y});
    }
    if (!window) return 0;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// Asks only for SYNCHRONIZE access and closes the handle at once, because only the event's
// existence matters.
MarkerProbe OpenMarker(uint32_t pid) {
    const std::wstring name = WintabClientEventName(pid);
    const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (event) {
        CloseHandle(event);
        return MarkerProbe::Opened;
    }
    // Wine enforces no DACL on named events, so only Windows answers access denied here.
    return GetLastError() == ERROR_ACCESS_DENIED ? MarkerProbe::AccessDenied : MarkerProbe::Absent;
}

// Coordinates pass through unchanged, and MouseEventFlags decides how the system reads them; the
// order of events is kept.
MouseSendResult SendMouse(std::span<const WintabMouseEvent> events) {
    std::vector<INPUT> inputs(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        inputs[i].type = INPUT_MOUSE;
        inputs[i].mi.dx = events[i].x;
        inputs[i].mi.dy = events[i].y;
        inputs[i].mi.dwFlags = MouseEventFlags(events[i]);
    }
    MouseSendResult result;
    // SendInput reports how many inputs it inserted, so an empty list gives 0 accepted and no
    // error.
    result.accepted = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    // GetLastError is read only on a short send, so a full send leaves the error at its default.
    if (result.accepted < inputs.size()) result.error = GetLastError();
    return result;
}

} // namespace

WindowProbe SystemWindowProbe() {
    WindowProbe probe;
    probe.pid_at = PidAt;
    probe.own_pid = [] { return static_cast<uint32_t>(GetCurrentProcessId()); };
    probe.open_marker = OpenMarker;
    return probe;
}

MouseSender SystemMouseSender() {
    return SendMouse;
}

StylusEnvironment SystemStylusEnvironment(std::function<StylusSettings()> settings,
                                          InputOwnerSlot& owner) {
    StylusEnvironment env;
    env.settings = std::move(settings);
    // Stored by address: the slot must outlive the environment.
    env.owner = &owner;
    env.pointers = SystemSyntheticPointerDevices(ResolvedSyntheticPointerApi());
    env.displays = SystemDisplayLookups(SystemContainerIdReader());
    env.windows = SystemWindowProbe();
    env.mouse = SystemMouseSender();
    return env;
}

} // namespace quillspring
