// For the window tests: what the screen shows of a window's client area, read with BitBlt from
// the screen (Wine's PrintWindow gives black), and saved as a 24-bit BMP file for a decoder or a
// person to look at.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quillspring {

struct ScreenPixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB, row by row from the top

    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The window's client area as the screen shows it now (after it painted).
ScreenPixels CaptureClient(HWND window);
bool SaveBmp(const ScreenPixels& image, const std::filesystem::path& path);

// Moves the real cursor to the client point (device pixels) and clicks there with SendInput.
void ClickClientPoint(HWND window, POINT at);

} // namespace quillspring
