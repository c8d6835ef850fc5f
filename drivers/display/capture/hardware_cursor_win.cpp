// The pointer thread of a capture processor: for a device that draws the pointer itself, the
// framework leaves the pointer out of the frames and reports its shape and position instead.
#include <atomic>
#include <vector>

#include "drivers/display/capture/swap_chain_processor_win.h"
#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

// The client gets up to 2000 ms, polled every 50 ms, to report hardware-cursor support; otherwise
// the pointer stays drawn in the video.
constexpr uint32_t kCapabilityWaitMs = 2000;
constexpr DWORD kCapabilityPollMs = 50;

// Counts the pointer threads alive in the process, read through LivePointerThreads so tests can
// check that threads end.
std::atomic<int> gLivePointerThreads{0};
std::atomic<uint32_t> gCursorDumps{0}; // the whole process: a few unusual shapes are enough

// Held as a local at the top of RunHardwareCursor, so the count drops on each return path, the
// early ones included.
struct LiveCount {
    LiveCount() { ++gLivePointerThreads; }
    ~LiveCount() { --gLivePointerThreads; }
};

// Logs each new shape with its first four buffer bytes; shapes that CursorShapeWantsDump picks
// also get a full dump, limited for the whole process by kCursorDumpBudget.
void LogShape(uint32_t shapeId, const CursorShapeInput& shape, const CursorImage* image,
              std::span<const uint8_t> buffer) {
    DriverLog("[quillspring] hw cursor: shape id=%u type=%u %ux%u hot=%u,%u flags=0x%02X heur=%u "
              "corner0=%02X%02X%02X%02X\n",
              shapeId, shape.type, shape.width, shape.height, shape.hotX, shape.hotY,
              image ? image->flags : 0u, image ? static_cast<unsigned>(image->heuristic) : 0u,
              buffer[0], buffer[1], buffer[2], buffer[3]);
    const auto heuristic = image ? image->heuristic : CursorHeuristic::None;
    if (!CursorShapeWantsDump(shape, buffer.size(), heuristic, buffer[3])) return;
    // fetch_add counts every attempt, so once the budget is reached later shapes on any thread
    // skip the dump.
    if (gCursorDumps.fetch_add(1) >= kCursorDumpBudget) return;
    for (const std::string& line : CursorDumpLines(shapeId, shape, buffer)) {
        DriverLog("%s", line.c_str());
    }
}

} // namespace

int SwapChainProcessor::LivePointerThreads() {
    return gLivePointerThreads.load();
}

void SwapChainProcessor::RunHardwareCursor() {
    const LiveCount live;
    ClientConnection* connection = setup_.connection.get();
    if (connection == nullptr || !pointerData_ || !setup_.cursor.setup || !setup_.cursor.query) {
        return;
    }
    // The unsigned subtraction below stays correct across a tick wrap: start 0xFFFFFF00 and now
    // 0x100 give waited 0x200, that is 512 ms.
    const uint32_t start = static_cast<uint32_t>(setup_.clock.tickMs());
    while ((connection->ClientFeatures() & kClientCapsHardwareCursor) == 0) {
        const uint32_t waited = static_cast<uint32_t>(setup_.clock.tickMs()) - start;
        // A stop request or a failed wait ends the thread the same way as the timeout.
        if (waited >= kCapabilityWaitMs ||
            WaitForSingleObject(pointerStop_.get(), kCapabilityPollMs) != WAIT_TIMEOUT) {
            DriverLog("[quillspring] hw cursor: client has no HW_CURSOR cap -> pointer stays in "
                      "the video\n");
            return;
        }
    }
    // From here on the framework sets pointerData_ when new pointer data is there.
    const HRESULT setup = setup_.cursor.setup(HardwareCursorCaps{}, pointerData_.get());
    DriverLog("[quillspring] hw cursor: setup -> 0x%08lX\n", static_cast<unsigned long>(setup));
    if (FAILED(setup)) return;

    std::vector<uint8_t> buffer(kCursorShapeBufferSize, 0);
    // Passed back on each query; 0 until a shape has been reported.
    uint32_t lastShapeId = 0;
    bool shapeOk = false;
    const HANDLE waits[] = {pointerStop_.get(), pointerData_.get()};
    // Runs only while pointerData_ is the signalled handle; pointerStop_ has index 0, so it wins
    // when both are set, and a failed wait also ends the loop.
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        HardwareCursorQuery result;
        const HRESULT hr = setup_.cursor.query(lastShapeId, buffer, result);
        if (FAILED(hr)) {
            DriverLog("[quillspring] hw cursor: query -> 0x%08lX\n",
                      static_cast<unsigned long>(hr));
            // A failed query skips this signal only; the next pointer event queries again.
            continue;
        }
        const uint64_t time = setup_.clock.performanceCounter();
        if (result.shapeUpdated) {
            lastShapeId = result.shapeId;
            CursorImage image;
            // shapeOk lasts beyond this update: after a shape that fails conversion, the pointer
            // is reported hidden until a later shape converts.
            shapeOk = ConvertCursorShape(result.shape, buffer, image);
            if (shapeOk) {
                connection->SendCursorShape(BuildCursorShapePayload(lastShapeId, image));
            } else {
                DriverLog("[quillspring] hw cursor: shape not convertible -> client pointer "
                          "hidden\n");
            }
            LogShape(lastShapeId, result.shape, shapeOk ? &image : nullptr, buffer);
        }
        // Sent on every signal, shape change or not, stamped with the performance counter read
        // just after the query.
        connection->SendCursorPosition(BuildCursorPositionPayload(lastShapeId, result.x, result.y,
                                                                  result.visible && shapeOk, time));
    }
}

} // namespace quillspring
