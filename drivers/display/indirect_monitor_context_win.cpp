/*
 * Keeps one indirect monitor's state: the client connection, the desired mode, the committed mode
 * and the assigned swap chain. stateMutex_ guards the connection and both modes, while
 * monitorLock_ guards the swap chain. When a path is committed, or a connection is set after one
 * was, the connection learns the committed size. Assigning a swap chain binds the connection with
 * encoder parameters built from the committed mode. Teardown, also run by the destructor, drops
 * the swap chain and then the connection.
 */
#include "drivers/display/indirect_monitor_context_win.h"

#include "common/stream_messages.h"
#include "drivers/display/client_connection.h"
#include "drivers/display/driver_config.h"
#include "drivers/display/driver_log.h"
#include "drivers/display/encoder_types.h"

namespace quillspring {

IndirectMonitorContext::IndirectMonitorContext(IDDCX_MONITOR monitor) : monitor_(monitor) {}

IndirectMonitorContext::~IndirectMonitorContext() { Teardown(); }

void IndirectMonitorContext::SetConnection(std::shared_ptr<ClientConnection> connection) {
    // The committed mode is copied under the lock and passed on after it is released, so the
    // connection is never called with stateMutex_ held. A size is sent only once a path with
    // nonzero width and height was committed.
    CommittedMode committed;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        connection_ = connection;
        committed = committed_;
    }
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
        // Refresh and size are kept apart: a zero refresh part keeps the previous refresh, and a
        // zero width or height returns below after any refresh update, without touching the size
        // or the connection.
        if (refreshNumerator != 0 && refreshDenominator != 0) {
            committed_.refreshNumerator = refreshNumerator;
            committed_.refreshDenominator = refreshDenominator;
        }
        if (width == 0 || height == 0) return;
        committed_.width = width;
        committed_.height = height;
        connection = connection_;
    }
    if (connection) connection->SetCommittedSize(width, height);
}

CommittedMode IndirectMonitorContext::Committed() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return committed_;
}

void IndirectMonitorContext::AssignSwapChain(IDDCX_SWAPCHAIN swapChain, LUID, HANDLE) {
    // monitorLock_ is held across the whole bind, and Connection and Committed each take
    // stateMutex_ inside it, so the order is always monitorLock_ then stateMutex_. The two calls
    // are separate snapshots.
    std::lock_guard<std::mutex> monitorLock(monitorLock_);
    swapChain_ = swapChain;
    const std::shared_ptr<ClientConnection> connection = Connection();
    if (!connection) return;
    const CommittedMode committed = Committed();
    EncoderParams params;
    params.width = committed.width;
    params.height = committed.height;
    // A path committed without a refresh binds at 60/1.
    params.fpsNum = committed.refreshNumerator ? committed.refreshNumerator : 60;
    params.fpsDen = committed.refreshDenominator ? committed.refreshDenominator : 1;
    params.bitrateBps = kDefaultBitrateBps;
    params.codec = kCodecH264;
    params.encoderKind = static_cast<uint8_t>(EncoderKind::None);
    // A failed Hello ends the connection, which unplugs the monitor; nothing to do here.
    (void)connection->Bind(params);
    // Logged after every bind, whatever its result: with EncoderKind::None the Hello goes out but
    // no frames follow.
    DriverLog("[quillspring][diag] encoder NULL -> Hello sent but NO frames will stream\n");
}

void IndirectMonitorContext::ReleaseSwapChain() {
    std::lock_guard<std::mutex> monitorLock(monitorLock_);
    swapChain_ = nullptr;
}

void IndirectMonitorContext::Teardown() {
    // The swap chain goes first, under monitorLock_; clearing the connection then sends no size,
    // because the connection passed is null.
    ReleaseSwapChain();
    SetConnection(nullptr);
}

}  // namespace quillspring
