/*
 * Writes host-to-device bytes either unchanged or sealed into one record per call, and holds one
 * mutex across sealing and writing.
 */
#include "host/transport/sealed_device_sender.h"

namespace quillspring {

SealedDeviceSender::SealedDeviceSender(IByteChannel& channel, std::vector<uint8_t> h2c_key,
                                       bool encrypted)
    : channel_(channel), encrypted_(encrypted), sealer_(std::move(h2c_key)) {}

bool SealedDeviceSender::Send(std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!encrypted_) return channel_.Write(data.data(), data.size());
    // Clearing keeps the capacity, so later seals of similar size need no new allocation.
    scratch_.clear();
    if (!sealer_.Seal(data, scratch_)) return false;
    return channel_.Write(scratch_.data(), scratch_.size());
}

} // namespace quillspring
