/*
 * Maps tracker frames to POINTER_TYPE_INFO records and wraps the resolved synthetic pointer API as
 * the SyntheticPointerDevices seam. create, inject and destroy capture the API by reference, so it
 * must outlive the returned record. When the API is unavailable, create reports
 * ERROR_CALL_NOT_IMPLEMENTED and destroy does nothing. inject converts a whole span and hands it
 * over in one call under a DpiScope, the same scope screen uses to read the virtual-screen origin
 * and system DPI.
 */
#include <vector>

#include "host/i18n/locale.h"
#include "host/input/stylus_system_win.h"

namespace quillspring {

namespace {

// Fills only the common header. Every other field keeps the zero it got from the caller's
// value-initialised record.
void FillPointerInfo(POINTER_INFO& info, DWORD type, UINT32 id, const PointerFrame& frame) {
    info.pointerType = type;
    info.pointerId = id;
    info.pointerFlags = frame.pointer_flags;
    info.ptPixelLocation = {frame.pixel_x, frame.pixel_y};
    info.ptPixelLocationRaw = info.ptPixelLocation;
    info.ptHimetricLocation = {frame.himetric_x, frame.himetric_y};
    info.ptHimetricLocationRaw = info.ptHimetricLocation;
}

} // namespace

// The pen always uses pointer id 0. A touch keeps frame.id and gets a 4x4 contact rect centred on
// its pixel: (-12,34) becomes (-14,32)-(-10,36). Touch records carry no pressure or orientation.
POINTER_TYPE_INFO PointerTypeInfoFor(const PointerFrame& frame, PointerDeviceKind kind) {
    POINTER_TYPE_INFO info{};
    if (kind == PointerDeviceKind::Pen) {
        info.type = PT_PEN;
        FillPointerInfo(info.penInfo.pointerInfo, PT_PEN, 0, frame);
        info.penInfo.penFlags = frame.pen_flags;
        info.penInfo.penMask = frame.pen_mask;
        info.penInfo.pressure = frame.pressure;
        info.penInfo.rotation = frame.rotation;
        info.penInfo.tiltX = frame.tilt_x;
        info.penInfo.tiltY = frame.tilt_y;
        return info;
    }
    info.type = PT_TOUCH;
    FillPointerInfo(info.touchInfo.pointerInfo, PT_TOUCH, frame.id, frame);
    info.touchInfo.touchFlags = 0;
    info.touchInfo.touchMask = kTouchMaskContactArea;
    info.touchInfo.rcContact = {frame.pixel_x - 2, frame.pixel_y - 2, frame.pixel_x + 2,
                                frame.pixel_y + 2};
    return info;
}

SyntheticPointerDevices SystemSyntheticPointerDevices(const SyntheticPointerApi& api) {
    SyntheticPointerDevices devices;
    devices.create = [&api](PointerDeviceKind kind, uint32_t max_count, uint32_t& error) {
        if (!api.available()) {
            error = ERROR_CALL_NOT_IMPLEMENTED;
            // Handle 0 means "none" to the injector, so it treats this as a failed creation.
            return PointerDeviceHandle{0};
        }
        const DWORD type = kind == PointerDeviceKind::Pen ? PT_PEN : PT_TOUCH;
        const HANDLE device = api.create(type, max_count, SyntheticPointerApi::kFeedbackDefault);
        // The error is written only on failure; a successful creation leaves the caller's value
        // untouched.
        if (!device) error = GetLastError();
        return reinterpret_cast<PointerDeviceHandle>(device);
    };
    devices.inject = [&api](PointerDeviceHandle device, PointerDeviceKind kind,
                            std::span<const PointerFrame> frames, uint32_t& error) {
        std::vector<POINTER_TYPE_INFO> infos;
        infos.reserve(frames.size());
        // One kind applies to every frame of the call, so pens and fingers have to be sent
        // separately.
        for (const PointerFrame& frame : frames) infos.push_back(PointerTypeInfoFor(frame, kind));
        // Under the same awareness as the origin read, in case the system takes the thread's.
        DpiScope scope;
        if (api.inject(reinterpret_cast<HANDLE>(device), infos.data(),
                       static_cast<UINT32>(infos.size()))) {
            return true;
        }
        error = GetLastError();
        return false;
    };
    devices.destroy = [&api](PointerDeviceHandle device) {
        if (api.available()) api.destroy(reinterpret_cast<HANDLE>(device));
    };
    devices.screen = [] {
        DpiScope scope;
        ScreenOrigin origin;
        origin.x = GetSystemMetrics(SM_XVIRTUALSCREEN);
        origin.y = GetSystemMetrics(SM_YVIRTUALSCREEN);
        const int dpi = static_cast<int>(GetDpiForSystem());
        // A DPI of 0 or below keeps the 96 default from ScreenOrigin.
        if (dpi > 0) origin.dpi_x = origin.dpi_y = dpi;
        return origin;
    };
    return devices;
}

} // namespace quillspring
