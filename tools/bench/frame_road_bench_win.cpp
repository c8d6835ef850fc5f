// qs_frame_road_bench: what each step of a frame's road through the driver runner costs where it
// runs (under Wine here), one step at a time on one Direct3D 11 device, at the given size. The
// steps are those the runner's frames take: the test picture drawn into memory, brought into the
// swap chain's texture (as the simulated framework does it, and through a mapped staging texture),
// copied between textures on the device (the driver's input and held copies), and read back
// through a staging texture with Map (as the stand-in NVENC reads its input). Each Direct3D step
// ends with a read of one pixel through a small staging texture, so the time includes the work
// Wine's command thread does for it.
//
//   qs_frame_road_bench [WIDTHxHEIGHT] [FRAMES]
//
// Prints one line per step, "STEP MS_PER_FRAME", for scripts/bench to put in its table.
#include <windows.h>

#include <d3d11.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <vector>
#include <wrl/client.h>

#include "tools/test_picture/test_picture.h"

using Microsoft::WRL::ComPtr;

namespace {

struct Bench {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<ID3D11Texture2D> shown;    // the swap chain's surface
    ComPtr<ID3D11Texture2D> input;    // the encoder's input copy
    ComPtr<ID3D11Texture2D> held;     // the capture's held copy
    ComPtr<ID3D11Texture2D> upload;   // CPU-writable staging
    ComPtr<ID3D11Texture2D> readback; // CPU-readable staging
    ComPtr<ID3D11Texture2D> probe;    // 1x1 CPU-readable staging, for waiting on the device
    uint32_t width = 0;
    uint32_t height = 0;
};

D3D11_TEXTURE2D_DESC Desc(uint32_t width, uint32_t height, D3D11_USAGE usage, UINT bind, UINT cpu) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = usage;
    desc.BindFlags = bind;
    desc.CPUAccessFlags = cpu;
    return desc;
}

bool Make(Bench& b) {
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                 &b.device, nullptr, &b.context))) {
        return false;
    }
    const UINT targets = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    const auto gpu = Desc(b.width, b.height, D3D11_USAGE_DEFAULT, targets, 0);
    const auto up = Desc(b.width, b.height, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_WRITE);
    const auto down = Desc(b.width, b.height, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    const auto probe = Desc(1, 1, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    return SUCCEEDED(b.device->CreateTexture2D(&gpu, nullptr, &b.shown)) &&
           SUCCEEDED(b.device->CreateTexture2D(&gpu, nullptr, &b.input)) &&
           SUCCEEDED(b.device->CreateTexture2D(&gpu, nullptr, &b.held)) &&
           SUCCEEDED(b.device->CreateTexture2D(&up, nullptr, &b.upload)) &&
           SUCCEEDED(b.device->CreateTexture2D(&down, nullptr, &b.readback)) &&
           SUCCEEDED(b.device->CreateTexture2D(&probe, nullptr, &b.probe));
}

// Waits until the device has done everything asked of it that touched the texture.
void Settle(Bench& b, ID3D11Texture2D* texture) {
    D3D11_BOX pixel{0, 0, 0, 1, 1, 1};
    b.context->CopySubresourceRegion(b.probe.Get(), 0, 0, 0, 0, texture, 0, &pixel);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (SUCCEEDED(b.context->Map(b.probe.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
        b.context->Unmap(b.probe.Get(), 0);
    }
}

double MillisecondsPerFrame(uint32_t frames, const std::function<void(uint32_t)>& step) {
    step(0); // the first run makes whatever the step makes once
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 1; i <= frames; ++i) step(i);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / frames;
}

} // namespace

int main(int argc, char** argv) {
    Bench b;
    b.width = 1920;
    b.height = 1080;
    uint32_t frames = 60;
    if (argc > 1 && std::sscanf(argv[1], "%ux%u", &b.width, &b.height) != 2) {
        std::fputs("usage: qs_frame_road_bench [WIDTHxHEIGHT] [FRAMES]\n", stderr);
        return 2;
    }
    if (argc > 2) frames = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (b.width == 0 || b.height == 0 || b.width > 8192 || b.height > 8192 || frames == 0) return 2;
    if (!Make(b)) {
        std::fputs("no Direct3D 11 device or textures\n", stderr);
        return 1;
    }
    const uint32_t pitch = b.width * 4;
    std::vector<uint8_t> pixels(size_t{pitch} * b.height);
    const auto draw = [&](uint32_t i) {
        quillspring::DrawTestPicture(i, b.width, b.height, pitch, pixels);
    };
    const auto report = [](const char* step, double ms) {
        std::printf("%s %.2f\n", step, ms);
        std::fflush(stdout);
    };

    report("draw", MillisecondsPerFrame(frames, draw));
    report("fresh-buffer", MillisecondsPerFrame(frames, [&](uint32_t) {
               std::vector<uint8_t> fresh(size_t{pitch} * b.height);
               fresh[fresh.size() / 2] = 1;
           }));
    report("update-subresource", MillisecondsPerFrame(frames, [&](uint32_t) {
               b.context->UpdateSubresource(b.shown.Get(), 0, nullptr, pixels.data(), pitch, 0);
               Settle(b, b.shown.Get());
           }));
    report("staging-write", MillisecondsPerFrame(frames, [&](uint32_t i) {
               D3D11_MAPPED_SUBRESOURCE mapped{};
               if (FAILED(b.context->Map(b.upload.Get(), 0, D3D11_MAP_WRITE, 0, &mapped))) return;
               auto* out = static_cast<uint8_t*>(mapped.pData);
               quillspring::DrawTestPicture(
                   i, b.width, b.height, mapped.RowPitch,
                   std::span<uint8_t>(out, size_t{mapped.RowPitch} * b.height));
               b.context->Unmap(b.upload.Get(), 0);
               b.context->CopyResource(b.shown.Get(), b.upload.Get());
               Settle(b, b.shown.Get());
           }));
    report("copy-resource", MillisecondsPerFrame(frames, [&](uint32_t) {
               b.context->CopyResource(b.input.Get(), b.shown.Get());
               Settle(b, b.input.Get());
           }));
    report("two-copies", MillisecondsPerFrame(frames, [&](uint32_t) {
               b.context->CopyResource(b.input.Get(), b.shown.Get());
               b.context->CopyResource(b.held.Get(), b.shown.Get());
               Settle(b, b.held.Get());
           }));
    const auto readBack = [&] {
        b.context->CopyResource(b.readback.Get(), b.input.Get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (SUCCEEDED(b.context->Map(b.readback.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
            b.context->Unmap(b.readback.Get(), 0);
        }
    };
    report("readback-map", MillisecondsPerFrame(frames, [&](uint32_t) { readBack(); }));
    // The whole road of a new frame: each copy then carries pixels the device has not seen.
    report("new-frame-road", MillisecondsPerFrame(frames, [&](uint32_t i) {
               D3D11_MAPPED_SUBRESOURCE mapped{};
               if (FAILED(b.context->Map(b.upload.Get(), 0, D3D11_MAP_WRITE, 0, &mapped))) return;
               auto* out = static_cast<uint8_t*>(mapped.pData);
               quillspring::DrawTestPicture(
                   i, b.width, b.height, mapped.RowPitch,
                   std::span<uint8_t>(out, size_t{mapped.RowPitch} * b.height));
               b.context->Unmap(b.upload.Get(), 0);
               b.context->CopyResource(b.shown.Get(), b.upload.Get());
               b.context->CopyResource(b.input.Get(), b.shown.Get());
               b.context->CopyResource(b.held.Get(), b.shown.Get());
               readBack();
           }));
    return 0;
}
