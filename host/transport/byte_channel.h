// A byte stream to one peer: the device's socket in a Wi-Fi or usbmux session, the display
// driver's socket in the relay, or an in-memory pipe in tests.
//
// Read and Write may be called from two threads at once (one reader, one writer); Shutdown may be
// called from any thread to end both directions. Closing the connection belongs to its owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillspring {

class IByteChannel {
public:
    virtual ~IByteChannel() = default;

    // Bytes read (> 0), 0 when the peer closed, < 0 on an error (a receive time-out included).
    virtual int Read(uint8_t* buffer, size_t capacity) = 0;
    // True only when every byte went out.
    [[nodiscard]] virtual bool Write(const uint8_t* data, size_t length) = 0;
    // Shuts both directions down.
    virtual void Shutdown() = 0;
};

} // namespace quillspring
