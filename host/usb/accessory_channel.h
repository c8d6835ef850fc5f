// The accessory's bulk pipe pair as the relay's device channel: reads come from the IN pipe (which
// has no time-out while a session relays), writes go to the OUT pipe.
//
// Shutdown must wake a reader blocked in the IN pipe. AbortPipe ends only a read already pending,
// and a reader may be just about to start one, so Shutdown aborts again until the reader has left
// ReadPipe; reads that begin after it fail at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/transport/byte_channel.h"
#include "host/usb/accessory_transport.h"
#include "host/usb/usb_device.h"

namespace quillspring {

class AccessoryPipeChannel final : public IByteChannel {
public:
    AccessoryPipeChannel(IUsbInterface& usb, BulkPipePair pipes) : usb_(usb), pipes_(pipes) {}

    // Bytes read, or -1 when the pipe failed, was aborted or the channel is shut down.
    int Read(uint8_t* buffer, size_t capacity) override;
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override;
    void Shutdown() override;

private:
    IUsbInterface& usb_;
    const BulkPipePair pipes_;
    std::mutex mutex_;
    std::condition_variable left_;
    bool shut_ = false;
    int readers_ = 0; // threads inside ReadPipe
};

} // namespace quillspring
