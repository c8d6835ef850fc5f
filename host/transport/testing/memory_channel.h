// Two connected in-memory byte channels, for tests of code that speaks over an IByteChannel: what
// one end writes, the other reads. Thread-safe; a Read blocks until bytes arrive or the pipe
// closes, like a socket without a receive time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "host/transport/byte_channel.h"

namespace quillspring::testing {

class MemoryChannel final : public IByteChannel {
public:
    struct Pipe;
    MemoryChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out);

    int Read(uint8_t* buffer, size_t capacity) override;
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override;
    // Both directions: reads on either end see the end of the stream once buffered bytes are
    // gone, and later writes fail.
    void Shutdown() override;

    // Test controls.
    bool Write(std::span<const uint8_t> bytes) { return Write(bytes.data(), bytes.size()); }
    bool Write(std::string_view text) {
        return Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // The peer sees the end of the stream after what was written (a half close).
    void CloseWrite();
    // While on, a Read that finds nothing buffered fails at once, as a receive time-out would.
    void SetTimeOutWhenIdle(bool on);
    // Each Read hands out at most this many bytes (0: no limit).
    void SetMaxReadChunk(size_t bytes);
    // Reads exactly n bytes, or fewer when the stream ends first.
    std::vector<uint8_t> ReadExactly(size_t n);
    // Everything that arrives until the peer closes its side.
    std::vector<uint8_t> ReadToEnd();

    size_t bytes_consumed() const;
    std::vector<size_t> write_sizes() const;
    bool shut_down() const;

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
};

std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> MakeMemoryChannelPair();

} // namespace quillspring::testing
