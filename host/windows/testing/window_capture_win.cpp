/*
 * Captures a window's client area as it appears on screen into 32-bit pixels, writes such pixels
 * out as a 24-bit bitmap file, and clicks a client point with real mouse input.
 */
#include "host/windows/testing/window_capture_win.h"

#include <fstream>

namespace quillspring {

ScreenPixels CaptureClient(HWND window) {
    ScreenPixels image;
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    image.width = client.right;
    image.height = client.bottom;
    // A zero-sized client returns its size with no pixels.
    if (image.width <= 0 || image.height <= 0) return image;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = image.width;
    // A negative height makes the rows top-down, so the first row in memory is the client's top.
    info.bmiHeader.biHeight = -image.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, image.width, image.height, screen, origin.x, origin.y, SRCCOPY);
    // Makes sure the blit has finished before its bits are read.
    GdiFlush();
    const auto* data = static_cast<const uint32_t*>(bits);
    image.pixels.assign(data, data + static_cast<size_t>(image.width) * image.height);
    // The top byte is cleared so pixel values carry colour only.
    for (uint32_t& p : image.pixels) p &= 0x00FFFFFF;
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return image;
}

bool SaveBmp(const ScreenPixels& image, const std::filesystem::path& path) {
    // File rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes, stored as 16.
    const int row = (image.width * 3 + 3) & ~3;
    const uint32_t data_size = static_cast<uint32_t>(row * image.height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file.bfSize = file.bfOffBits + data_size;
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = image.width;
    header.biHeight = image.height; // bottom-up
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = data_size;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    std::vector<char> line(static_cast<size_t>(row), 0);
    // The rows are written last-first, matching the bottom-up height.
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            const uint32_t p = image.At(x, y);
            // Each file pixel is stored blue, green, red; the low byte of p is blue.
            line[static_cast<size_t>(x) * 3] = static_cast<char>(p & 0xFF);
            line[static_cast<size_t>(x) * 3 + 1] = static_cast<char>((p >> 8) & 0xFF);
            line[static_cast<size_t>(x) * 3 + 2] = static_cast<char>((p >> 16) & 0xFF);
        }
        out.write(line.data(), row);
    }
    // True only if the file opened and every write succeeded.
    return static_cast<bool>(out);
}

void ClickClientPoint(HWND window, POINT at) {
    ClientToScreen(window, &at);
    // The press and release carry no coordinates, so they land at the cursor on whatever window is
    // on top there.
    SetCursorPos(at.x, at.y);
    INPUT inputs[2] = {};
    inputs[0].type = inputs[1].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, inputs, sizeof(INPUT));
}

} // namespace quillspring
