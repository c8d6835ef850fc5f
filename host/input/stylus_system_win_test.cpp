// The stylus's Windows calls for real: under Wine + Xvfb there is one monitor \\.\DISPLAY1 of
// 1280x1024 at (0,0), no synthetic pointer API, and no container ids (the property call is absent).
#include "host/input/stylus_system_win.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/container_id_family.h"
#include "host/base/log.h"
#include "host/input/frame_geometry.h"

namespace quillspring {
namespace {

// The static_asserts fix the layout of the records handed to the system, so a header with a
// different layout fails to compile here.
TEST(SyntheticPointerGlue, FramesBecomePointerTypeInfoRecords) {
    static_assert(sizeof(POINTER_TYPE_INFO) == 152);
    static_assert(offsetof(POINTER_TYPE_INFO, penInfo) == 8);
    static_assert(sizeof(POINTER_PEN_INFO) == 120 && sizeof(POINTER_TOUCH_INFO) == 144);
    PointerFrame frame;
    frame.id = 7;
    frame.pointer_flags = 0x12006;
    frame.pen_flags = 0x5;
    frame.pen_mask = 0xF;
    frame.pixel_x = -12;
    frame.pixel_y = 34;
    frame.himetric_x = -317;
    frame.himetric_y = 899;
    frame.pressure = 512;
    frame.rotation = 90;
    frame.tilt_x = -46;
    frame.tilt_y = 90;
    // The pen record takes pointer id 0 even though the frame's id is 7. frameId and hwndTarget
    // stay zero because the record is value-initialised.
    const POINTER_TYPE_INFO pen = PointerTypeInfoFor(frame, PointerDeviceKind::Pen);
    EXPECT_EQ(pen.type, static_cast<DWORD>(PT_PEN));
    EXPECT_EQ(pen.penInfo.pointerInfo.pointerType, static_cast<DWORD>(PT_PEN));
    EXPECT_EQ(pen.penInfo.pointerInfo.pointerId, 0u); // one pen contact, whatever the device's id
    EXPECT_EQ(pen.penInfo.pointerInfo.pointerFlags, 0x12006u);
    EXPECT_EQ(pen.penInfo.pointerInfo.ptPixelLocation.x, -12);
    // The raw locations are copies of the processed ones.
    EXPECT_EQ(pen.penInfo.pointerInfo.ptPixelLocationRaw.y, 34);
    EXPECT_EQ(pen.penInfo.pointerInfo.ptHimetricLocation.x, -317);
    EXPECT_EQ(pen.penInfo.pointerInfo.ptHimetricLocationRaw.y, 899);
    EXPECT_EQ(pen.penInfo.pointerInfo.frameId, 0u);
    EXPECT_EQ(pen.penInfo.pointerInfo.hwndTarget, nullptr);
    EXPECT_EQ(pen.penInfo.penFlags, 0x5u);
    EXPECT_EQ(pen.penInfo.penMask, 0xFu);
    EXPECT_EQ(pen.penInfo.pressure, 512u);
    EXPECT_EQ(pen.penInfo.rotation, 90u);
    EXPECT_EQ(pen.penInfo.tiltX, -46);
    EXPECT_EQ(pen.penInfo.tiltY, 90);
    // A touch record keeps the frame's id. Its contact rect is the pixel widened by 2 each way, so
    // -12 gives left -14 and 34 gives bottom 36.
    const POINTER_TYPE_INFO touch = PointerTypeInfoFor(frame, PointerDeviceKind::Touch);
    EXPECT_EQ(touch.type, static_cast<DWORD>(PT_TOUCH));
    EXPECT_EQ(touch.touchInfo.pointerInfo.pointerId, 7u);
    EXPECT_EQ(touch.touchInfo.touchMask, 1u);
    EXPECT_EQ(touch.touchInfo.rcContact.left, -14);
    EXPECT_EQ(touch.touchInfo.rcContact.bottom, 36);
    // The frame's pressure of 512 is not copied for touch, so pressure and orientation stay 0.
    EXPECT_EQ(touch.touchInfo.pressure, 0u);
    EXPECT_EQ(touch.touchInfo.orientation, 0u);
}

TEST(SyntheticPointerGlue, AnAbsentApiFailsCleanlyWithCallNotImplemented) {
    const SyntheticPointerApi& api = ResolvedSyntheticPointerApi();
    // Only the path where the API is missing is exercised. On systems that have it the test skips.
    if (api.available()) GTEST_SKIP() << "this system has synthetic pointers";
    InputOwnerSlot owner;
    StylusEnvironment env = SystemStylusEnvironment({}, owner);
    // The stub sender accepts every event, so a pointer device creation failure is the only error
    // the session can log.
    env.mouse = [](std::span<const WintabMouseEvent> events) {
        return MouseSendResult{static_cast<uint32_t>(events.size()), 0};
    };
    ScopedLogCapture log;
    {
        // The session is destroyed inside the block, so its teardown is done before the log is
        // read.
        StylusSession stylus(env, "WiFi");
        for (int i = 0; i < 3; ++i) {
            // Three batches, each with one pen sample, so creation is tried once per batch.
            InputBatch batch{{InputSample{0, {PointerRecord{0, kPointerToolPen, 3, 100, 100}}}}};
            stylus.HandleInputBatch(batch);
        }
    }
    const std::string line = "[bridge] stylus[WiFi]: CreateSyntheticPointerDevice FAILED, "
                             "GetLastError=120 (injection needs an interactive desktop";
    const std::string text = log.Text();
    EXPECT_NE(text.find(line), std::string::npos);
    // Searching again past the first hit must fail, so the failure is logged exactly once across
    // three batches.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

TEST(DisplayLookupGlue, ReadsWinesOneMonitorByNameAndItsDisplayPath) {
    const DisplayLookups lookups = SystemDisplayLookups(SystemContainerIdReader());
    // The test looks monitors up by their GDI device name; an unknown number and a malformed name
    // both give nothing.
    const auto display = lookups.display_by_name("\\\\.\\DISPLAY1");
    ASSERT_TRUE(display);
    EXPECT_EQ(display->x, 0);
    EXPECT_EQ(display->width, 1280);
    EXPECT_EQ(display->height, 1024);
    EXPECT_FALSE(lookups.display_by_name("\\\\.\\DISPLAY9"));
    EXPECT_FALSE(lookups.display_by_name("garbage"));
    const DisplayRect screen = lookups.virtual_screen();
    EXPECT_EQ(screen.width, 1280);
    EXPECT_EQ(screen.height, 1024);
    const std::vector<DisplayPathRecord> paths = lookups.active_paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].source_name, "\\\\.\\DISPLAY1");
    ASSERT_TRUE(paths[0].source);
    EXPECT_EQ(paths[0].source->width, 1280);
    EXPECT_EQ(paths[0].frame_width, 1280u);
    EXPECT_EQ(paths[0].frame_height, 1024u);
    // The single path reports its source monitor, a frame the size of that monitor, and a scaling
    // of 1.
    EXPECT_EQ(paths[0].scaling, 1u);
    // Without container ids no monitor is the product's: the virtual screen is the target.
    ScopedLogCapture log;
    const TargetChoice auto_pick =
        ChooseInjectionRect(lookups, "\\\\.\\DISPLAY9", std::nullopt, "USB", true);
    EXPECT_TRUE(log.Contains("QUILLSPRING_INJECT_DISPLAY=\\\\.\\DISPLAY9 not found; auto-picking"));
    EXPECT_TRUE(log.Contains("quillspring display rect not found; mapping to virtual screen"));
    EXPECT_EQ(auto_pick.rect.width, 1280);
    const TargetChoice forced =
        ChooseInjectionRect(lookups, "\\\\.\\DISPLAY1", std::nullopt, "USB", true);
    EXPECT_TRUE(
        log.Contains("QUILLSPRING_INJECT_DISPLAY=\\\\.\\DISPLAY1 forced @ (0,0) 1280x1024"));
    EXPECT_EQ(forced.rect.height, 1024);
}

TEST(DisplayLookupGlue, ARecognisedMonitorGivesItsRectAndIdentityGeometry) {
    // Wine's monitor taken as the first virtual display, through a reader of our own.
    std::wstring seen;
    // The reader records the last path it was asked about and claims every monitor as the first
    // virtual display.
    const DisplayLookups lookups = SystemDisplayLookups([&seen](const std::wstring& path) {
        seen = path;
        return std::optional<Guid>(VirtualContainerIdFamily::Member(0));
    });
    const Guid own = VirtualContainerIdFamily::Member(0);
    // rfind with position 0 is a prefix test. The reader has not yet seen a display device path,
    // so building the lookups does not read container ids.
    EXPECT_EQ(seen.rfind(L"\\\\?\\DISPLAY#", 0), std::wstring::npos) << "read before asked";
    const auto rect = OwnDisplayRect(lookups, own);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->width, 1280);
    // Looking up the own rect is what makes the reader get asked about the monitor's device path.
    EXPECT_EQ(seen.rfind(L"\\\\?\\DISPLAY#", 0), 0u);
    const auto geometry = QueryFrameGeometry(lookups, own);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->scaling, 1u);
    EXPECT_TRUE(IsIdentityRect(geometry->content));
    // With its only monitor recognised, no duplicate source rect is reported.
    EXPECT_FALSE(DuplicateSourceRect(lookups, own));
    EXPECT_FALSE(SystemContainerIdReader()(seen)); // Wine cannot read container ids
}

// A window over the whole screen that records the mouse as it arrives.
class MouseWindow {
public:
    // The topmost popup at (0,0) covering 1280x1024 lies under every point the test sends. Its
    // client coordinates equal screen coordinates.
    MouseWindow() {
        WNDCLASSW cls{};
        cls.lpfnWndProc = Proc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"QsStylusMouseTest";
        RegisterClassW(&cls);
        window_ = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0,
                                  0, 1280, 1024, nullptr, nullptr, cls.hInstance, nullptr);
        // Proc finds the object through the window's user data. Messages sent before this point
        // see null and go only to DefWindowProcW.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetForegroundWindow(window_);
        // The test waits until the window is in the foreground, so the injected clicks reach it.
        PumpUntil([this] { return GetForegroundWindow() == window_; });
    }
    ~MouseWindow() { DestroyWindow(window_); }

    // Runs this thread's messages until `done` holds after a dispatch, at most 10 s.
    template <typename Done> bool PumpUntil(Done done) {
        // 10000 ms is the deadline for the whole wait, not for each round.
        const ULONGLONG end = GetTickCount64() + 10000;
        for (;;) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            if (done()) return true;
            if (GetTickCount64() >= end) return false;
            // Sleeps up to 10 ms, or until any input or message arrives, before checking again.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
    }
    HWND window() const { return window_; }
    std::vector<std::string> buttons;
    // Stays at (-1,-1) until a left button press arrives.
    POINT last_down{-1, -1};

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<MouseWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) {
            // The casts to short keep negative client coordinates negative.
            const POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
            switch (message) {
            case WM_LBUTTONDOWN:
                self->buttons.push_back("L down");
                self->last_down = at;
                break;
            case WM_LBUTTONUP:
                self->buttons.push_back("L up");
                break;
            case WM_RBUTTONDOWN:
                self->buttons.push_back("R down");
                break;
            case WM_RBUTTONUP:
                self->buttons.push_back("R up");
                break;
            default:
                break;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HWND window_ = nullptr;
};

TEST(WindowAndMouseGlue, TheMouseLandsOnExactPixelsAndTheProbeFindsItsProcessAndMarker) {
    MouseWindow target;
    const WindowProbe probe = SystemWindowProbe();
    // (640,512) is the middle of the test window, so the probe finds this process.
    EXPECT_EQ(probe.pid_at(640, 512), GetCurrentProcessId());
    EXPECT_EQ(probe.own_pid(), GetCurrentProcessId());
    const uint32_t pid = GetCurrentProcessId();
    // The marker is absent until this process creates an event under the name the probe builds
    // from the pid.
    EXPECT_EQ(probe.open_marker(pid), MarkerProbe::Absent);
    const HANDLE marker = CreateEventW(nullptr, TRUE, FALSE, WintabClientEventName(pid).c_str());
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(probe.open_marker(pid), MarkerProbe::Opened);
    CloseHandle(marker);

    const MouseSender send = SystemMouseSender();
    // The sequence moves to (300,301), presses and releases the left button while moving to x 310,
    // then clicks the right button there.
    const std::vector<WintabMouseEvent> events = {
        {ToAbsolute(300, 0, 1280), ToAbsolute(301, 0, 1024), kMouseActionMove, 0},
        {ToAbsolute(300, 0, 1280), ToAbsolute(301, 0, 1024), kMouseActionDown, 0},
        {ToAbsolute(310, 0, 1280), ToAbsolute(301, 0, 1024), kMouseActionUp, 0},
        {ToAbsolute(310, 0, 1280), ToAbsolute(301, 0, 1024), kMouseActionDown, 1},
        {ToAbsolute(310, 0, 1280), ToAbsolute(301, 0, 1024), kMouseActionUp, 1},
    };
    const MouseSendResult result = send(events);
    EXPECT_EQ(result.accepted, 5u);
    // Only button messages are recorded, so four entries mean every click arrived; moves add
    // nothing.
    target.PumpUntil([&] { return target.buttons.size() >= 4; });
    EXPECT_EQ(target.buttons, (std::vector<std::string>{"L down", "L up", "R down", "R up"}));
    EXPECT_EQ(target.last_down.x, 300);
    EXPECT_EQ(target.last_down.y, 301);
    POINT cursor{};
    GetCursorPos(&cursor);
    // The cursor is left at the position of the last events.
    EXPECT_EQ(cursor.x, 310);
    EXPECT_EQ(cursor.y, 301);
}

} // namespace
} // namespace quillspring
