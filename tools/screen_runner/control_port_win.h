// The runner's control port: a line-based listener on 127.0.0.1 through which the host of the main
// job sees the runner's monitors and has Windows apply a mode to one of them (the display-system
// seam of host/display/listed_monitors.h, whose header gives the lines). One client at a time;
// each request gets its answer before the next line is read.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/iddcx/sim_framework.h"

namespace quillspring {

class RunnerControlPort {
public:
    explicit RunnerControlPort(iddsim::Simulation& sim) : sim_(sim) {}
    ~RunnerControlPort() { Stop(); }
    RunnerControlPort(const RunnerControlPort&) = delete;
    RunnerControlPort& operator=(const RunnerControlPort&) = delete;

    // Listens on 127.0.0.1:port and serves on a thread of its own; false (with err set to the
    // socket error) when the port could not be had.
    bool Start(uint16_t port, int& err);
    // Ends the serving thread and joins it. Idempotent.
    void Stop();

private:
    void Serve();
    void ServeClient(SOCKET client);
    std::string Answer(const std::string& request);

    iddsim::Simulation& sim_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quillspring
