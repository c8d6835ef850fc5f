// A stand-in for Apple Mobile Device Service in the portable tests: every connection the factory
// opens takes the next scripted behaviour (unreachable, or a fixed byte stream to answer with) and
// records what the host sent on it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/usbmux/usbmux_client.h"

namespace quillspring::testing {

class ScriptedUsbmuxService {
public:
    ScriptedUsbmuxService();

    // The next connection is refused.
    void Unreachable();
    // The next connection answers with these bytes, whatever it is asked, then reads as closed.
    void Answer(std::vector<uint8_t> bytes);
    // The next connection fails every send.
    void FailSends();

    // Runs inside every Receive before bytes are handed out.
    void OnReceive(std::function<void()> hook);

    UsbmuxTransportFactory Factory();

    bool Exhausted() const;
    int opened() const;
    // How many transports are still alive (not yet destroyed).
    int alive() const;
    // What the host sent on each connection, in order of opening.
    std::vector<std::vector<uint8_t>> Sent() const;
    // Bytes handed out by Receive on each connection.
    std::vector<size_t> Received() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quillspring::testing
