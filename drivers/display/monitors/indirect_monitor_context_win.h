// One virtual monitor's state: its device connection, the mode the device wants, the mode Windows
// committed, and the capture processor of its swap chain.
//
// Created by the slot worker right after the monitor object; owned jointly by the monitor's
// framework context (released by the monitor's cleanup callback) and by the display slot while
// the slot shows this monitor, so a slot never points at a context that is gone. The slot worker
// and the connections' threads (under the device lock) set the connection and the desired mode;
// the framework's mode and swap-chain callbacks read them and record the committed mode. The
// connection and the mode fields share one lock, so each reader sees whole values; the monitor
// lock guards the swap chain and is never taken while the device lock is held.
#pragma once

#include <iddcx.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "drivers/display/monitors/display_mode.h"

namespace quillspring {

class ClientConnection;
class SwapChainProcessor;

struct CommittedMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshNumerator = 0;
    uint32_t refreshDenominator = 0;
};

class IndirectMonitorContext {
public:
    explicit IndirectMonitorContext(IDDCX_MONITOR monitor);
    ~IndirectMonitorContext();
    IndirectMonitorContext(const IndirectMonitorContext&) = delete;
    IndirectMonitorContext& operator=(const IndirectMonitorContext&) = delete;

    IDDCX_MONITOR Monitor() const { return monitor_; }

    // Replaces the connection (empty detaches it); a new connection learns the committed size.
    void SetConnection(std::shared_ptr<ClientConnection> connection);
    std::shared_ptr<ClientConnection> Connection() const;
    void SetDesiredMode(const DisplayMode& mode);
    DisplayMode DesiredMode() const;

    // From the committed path: the refresh when both parts are known, the size when both sides
    // are; the connection learns the size.
    void CommitPath(uint32_t width, uint32_t height, uint32_t refreshNumerator,
                    uint32_t refreshDenominator);
    CommittedMode Committed() const;

    // Windows hands the monitor a swap chain to show: a new capture processor replaces the old
    // one (which deletes its old swap chain). When the render adapter's device cannot be made,
    // the swap chain is deleted so that Windows assigns another later.
    void AssignSwapChain(IDDCX_SWAPCHAIN swapChain, LUID renderAdapter, HANDLE newFrameEvent);
    // Windows takes the swap chain back: the processor stops.
    void UnassignSwapChain();
    // On departure and teardown: the processor stops and leaves the swap chain to the framework;
    // a swap chain assigned after this (the monitor is on its way out) is not taken.
    void ReleaseSwapChain();
    // The monitor object's cleanup: releases the swap chain and the connection.
    void Teardown();

private:
    const IDDCX_MONITOR monitor_;

    mutable std::mutex stateMutex_; // the connection and the modes
    std::shared_ptr<ClientConnection> connection_;
    DisplayMode desired_;
    CommittedMode committed_;

    std::mutex monitorLock_; // the capture processor
    std::unique_ptr<SwapChainProcessor> processor_;
    bool released_ = false;
    // The framework assigns swap chain after swap chain while the device cannot be made (about
    // twenty a second); the reason is worth one line, not one per assignment.
    bool deviceFailureLogged_ = false;
};

} // namespace quillspring
