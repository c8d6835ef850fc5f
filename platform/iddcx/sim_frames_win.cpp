// The simulated framework's frames and hardware cursor: the display's refresh marks a frame due on
// every swap chain whose device is set and moves the pointer on every monitor with a hardware
// cursor; the driver acquires frames drawn by the frame source and queries the pointer.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/iddcx/sim_framework_impl_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring::iddsim {
namespace {

constexpr uint32_t kArrowSize = 32;
constexpr uint32_t kArrowShapeId = 1;
constexpr uint32_t kPointerStepsPerTurn = 90;

// A white arrow with a black rim, premultiplied alpha, on a transparent square.
std::vector<uint8_t> ArrowShape() {
    // 32 × 32 pixels at 4 bytes each gives 4096 bytes; zero in every byte, alpha included, leaves
    // each pixel outside the arrow fully transparent.
    std::vector<uint8_t> pixels(kArrowSize * kArrowSize * 4, 0);
    for (uint32_t y = 0; y < 24; ++y) {
        // Row y spans y / 2 + 1 pixels, so the arrow widens one pixel every two rows. For example,
        // row 0 is 1 pixel wide, row 10 is 6 and row 23 is 12. Rows 24 to 31 stay empty.
        const uint32_t width = y / 2 + 1;
        for (uint32_t x = 0; x < width && x < kArrowSize; ++x) {
            // The rim is black: the left edge, the last pixel of each row and the whole bottom
            // row. Every other covered pixel is white at full alpha, which is already
            // premultiplied.
            const bool rim = x == 0 || x + 1 == width || y == 23;
            const uint8_t c = rim ? 0 : 255;
            uint8_t* p = &pixels[(y * kArrowSize + x) * 4];
            p[0] = p[1] = p[2] = c;
            p[3] = 255;
        }
    }
    return pixels;
}

// Returns the monitor's committed mode, or the fallback while nothing has been committed. Callers
// pass 1920 × 1080 at 60 as the fallback.
SimMode CommittedOr(const MonitorState& monitor, SimMode fallback) {
    return monitor.committed ? *monitor.committed : fallback;
}

} // namespace

void Simulation::Impl::StartRefreshLocked() {
    // Called with the mutex held. A thread that is still joinable is left running, so repeated
    // calls from set-device and cursor setup start only one refresh thread.
    if (!refresh.joinable()) refresh = std::thread([this] { RefreshLoop(); });
}

void Simulation::Impl::StopRefresh() {
    std::thread stopping;
    {
        std::lock_guard<std::mutex> lock(mutex);
        refreshStop = true;
        // The thread is moved out under the lock but joined without it. RefreshLoop holds the
        // mutex except while waiting, and it must take the mutex back to see refreshStop and
        // return, so joining under the lock would deadlock.
        stopping = std::move(refresh);
    }
    refreshWake.notify_all();
    if (stopping.joinable()) stopping.join();
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared after the join so a later StartRefreshLocked starts a loop that does not exit at
    // once.
    refreshStop = false;
}

void Simulation::Impl::UnassignAllSwapChains() {
    // Monitors are collected under the mutex, then the driver's callbacks run without it, so a
    // callback may call back into the framework.
    std::vector<std::shared_ptr<MonitorState>> assigned;
    PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
    {
        std::lock_guard<std::mutex> lock(mutex);
        unassign = clientConfig.EvtIddCxMonitorUnassignSwapChain;
        for (const auto& [id, monitor] : monitors) {
            if (monitor->swapChain != 0 && !monitor->departed) assigned.push_back(monitor);
        }
    }
    for (const auto& monitor : assigned) {
        // The monitor's callback mutex keeps a departure from running alongside this unassign. The
        // swap chain is read again under it because it may have changed or gone since the list was
        // built.
        std::lock_guard<std::mutex> callbacks(monitor->callbackMutex);
        ObjectId swapChain;
        {
            std::lock_guard<std::mutex> lock(mutex);
            swapChain = monitor->swapChain;
        }
        if (swapChain == 0) continue;
        SimEvent e;
        e.kind = SimEventKind::SwapChainUnassigned;
        e.object = monitor->id;
        // A driver with no unassign callback is recorded as succeeding.
        e.status = unassign ? unassign(ToHandle<IDDCX_MONITOR>(monitor->id)) : STATUS_SUCCESS;
        Record(std::move(e));
        // Deletes the swap chain only if it is still live, since the driver may already have
        // deleted it inside the callback.
        if (objects.IsLive(swapChain)) objects.Delete(swapChain);
    }
}

void Simulation::Impl::RefreshLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    // Ticks on a fixed schedule, as a display's refresh does: a late wake-up shortens the next
    // wait instead of slowing the rate, and ticks missed altogether are skipped, not caught up.
    auto next = std::chrono::steady_clock::now();
    while (!refreshStop) {
        // A frame rate of zero falls back to 30 rather than dividing by zero. For example, 30
        // gives a period of 33,333,333 ns.
        const uint32_t fps = frameSource.framesPerSecond ? frameSource.framesPerSecond : 30;
        const auto period = std::chrono::nanoseconds(1000000000 / fps);
        next += period;
        if (const auto now = std::chrono::steady_clock::now(); next + period < now) next = now;
        refreshWake.wait_until(lock, next, [this] { return refreshStop; });
        if (refreshStop) break;
        // Without a draw function, no frame is ever due and framesMade stays still. The cursor
        // still moves.
        if (frameSource.draw) {
            for (auto& [id, swapChain] : swapChains) {
                if (!swapChain.device) continue;
                // Ticks pile up while the driver does not acquire. For example, presented 5 and
                // taken 2 means three frames are due, but acquiring yields only frame 4.
                ++swapChain.presented;
                ++framesMade;
                SetEvent(swapChain.newFrameEvent);
            }
        }
        for (auto& [id, monitor] : monitors) {
            if (monitor->cursorEvent == nullptr) continue;
            const SimMode mode = CommittedOr(*monitor, {1920, 1080, 60});
            // 90 steps make one turn, so each tick moves the pointer 4 degrees. Because the
            // counter is incremented first, the first tick is at step 1, not 0.
            const double angle = 2 * 3.14159265358979 *
                                 double(++monitor->cursorSteps % kPointerStepsPerTurn) /
                                 kPointerStepsPerTurn;
            // The pointer traces an ellipse around the screen's centre, with radii of a quarter of
            // the width and height. For example, at 1920 × 1080 and step 90, it sits at (960 +
            // 480, 540) = (1440, 540).
            monitor->cursorX =
                static_cast<int32_t>(mode.width / 2 + mode.width / 4 * std::cos(angle));
            monitor->cursorY =
                static_cast<int32_t>(mode.height / 2 + mode.height / 4 * std::sin(angle));
            SetEvent(monitor->cursorEvent);
        }
    }
}

HRESULT Simulation::Impl::SwapChainSetDevice(IDDCX_SWAPCHAIN handle,
                                             const IDARG_IN_SWAPCHAINSETDEVICE* in) {
    // The handle is checked against the object table before the lock is taken. The map lookup
    // under the lock below still covers a swap chain deleted in between.
    if (!in || !in->pDevice ||
        !objects.Check(ToId(handle), ObjectKind::SwapChain, "IddCxSwapChainSetDevice")) {
        return E_INVALIDARG;
    }
    ComPtr<ID3D11Device> device;
    if (FAILED(in->pDevice->QueryInterface(IID_PPV_ARGS(&device)))) {
        objects.AddViolation("IddCxSwapChainSetDevice: not a Direct3D 11 device");
        return E_INVALIDARG;
    }
    std::vector<ComPtr<ID3D11Texture2D>> oldSurfaces;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = swapChains.find(ToId(handle));
        if (it == swapChains.end()) return E_INVALIDARG;
        SwapChainState& state = it->second;
        // Setting the same device again keeps the surfaces and the drawing texture. Only a
        // different device discards them and keeps the old device for the departure's reference
        // check.
        if (state.device && state.device != device) {
            // Surfaces of the old device cannot be shown on the new one.
            oldSurfaces = TakeTextures(state);
            auto m = monitors.find(state.monitor);
            if (m != monitors.end()) m->second->pastDevices.push_back(state.device);
        }
        state.device = device;
        // The surfaces are released after the lock is dropped, because ReleaseSurfaces may call
        // Await, which takes the same non-recursive mutex.
        StartRefreshLocked();
    }
    ReleaseSurfaces(std::move(oldSurfaces));
    return S_OK;
}

HRESULT Simulation::Impl::ReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN handle,
                                                  IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
    const ObjectId id = ToId(handle);
    if (!out ||
        !objects.Check(id, ObjectKind::SwapChain, "IddCxSwapChainReleaseAndAcquireBuffer")) {
        return E_INVALIDARG;
    }
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11Texture2D> drawing;
    std::optional<uint64_t> drawnFrame;
    uint64_t frameIndex = 0;
    SimMode mode{};
    SimFrameSource source;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = swapChains.find(id);
        if (it == swapChains.end()) return E_INVALIDARG;
        SwapChainState& state = it->second;
        if (!state.device) {
            objects.AddViolation(
                "IddCxSwapChainReleaseAndAcquireBuffer before IddCxSwapChainSetDevice");
            return E_UNEXPECTED;
        }
        // This happens before the E_PENDING check, so a call that finds no new frame still
        // releases the frame acquired before it.
        state.acquired = false; // releases the frame acquired before
        if (state.taken >= state.presented) return E_PENDING;
        // A driver that fell behind gets the newest frame.
        frameIndex = state.presented - 1;
        // Marking every presented frame as taken skips the ones in between. For example, presented
        // 5 and taken 2 gives frameIndex 4 and taken 5.
        state.taken = state.presented;
        auto m = monitors.find(state.monitor);
        mode = m == monitors.end() ? SimMode{1920, 1080, 60}
                                   : CommittedOr(*m->second, {1920, 1080, 60});
        // Everything needed is copied under the lock; texture creation, drawing and copying then
        // run unlocked on the driver's thread.
        device = state.device;
        if (!state.surfaces.empty()) texture = state.surfaces.back();
        drawing = state.drawing;
        drawnFrame = state.drawnFrame;
        source = frameSource;
    }
    D3D11_TEXTURE2D_DESC desc{};
    if (texture) texture->GetDesc(&desc);
    // A missing surface or a changed committed mode creates a new surface and drawing texture at
    // the mode's size. The old surface stays in the surfaces list for the reference checks.
    if (!texture || desc.Width != mode.width || desc.Height != mode.height) {
        desc = {};
        desc.Width = mode.width;
        desc.Height = mode.height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        texture.Reset();
        if (FAILED(device->CreateTexture2D(&desc, nullptr, &texture)))
            return DXGI_ERROR_DEVICE_REMOVED;
        // The drawing texture follows the surface's size.
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        drawing.Reset();
        // A fresh drawing texture has no previous frame, so the next frame goes through draw, not
        // update.
        drawnFrame.reset();
        if (FAILED(device->CreateTexture2D(&desc, nullptr, &drawing)))
            return DXGI_ERROR_DEVICE_REMOVED;
    }
    // Drawn on the driver's thread, the only user of the device's immediate context, straight into
    // the mapped drawing texture.
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    // Without draw, the surface is handed out with whatever it already holds.
    if (source.draw) {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context->Map(drawing.Get(), 0, D3D11_MAP_WRITE, 0, &mapped)))
            return DXGI_ERROR_DEVICE_REMOVED;
        // A plain write map keeps the texture's contents, so the frame it holds can be updated.
        const std::span<uint8_t> rows(static_cast<uint8_t*>(mapped.pData),
                                      size_t{mapped.RowPitch} * mode.height);
        if (source.update && drawnFrame) {
            source.update(*drawnFrame, frameIndex, mode.width, mode.height, mapped.RowPitch, rows);
        } else {
            source.draw(frameIndex, mode.width, mode.height, mapped.RowPitch, rows);
        }
        context->Unmap(drawing.Get(), 0);
        drawnFrame = frameIndex;
        // The CPU-written staging texture reaches the device-side surface only through this copy
        // on the immediate context.
        context->CopyResource(texture.Get(), drawing.Get());
    }
    ComPtr<IDXGIResource> surface;
    if (FAILED(texture.As(&surface))) return E_UNEXPECTED;

    // Taken again to store the results. The swap chain may have been deleted while the lock was
    // free, and then the new textures go with the locals.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = swapChains.find(id);
    if (it == swapChains.end()) return E_INVALIDARG;
    std::vector<ComPtr<ID3D11Texture2D>>& surfaces = it->second.surfaces;
    // The surface is appended only when it is new, so each surface is held once in the list.
    if (surfaces.empty() || surfaces.back() != texture) surfaces.push_back(texture);
    it->second.drawing = drawing;
    it->second.drawnFrame = drawnFrame;
    it->second.acquired = true;
    out->MetaData = {};
    out->MetaData.Size = sizeof(IDDCX_METADATA);
    out->MetaData.PresentationFrameNumber = frameIndex;
    // Detach hands the reference from As to the driver. From here on, that reference is what
    // ReferencesBeyond counts as the driver's.
    out->MetaData.pSurface = surface.Detach(); // the driver's reference
    return S_OK;
}

HRESULT Simulation::Impl::FinishedProcessingFrame(IDDCX_SWAPCHAIN handle) {
    const ObjectId id = ToId(handle);
    if (!objects.Check(id, ObjectKind::SwapChain, "IddCxSwapChainFinishedProcessingFrame"))
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = swapChains.find(id);
    if (it == swapChains.end()) return E_INVALIDARG;
    // A finish without an acquired frame is recorded as a violation but still succeeds.
    if (!it->second.acquired) {
        objects.AddViolation("IddCxSwapChainFinishedProcessingFrame without an acquired frame");
    }
    it->second.acquired = false;
    return S_OK;
}

NTSTATUS Simulation::Impl::SetupHardwareCursor(IDDCX_MONITOR handle,
                                               const IDARG_IN_SETUP_HWCURSOR* in) {
    const ObjectId id = ToId(handle);
    if (!in || !objects.Check(id, ObjectKind::Monitor, "IddCxMonitorSetupHardwareCursor")) {
        return STATUS_INVALID_PARAMETER;
    }
    const IDDCX_CURSOR_CAPS& caps = in->CursorInfo;
    // The caps must give a matching size, nonzero maximum sizes and an event to signal; otherwise
    // the setup is rejected before any handle is duplicated.
    if (caps.Size != sizeof(IDDCX_CURSOR_CAPS) || caps.MaxX == 0 || caps.MaxY == 0 ||
        in->hNewCursorDataAvailable == nullptr) {
        objects.AddViolation("IddCxMonitorSetupHardwareCursor: incomplete cursor caps");
        return STATUS_INVALID_PARAMETER;
    }
    // The framework keeps its own handle: the driver closes its event when its thread ends.
    HANDLE event = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), in->hNewCursorDataAvailable, GetCurrentProcess(),
                         &event, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = monitors.find(id);
    if (it == monitors.end() || it->second->departed) {
        // The duplicate is closed here since no monitor will own it.
        CloseHandle(event);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A second setup replaces the first: any earlier duplicated event is closed before the new one
    // is stored.
    ForgetCursorLocked(*it->second);
    it->second->cursorEvent = event;
    // A driver whose LastShapeId differs from this id receives the arrow on its next query.
    it->second->cursorShapeId = kArrowShapeId;
    StartRefreshLocked();
    return STATUS_SUCCESS;
}

NTSTATUS Simulation::Impl::QueryHardwareCursor(IDDCX_MONITOR handle,
                                               const IDARG_IN_QUERY_HWCURSOR* in,
                                               IDARG_OUT_QUERY_HWCURSOR* out) {
    const ObjectId id = ToId(handle);
    if (!in || !out || !objects.Check(id, ObjectKind::Monitor, "IddCxMonitorQueryHardwareCursor")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = monitors.find(id);
    if (it == monitors.end() || it->second->cursorEvent == nullptr) {
        objects.AddViolation("IddCxMonitorQueryHardwareCursor without a hardware cursor set up");
        return STATUS_INVALID_DEVICE_STATE;
    }
    const MonitorState& monitor = *it->second;
    *out = {};
    out->IsCursorVisible = TRUE;
    out->X = monitor.cursorX;
    out->Y = monitor.cursorY;
    // The shape is sent only when the driver's last shape id differs from the monitor's. A first
    // query with id 0 therefore gets it, and later queries with id 1 get only the position.
    out->IsCursorShapeUpdated = in->LastShapeId != monitor.cursorShapeId;
    if (!out->IsCursorShapeUpdated) return STATUS_SUCCESS;
    // Built once, on the first query that needs the shape.
    static const std::vector<uint8_t> arrow = ArrowShape();
    // The buffer must hold all 4096 bytes of the arrow.
    if (in->pShapeBuffer == nullptr || in->ShapeBufferSizeInBytes < arrow.size()) {
        objects.AddViolation("IddCxMonitorQueryHardwareCursor: shape buffer too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::copy(arrow.begin(), arrow.end(), in->pShapeBuffer);
    IDDCX_CURSOR_SHAPE_INFO& shape = out->CursorShapeInfo;
    shape.Size = sizeof shape;
    shape.ShapeId = monitor.cursorShapeId;
    shape.CursorType = IDDCX_CURSOR_SHAPE_TYPE_ALPHA;
    shape.Width = kArrowSize;
    shape.Height = kArrowSize;
    // The pitch is 32 pixels × 4 bytes = 128 bytes per row.
    shape.Pitch = kArrowSize * 4;
    return STATUS_SUCCESS;
}

namespace {

// The references held on a COM object besides the caller's own ones. AddRef and Release return
// the count, which is exact for objects of a single process such as Direct3D 11's.
ULONG ReferencesBeyond(IUnknown* object, ULONG own) {
    object->AddRef();
    const ULONG count = object->Release();
    // The count Release returns is the current total. For example, a total of 3 with own 1 gives
    // 2, and a total at or below own gives 0.
    return count > own ? count - own : 0;
}

} // namespace

void Simulation::Impl::ReleaseSurfaces(std::vector<ComPtr<ID3D11Texture2D>> surfaces) {
    for (ComPtr<ID3D11Texture2D>& surface : surfaces) {
        // Each surface is held once by the vector, so any further reference is the driver's. Await
        // takes its own reference before Reset drops this one, leaving the awaited list as the
        // single holder.
        if (ReferencesBeyond(surface.Get(), 1) != 0) {
            Await(surface.Get(), "a surface the driver acquired, after its swap chain went or its "
                                 "monitor departed");
        }
        surface.Reset();
    }
}

std::vector<ComPtr<ID3D11Texture2D>> Simulation::Impl::TakeTextures(SwapChainState& state) {
    // The moved-from vector is cleared so the swap chain is left with an empty list.
    std::vector<ComPtr<ID3D11Texture2D>> textures = std::move(state.surfaces);
    state.surfaces.clear();
    // The drawing texture is reference-checked along with the surfaces.
    if (state.drawing) textures.push_back(std::move(state.drawing));
    state.drawing.Reset();
    state.drawnFrame.reset();
    return textures;
}

void Simulation::Impl::ReleaseDevices(std::vector<ComPtr<ID3D11Device>> devices) {
    // After the surfaces made on them: only the driver's references are left besides these.
    for (size_t i = 0; i < devices.size(); ++i) {
        // The same device can appear several times, once per deleted swap chain it was set on.
        // Only its first occurrence is checked, with every copy counted as the framework's own:
        // two copies and a total of 3 leave 1 for the driver.
        if (std::find(devices.begin(), devices.begin() + i, devices[i]) != devices.begin() + i) {
            continue;
        }
        const auto copies =
            static_cast<ULONG>(std::count(devices.begin(), devices.end(), devices[i]));
        if (ReferencesBeyond(devices[i].Get(), copies) != 0) {
            Await(devices[i].Get(), "the Direct3D device the driver set on a swap chain, after "
                                    "IddCxMonitorDeparture");
        }
    }
    // These references are dropped before pruning, so awaited objects that were held only because
    // of them can go now.
    devices.clear();
    PruneAwaited();
}

void Simulation::Impl::Await(ComPtr<IUnknown> object, std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    awaited.push_back({std::move(object), std::move(what)});
}

bool Simulation::Impl::PruneAwaited() {
    std::vector<Awaited> checking;
    {
        std::lock_guard<std::mutex> lock(mutex);
        checking.swap(awaited);
    }
    std::vector<Awaited> held;
    for (Awaited& a : checking) {
        // Objects still held beyond the list's own reference stay; the rest are released here by
        // the Reset below.
        if (ReferencesBeyond(a.object.Get(), 1) != 0) held.push_back(std::move(a));
        a.object.Reset(); // a surface goes before the device it holds is looked at
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The survivors go back to the front, ahead of anything Await added while the lock was free,
    // so their original order is kept.
    awaited.insert(awaited.begin(), std::make_move_iterator(held.begin()),
                   std::make_move_iterator(held.end()));
    return awaited.empty();
}

void Simulation::Impl::SettleAwaited() {
    std::chrono::milliseconds grace;
    {
        std::lock_guard<std::mutex> lock(mutex);
        grace = referenceGrace;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The awaited list is checked every 20 ms until it empties or the grace runs out. A grace of
    // zero still checks once.
    while (!PruneAwaited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<Awaited> leaked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        leaked.swap(awaited);
    }
    for (const Awaited& a : leaked) {
        // Each object still held is reported with the references left beyond the framework's one.
        // The framework's references go when leaked is destroyed.
        objects.AddViolation("the driver never let go of " + a.what + ": " +
                             std::to_string(ReferencesBeyond(a.object.Get(), 1)) +
                             " reference(s) left");
    }
}

void Simulation::Impl::ForgetCursorLocked(MonitorState& monitor) {
    // Closes only the framework's duplicate; the driver's own event is untouched.
    if (monitor.cursorEvent != nullptr) CloseHandle(monitor.cursorEvent);
    monitor.cursorEvent = nullptr;
    // A shape id of 0 means no cursor is set up.
    monitor.cursorShapeId = 0;
}

} // namespace quillspring::iddsim
