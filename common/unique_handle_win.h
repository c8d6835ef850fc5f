// The owner of one Win32 kernel handle (an event, a mutex, a thread, a file mapping) that is
// closed with CloseHandle: moved, never copied, closed once when it goes. Holds null for a failed
// create; INVALID_HANDLE_VALUE (what CreateFileW returns on failure) is treated the same way.
#pragma once

#include <windows.h>

#include <utility>

namespace quillspring {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
        if (HANDLE old = std::exchange(handle_, handle)) CloseHandle(old);
    }

private:
    HANDLE handle_ = nullptr;
};

} // namespace quillspring
