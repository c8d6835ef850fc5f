/*
 * Keeps one holder pointer under a mutex: Claim takes an empty slot only for an active session,
 * and Release empties it only for its current holder.
 */
#include "host/input/input_owner.h"

namespace quillspring {

bool InputOwnerSlot::Claim(const void* session, bool active) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holder_ && active) holder_ = session;
    return holder_ == session || !holder_;
}

void InputOwnerSlot::Release(const void* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ == session) holder_ = nullptr;
}

const void* InputOwnerSlot::Holder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holder_;
}

} // namespace quillspring
