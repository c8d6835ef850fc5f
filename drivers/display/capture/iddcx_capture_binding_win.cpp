/*
 * Adapts the IddCx and WDF calls of one swap chain and one monitor into the function objects a
 * SwapChainProcessor uses, so the processor itself never calls the framework. Each lambda captures
 * the framework handle by value and translates between the framework's argument structures and the
 * processor's plain types.
 */
#include "drivers/display/capture/iddcx_capture_binding_win.h"

#include "common/com_ref_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {

SwapChainCalls IddCxSwapChainCalls(IDDCX_SWAPCHAIN swapChain) {
    SwapChainCalls calls;
    calls.setDevice = [swapChain](IDXGIDevice* device) {
        IDARG_IN_SWAPCHAINSETDEVICE in{};
        in.pDevice = device;
        return IddCxSwapChainSetDevice(swapChain, &in);
    };
    // The surface is set only on success; on failure it keeps what it held.
    calls.releaseAndAcquire = [swapChain](ComPtr<IDXGIResource>& surface) {
        IDARG_OUT_RELEASEANDACQUIREBUFFER out{};
        const HRESULT hr = IddCxSwapChainReleaseAndAcquireBuffer(swapChain, &out);
        // The surface reference is the driver's to release; held a frame longer, it would keep
        // the surface, its texture and its Direct3D device alive for good.
        if (SUCCEEDED(hr)) surface = AdoptRef(out.MetaData.pSurface);
        return hr;
    };
    calls.finishedProcessingFrame = [swapChain] {
        return IddCxSwapChainFinishedProcessingFrame(swapChain);
    };
    calls.deleteSwapChain = [swapChain] {
        // WdfObjectDelete returns nothing, so this call reports no result.
        WdfObjectDelete(reinterpret_cast<WDFOBJECT>(swapChain));
    };
    return calls;
}

HardwareCursorCalls IddCxHardwareCursorCalls(IDDCX_MONITOR monitor) {
    HardwareCursorCalls calls;
    // Copies the caps into the framework's cursor info and hands over the event the framework sets
    // on new pointer data.
    calls.setup = [monitor](const HardwareCursorCaps& caps, HANDLE newDataEvent) -> HRESULT {
        IDARG_IN_SETUP_HWCURSOR in{};
        in.CursorInfo.Size = caps.size;
        in.CursorInfo.ColorXorCursorSupport =
            static_cast<IDDCX_XOR_CURSOR_SUPPORT>(caps.colorXorSupport);
        in.CursorInfo.AlphaCursorSupport = caps.alphaSupport ? TRUE : FALSE;
        in.CursorInfo.MaxX = caps.maxX;
        in.CursorInfo.MaxY = caps.maxY;
        in.hNewCursorDataAvailable = newDataEvent;
        return IddCxMonitorSetupHardwareCursor(monitor, &in);
    };
    calls.query = [monitor](uint32_t lastShapeId, std::span<uint8_t> buffer,
                            HardwareCursorQuery& result) -> HRESULT {
        IDARG_IN_QUERY_HWCURSOR in{};
        in.LastShapeId = lastShapeId;
        // Tells the framework how much room the shape buffer has.
        in.ShapeBufferSizeInBytes = static_cast<UINT>(buffer.size());
        in.pShapeBuffer = buffer.data();
        IDARG_OUT_QUERY_HWCURSOR out{};
        const NTSTATUS status = IddCxMonitorQueryHardwareCursor(monitor, &in, &out);
        // An error NTSTATUS has its top bit set, so returned as it is it still tests FAILED for
        // the caller.
        if (!NT_SUCCESS(status)) return status;
        result.visible = out.IsCursorVisible != FALSE;
        result.x = out.X;
        result.y = out.Y;
        result.shapeUpdated = out.IsCursorShapeUpdated != FALSE;
        const IDDCX_CURSOR_SHAPE_INFO& shape = out.CursorShapeInfo;
        result.shapeId = shape.ShapeId;
        // The shape fields are copied as they are; the pointer thread converts them together with
        // the buffer contents.
        result.shape = {static_cast<uint32_t>(shape.CursorType),
                        shape.Width,
                        shape.Height,
                        shape.Pitch,
                        shape.XHot,
                        shape.YHot};
        return S_OK;
    };
    return calls;
}

} // namespace quillspring
