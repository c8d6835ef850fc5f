// A device for tests: it connects to the driver's listener on 127.0.0.1, sends whatever the test
// gives it, and reads the driver's stream on its own thread into a list of messages, putting
// FrameChunk pieces back together into VideoFrame payloads as a device would. Waits take a
// time-out so that a test that goes wrong fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/stream_messages.h"
#include "common/stream_socket.h"

namespace quillspring {

class TestDeviceClient {
public:
    struct Message {
        uint8_t type = 0;
        std::vector<uint8_t> payload;
        bool fromChunks = false; // a VideoFrame payload reassembled from FrameChunk pieces
    };

    // Generous: waits end as soon as the message is there, and eight monitors encoding at once on a
    // machine busy with other tests can take seconds to announce the last of them.
    static constexpr std::chrono::milliseconds kDefaultWait{15000};

    // Connects at once; Connected() tells whether it worked.
    explicit TestDeviceClient(uint16_t port);
    ~TestDeviceClient();
    TestDeviceClient(const TestDeviceClient&) = delete;
    TestDeviceClient& operator=(const TestDeviceClient&) = delete;

    bool Connected() const { return socket_ != nullptr; }
    [[nodiscard]] bool Send(std::span<const uint8_t> bytes);

    // The next message, in stream order (FrameChunk pieces are not listed, their frame is).
    std::optional<Message> Next(std::chrono::milliseconds wait = kDefaultWait);
    // The next message of the type, dropping the others before it.
    std::optional<Message> NextOfType(StreamMessageType type,
                                      std::chrono::milliseconds wait = kDefaultWait);
    // True once the driver has ended the connection and every message before the end was taken.
    bool WaitForEnd(std::chrono::milliseconds wait = kDefaultWait);

    // Stops taking bytes from the socket (after the read in progress), so the driver's writes
    // back up; Resume takes them again.
    void PauseReading();
    void ResumeReading();
    // Closes the socket; the reader thread ends.
    void Disconnect();

private:
    void ReadLoop();
    void TakeMessages(std::vector<uint8_t>& buffer);

    std::unique_ptr<IStreamSocket> socket_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> messages_;
    bool ended_ = false;
    bool paused_ = false;
    FrameChunkAssembler assembler_;
    std::thread reader_;
};

// Connects and resets the connection at once (an abortive close), as a peer that gives up before
// it is accepted.
[[nodiscard]] bool ConnectAndReset(uint16_t port);

} // namespace quillspring
