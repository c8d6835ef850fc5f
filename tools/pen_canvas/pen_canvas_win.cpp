// pen_canvas: a full-screen window that draws while the left mouse button is down, as a drawing
// application that reads the pen through Wintab would. It creates the marker event
// "Local\QuillSpringWintabClient.<its pid>" that such applications create (unless --no-marker), so
// the host sends the pen to it as the mouse. At the end it saves a screenshot of itself (BitBlt
// from the screen: PrintWindow draws black under Wine) and prints what it received:
//   [canvas] ready pid=N
//   [canvas] up N                  (each time the left button is released)
//   [canvas] moves=N downs=N ups=N right_downs=N drawn=N bbox=L,T,R,B
//
//   pen_canvas [--seconds N] [--stop-file PATH] [--out picture.bmp] [--no-marker]
// It ends after N seconds (10 by default), or as soon as the stop file exists.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv);

namespace {

// Shared by wmain and the window procedure through GWLP_USERDATA; the counters and box are printed
// once the run ends.
struct Canvas {
    HWND window = nullptr;
    // Set by a left press and cleared by its release; moves draw only while it is set.
    bool drawing = false;
    // Start of the next line segment: the press point, then each segment's end.
    POINT last{};
    // drawn counts points added to the box: each press point plus each segment end.
    unsigned moves = 0, downs = 0, ups = 0, right_downs = 0, drawn = 0;
    // Starts inverted, so the first Grow makes it exactly that point; if nothing is drawn, wmain
    // prints zeros instead.
    RECT bbox{LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN};
};

// Widens the box to include the point, e.g. box 10,10,10,10 grown by (4,30) becomes 4,10,10,30.
void Grow(Canvas& canvas, POINT at) {
    canvas.bbox.left = std::min(canvas.bbox.left, at.x);
    canvas.bbox.top = std::min(canvas.bbox.top, at.y);
    canvas.bbox.right = std::max(canvas.bbox.right, at.x);
    canvas.bbox.bottom = std::max(canvas.bbox.bottom, at.y);
    ++canvas.drawn;
}

// Draws straight onto the window's device context outside WM_PAINT, so the strokes live only in
// the window's pixels; no list of them is kept.
void DrawTo(Canvas& canvas, POINT to) {
    HDC dc = GetDC(canvas.window);
    HPEN pen = CreatePen(PS_SOLID, 3, RGB(20, 40, 160));
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, canvas.last.x, canvas.last.y, nullptr);
    LineTo(dc, to.x, to.y);
    // The old pen is put back before DeleteObject, because GDI does not free a pen while it is
    // still selected into a context.
    SelectObject(dc, old);
    DeleteObject(pen);
    ReleaseDC(canvas.window, dc);
    canvas.last = to;
    Grow(canvas, to);
}

LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null until wmain stores the pointer after CreateWindowExW, so messages sent during creation
    // only get the erase and default handling.
    auto* canvas = reinterpret_cast<Canvas*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Casting through short keeps negative coordinates negative: 0xFFFF gives -1 rather than
    // 65535.
    const POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
    if (canvas) {
        switch (message) {
        case WM_MOUSEMOVE:
            ++canvas->moves;
            if (canvas->drawing) DrawTo(*canvas, at);
            return 0;
        case WM_LBUTTONDOWN:
            ++canvas->downs;
            canvas->drawing = true;
            canvas->last = at;
            // The press point counts as drawn, so a click without movement gives drawn=1 and a
            // one-point box.
            Grow(*canvas, at);
            return 0;
        case WM_LBUTTONUP:
            ++canvas->ups;
            // A release draws the last segment to its own point; a release without a press seen
            // here is only counted.
            if (canvas->drawing) DrawTo(*canvas, at);
            canvas->drawing = false;
            std::printf("[canvas] up %u\n", canvas->ups);
            // Flushed at once so a process reading the pipe sees each release while the canvas
            // still runs.
            std::fflush(stdout);
            return 0;
        case WM_RBUTTONDOWN:
            ++canvas->right_downs;
            return 0;
        default:
            break;
        }
    }
    if (message == WM_ERASEBKGND) {
        RECT rect;
        GetClientRect(window, &rect);
        FillRect(reinterpret_cast<HDC>(wparam), &rect,
                 reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // Returning 1 tells Windows the background is already erased, here to white.
        return 1;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The window's pixels as the screen shows them, as a 24-bit bottom-up BMP.
bool SaveScreenshot(HWND window, const std::wstring& path) {
    RECT rect;
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        // Copies from the screen at the window's rectangle, so anything on top of the window would
        // be captured too; the window is created topmost.
        ok = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
        // Makes sure GDI has finished writing the section before its bits are read through the
        // pointer.
        GdiFlush();
        SelectObject(memory, old);
    }
    // Rows are padded to four bytes: width 1366 gives 4098 bytes, rounded to 4100.
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) & ~3u);
    const DWORD image = stride * static_cast<DWORD>(height);
    if (ok) {
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        // The pixels follow the two headers directly: 24-bit images have no colour table.
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + image;
        HANDLE out =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        ok = out != INVALID_HANDLE_VALUE && WriteFile(out, &file, sizeof file, &written, nullptr) &&
             WriteFile(out, &info.bmiHeader, sizeof info.bmiHeader, &written, nullptr) &&
             WriteFile(out, bits, image, &written, nullptr);
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    }
    if (bitmap) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

// Pumps messages for ms, or until the stop file (when one is named) exists.
void Pump(DWORD ms, const std::wstring& stop_file = {}) {
    // Each turn waits up to 20 ms for input, so the stop file is checked about that often without
    // spinning.
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
        if (!stop_file.empty() &&
            GetFileAttributesW(stop_file.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        // Drains every queued message before the next wait.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    DWORD seconds = 10;
    std::wstring out;
    std::wstring stop_file;
    bool marker = true;
    // An unknown option, or one missing its value, prints usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--seconds" && i + 1 < argc) {
            // A non-number reads as 0 seconds, which makes the main Pump return at once.
            seconds = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
        } else if (arg == L"--stop-file" && i + 1 < argc) {
            stop_file = argv[++i];
        } else if (arg == L"--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == L"--no-marker") {
            marker = false;
        } else {
            std::fprintf(stderr, "usage: pen_canvas [--seconds N] [--stop-file PATH] "
                                 "[--out picture.bmp] [--no-marker]\n");
            return 2;
        }
    }
    HANDLE event = nullptr;
    if (marker) {
        // e.g. process 4242 gets the name ending ".4242"; the event is never signalled, only held
        // open until the end.
        const std::wstring name =
            L"Local\\QuillSpringWintabClient." + std::to_wstring(GetCurrentProcessId());
        event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    }
    Canvas canvas;
    WNDCLASSW cls{};
    cls.lpfnWndProc = Proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
    cls.lpszClassName = L"QuillSpringPenCanvas";
    RegisterClassW(&cls);
    // The virtual screen spans all monitors, so x and y can be negative.
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    canvas.window =
        CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"pen canvas", WS_POPUP | WS_VISIBLE, x,
                        y, w, h, nullptr, nullptr, cls.hInstance, nullptr);
    if (!canvas.window) {
        std::fprintf(stderr, "[canvas] CreateWindowExW failed err=%lu\n", GetLastError());
        return 1;
    }
    SetWindowLongPtrW(canvas.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&canvas));
    SetForegroundWindow(canvas.window);
    UpdateWindow(canvas.window);
    // Lets the window show and paint before "ready" is printed, so input sent after that line
    // lands on a drawn canvas.
    Pump(300);
    std::printf("[canvas] ready pid=%lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    Pump(seconds * 1000, stop_file);
    // No --out counts as saved; the screenshot is taken before the window is destroyed.
    const bool saved = out.empty() || SaveScreenshot(canvas.window, out);
    if (canvas.drawn == 0) canvas.bbox = {0, 0, 0, 0};
    std::printf(
        "[canvas] moves=%u downs=%u ups=%u right_downs=%u drawn=%u bbox=%ld,%ld,%ld,%ld%s\n",
        canvas.moves, canvas.downs, canvas.ups, canvas.right_downs, canvas.drawn, canvas.bbox.left,
        canvas.bbox.top, canvas.bbox.right, canvas.bbox.bottom,
        saved ? "" : " (screenshot failed)");
    std::fflush(stdout);
    DestroyWindow(canvas.window);
    if (event) CloseHandle(event);
    return 0;
}
