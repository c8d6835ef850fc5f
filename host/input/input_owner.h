// Which device session owns pen and touch input when several are connected: the first one that
// touches, until its batches show nothing active, it falls silent, its route settings change or it
// ends. One slot per process, made by main and handed to every stylus session; tests make their
// own. Any thread; the slot's mutex comes after a session's input mutex.
#pragma once

#include <mutex>

namespace quillspring {

class InputOwnerSlot {
public:
    // True when the slot holds session afterwards, or when it is empty and session is idle (an
    // idle batch passes without claiming); false while another session holds it.
    [[nodiscard]] bool Claim(const void* session, bool active);
    void Release(const void* session);
    const void* Holder() const;

private:
    mutable std::mutex mutex_;
    const void* holder_ = nullptr;
};

} // namespace quillspring
