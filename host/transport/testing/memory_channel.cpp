/*
 * Each direction is a Pipe shared by both ends: Write appends to its deque under the pipe's mutex
 * and notifies, and Read waits on the same pipe. MakeMemoryChannelPair crosses two pipes, so one
 * end's out is the other's in. The counters and flags on a pipe back the test controls.
 */
#include "host/transport/testing/memory_channel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillspring::testing {

struct MemoryChannel::Pipe {
    mutable std::mutex mutex;
    std::condition_variable readable;
    std::deque<uint8_t> bytes;
    bool closed = false;
    bool time_out_when_idle = false;
    // 0 means no limit on the bytes one Read hands out.
    size_t max_chunk = 0;
    size_t consumed = 0;
    std::vector<size_t> write_sizes;
    bool shut_down = false; // set on the reading end's pipe by Shutdown

    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        readable.notify_all();
    }
};

MemoryChannel::MemoryChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
    : in_(std::move(in)), out_(std::move(out)) {}

int MemoryChannel::Read(uint8_t* buffer, size_t capacity) {
    std::unique_lock<std::mutex> lock(in_->mutex);
    // With time-out-when-idle on, an empty pipe that is still open fails at once with -1; an empty
    // closed pipe still returns 0 below.
    if (in_->bytes.empty() && !in_->closed && in_->time_out_when_idle) return -1;
    in_->readable.wait(lock, [&] { return !in_->bytes.empty() || in_->closed; });
    // Woken by a close with nothing left to read: end of stream.
    if (in_->bytes.empty()) return 0;
    // The 2^30 cap keeps the count within the int return. Example: capacity 4096, 10 bytes
    // buffered and max_chunk 3 give 3.
    size_t n = std::min({capacity, in_->bytes.size(), size_t{1} << 30});
    if (in_->max_chunk) n = std::min(n, in_->max_chunk);
    std::copy_n(in_->bytes.begin(), n, buffer);
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    in_->consumed += n;
    return static_cast<int>(n);
}

bool MemoryChannel::Write(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(out_->mutex);
    // A closed pipe refuses writes, but bytes written before the close stay readable.
    if (out_->closed) return false;
    out_->bytes.insert(out_->bytes.end(), data, data + length);
    // Each call's length is recorded, including zero-length writes.
    out_->write_sizes.push_back(length);
    out_->readable.notify_all();
    return true;
}

void MemoryChannel::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(in_->mutex);
        in_->shut_down = true;
    }
    // shut_down is set on the reading pipe first, then both directions close, so the peer's reads
    // end and its writes fail.
    in_->Close();
    out_->Close();
}

void MemoryChannel::CloseWrite() {
    out_->Close();
}

void MemoryChannel::SetTimeOutWhenIdle(bool on) {
    std::lock_guard<std::mutex> lock(in_->mutex);
    in_->time_out_when_idle = on;
}

void MemoryChannel::SetMaxReadChunk(size_t bytes) {
    std::lock_guard<std::mutex> lock(in_->mutex);
    in_->max_chunk = bytes;
}

std::vector<uint8_t> MemoryChannel::ReadExactly(size_t n) {
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
        const int got = Read(out.data() + done, n - done);
        // Stops on end of stream or on a -1 from the idle time-out, returning a shorter vector.
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

std::vector<uint8_t> MemoryChannel::ReadToEnd() {
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    for (;;) {
        const int got = Read(buffer, sizeof buffer);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

size_t MemoryChannel::bytes_consumed() const {
    std::lock_guard<std::mutex> lock(in_->mutex);
    return in_->consumed;
}

std::vector<size_t> MemoryChannel::write_sizes() const {
    std::lock_guard<std::mutex> lock(out_->mutex);
    return out_->write_sizes;
}

bool MemoryChannel::shut_down() const {
    std::lock_guard<std::mutex> lock(in_->mutex);
    return in_->shut_down;
}

std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> MakeMemoryChannelPair() {
    auto a_to_b = std::make_shared<MemoryChannel::Pipe>();
    auto b_to_a = std::make_shared<MemoryChannel::Pipe>();
    // The first end reads b_to_a and writes a_to_b; the second does the reverse.
    return {std::make_unique<MemoryChannel>(b_to_a, a_to_b),
            std::make_unique<MemoryChannel>(a_to_b, b_to_a)};
}

} // namespace quillspring::testing
