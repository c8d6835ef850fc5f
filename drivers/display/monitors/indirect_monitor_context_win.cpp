/*
 * Implements one virtual monitor's state: the connection and the desired and committed modes sit
 * under stateMutex_, the capture processor under monitorLock_. The committed size reaches the
 * connection both when a connection is set and when a path is committed, so whichever of the two
 * comes second hands it over. The swap-chain calls replace, stop or release the processor; once
 * ReleaseSwapChain has run, later assignments are ignored. The destructor runs Teardown, which
 * releases the swap chain before detaching the connection.
 */
#include "drivers/display/monitors/indirect_monitor_context_win.h"

#include "common/stream_messages.h"
#include "drivers/display/capture/iddcx_capture_binding_win.h"
#include "drivers/display/capture/swap_chain_processor_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/driver/driver_settings_win.h"
#include "drivers/display/stream/client_connection.h"

namespace quillspring {

IndirectMonitorContext::IndirectMonitorContext(IDDCX_MONITOR monitor) : monitor_(monitor) {}

IndirectMonitorContext::~IndirectMonitorContext() {
    Teardown();
}

void IndirectMonitorContext::SetConnection(std::shared_ptr<ClientConnection> connection) {
    CommittedMode committed;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        connection_ = connection;
        // The committed mode is copied under the lock so that SetCommittedSize below runs with
        // stateMutex_ released.
        committed = committed_;
    }
    // A zero width or height means no path has been committed yet, so the connection is told
    // nothing; a null connection (a detach) is skipped too.
    if (connection && committed.width != 0 && committed.height != 0) {
        connection->SetCommittedSize(committed.width, committed.height);
    }
}

std::shared_ptr<ClientConnection> IndirectMonitorContext::Connection() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return connection_;
}

void IndirectMonitorContext::SetDesiredMode(const DisplayMode& mode) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    desired_ = mode;
}

DisplayMode IndirectMonitorContext::DesiredMode() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return desired_;
}

void IndirectMonitorContext::CommitPath(uint32_t width, uint32_t height, uint32_t refreshNumerator,
                                        uint32_t refreshDenominator) {
    std::shared_ptr<ClientConnection> connection;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Refresh and size are recorded independently: a path with a 0/0 refresh still updates the
        // size, and a 60/1 refresh is kept even when the size is zero and the function returns
        // early.
        if (refreshNumerator != 0 && refreshDenominator != 0) {
            committed_.refreshNumerator = refreshNumerator;
            committed_.refreshDenominator = refreshDenominator;
        }
        if (width == 0 || height == 0) return;
        committed_.width = width;
        committed_.height = height;
        // The connection current at commit time is copied under the lock, so it is called outside
        // stateMutex_.
        connection = connection_;
    }
    if (connection) connection->SetCommittedSize(width, height);
}

CommittedMode IndirectMonitorContext::Committed() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return committed_;
}

void IndirectMonitorContext::AssignSwapChain(IDDCX_SWAPCHAIN swapChain, LUID renderAdapter,
                                             HANDLE newFrameEvent) {
    std::lock_guard<std::mutex> monitorLock(monitorLock_);
    // The slot worker released this monitor while Windows was assigning: it departs next.
    if (released_) return;
    // An old run that ends in time deletes the swap chain it still owns.
    SwapChainProcessor::Retire(std::move(processor_));
    auto device = std::make_shared<Direct3DDevice>();
    // If no Direct3D device can be made, processor_ stays empty, since the old processor was
    // already retired above.
    if (const HRESULT hr = device->Init(renderAdapter); FAILED(hr)) {
        if (!deviceFailureLogged_) {
            // This flag is set once and never cleared, so only the first failure is logged for
            // this monitor.
            deviceFailureLogged_ = true;
            DriverLog("[quillspring] capture: no Direct3D device on the render adapter hr=0x%08lx "
                      "-> swap chain deleted; each new one is tried the same way\n",
                      static_cast<unsigned long>(hr));
        }
        // Windows offers another swap chain later.
        WdfObjectDelete(reinterpret_cast<WDFOBJECT>(swapChain));
        return;
    }
    // Committed() and Connection() take stateMutex_ while monitorLock_ is held, so here
    // stateMutex_ nests inside monitorLock_; the frame rate stays 0/0 if no committed path carried
    // a refresh.
    const CommittedMode committed = Committed();
    SwapChainProcessorSetup setup;
    setup.swapChain = IddCxSwapChainCalls(swapChain);
    setup.cursor = IddCxHardwareCursorCalls(monitor_);
    setup.device = std::move(device);
    setup.newFrameEvent = newFrameEvent;
    setup.connection = Connection();
    setup.fpsNum = committed.refreshNumerator;
    setup.fpsDen = committed.refreshDenominator;
    setup.bitrateOverride = ReadBitrateOverride;
    processor_ = std::make_unique<SwapChainProcessor>(std::move(setup));
}

void IndirectMonitorContext::UnassignSwapChain() {
    std::lock_guard<std::mutex> monitorLock(monitorLock_);
    SwapChainProcessor::Retire(std::move(processor_));
}

void IndirectMonitorContext::ReleaseSwapChain() {
    std::lock_guard<std::mutex> monitorLock(monitorLock_);
    // The flag is set first so that any later AssignSwapChain returns at once. Ownership is given
    // up before Retire, so the retired run no longer holds a swap chain it would delete.
    released_ = true;
    if (processor_) processor_->ReleaseSwapChainOwnership();
    SwapChainProcessor::Retire(std::move(processor_));
}

void IndirectMonitorContext::Teardown() {
    // The swap chain goes first, under monitorLock_. The connection is then cleared through
    // SetConnection, which skips the size hand-off for a null connection.
    ReleaseSwapChain();
    SetConnection(nullptr);
}

} // namespace quillspring
