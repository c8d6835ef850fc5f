/*
 * A loopback device client: the constructor connects and starts the reader thread only when it is
 * connected. The reader thread parses the driver's stream into messages_ under mutex_, and Next,
 * NextOfType and WaitForEnd take from it, waking on changed_. Disconnect must abort, resume and
 * join before it closes the socket.
 */
#include "drivers/display/testing/test_device_client.h"

namespace quillspring {

TestDeviceClient::TestDeviceClient(uint16_t port) : socket_(ConnectToLoopback(port)) {
    if (socket_) reader_ = std::thread([this] { ReadLoop(); });
}

TestDeviceClient::~TestDeviceClient() {
    Disconnect();
}

// Sends in pieces until all is sent; false when not connected or a send returns 0 or less, with
// part of the bytes possibly already sent.
bool TestDeviceClient::Send(std::span<const uint8_t> bytes) {
    if (!socket_) return false;
    while (!bytes.empty()) {
        const long n = socket_->Send(bytes);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

void TestDeviceClient::ReadLoop() {
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The pause is checked only before a receive, so a receive already waiting still
            // completes.
            changed_.wait(lock, [this] { return !paused_; });
        }
        const long n = socket_->Receive(chunk);
        // End of stream, error or abort ends the loop and sets ended_.
        if (n <= 0) break;
        // Bytes stay in buffer across reads, so a message split across receives is kept until
        // whole.
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
        TakeMessages(buffer);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// Parses from offset used and erases the consumed bytes once, after the loop; FrameChunk pieces
// are skipped until the assembler completes a frame, which is listed as a VideoFrame with
// fromChunks set.
void TestDeviceClient::TakeMessages(std::vector<uint8_t>& buffer) {
    size_t used = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        // The driver's own messages have no cap; a video frame may be large.
        const FrameView view = ReadFrame(std::span(buffer).subspan(used), 0xFFFFFFFF);
        if (view.status != FrameStatus::Complete) break;
        used += view.used;
        Message message{view.type, {view.payload.begin(), view.payload.end()}, false};
        if (view.type == static_cast<uint8_t>(StreamMessageType::FrameChunk)) {
            if (assembler_.Add(view.payload) != FrameChunkAssembler::Result::Complete) continue;
            const auto frame = assembler_.Frame();
            message = {static_cast<uint8_t>(StreamMessageType::VideoFrame),
                       {frame.begin(), frame.end()},
                       true};
        }
        messages_.push_back(std::move(message));
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    changed_.notify_all();
}

std::optional<TestDeviceClient::Message> TestDeviceClient::Next(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fails on a time-out, or once the stream ended with nothing left; messages queued before the
    // end are still returned.
    if (!changed_.wait_for(lock, wait, [this] { return !messages_.empty() || ended_; }) ||
        messages_.empty()) {
        return std::nullopt;
    }
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::optional<TestDeviceClient::Message>
TestDeviceClient::NextOfType(StreamMessageType type, std::chrono::milliseconds wait) {
    // One deadline for the whole loop, so dropped messages do not extend the wait, e.g. a 15000 ms
    // wait with a non-matching message after 4000 ms leaves 11000.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = Next(left);
        if (!message) return std::nullopt;
        if (message->type == static_cast<uint8_t>(type)) return message;
    }
}

bool TestDeviceClient::WaitForEnd(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return ended_; });
}

void TestDeviceClient::PauseReading() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void TestDeviceClient::ResumeReading() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    changed_.notify_all();
}

void TestDeviceClient::Disconnect() {
    if (!socket_) return;
    // Abort unblocks the Receive, resuming lets a paused reader reach it and fail, and the join
    // comes before Close so the reader never uses a closed socket.
    socket_->Abort();
    ResumeReading();
    if (reader_.joinable()) reader_.join();
    socket_->Close();
}

} // namespace quillspring
