// A value and the mutex that guards it, kept together so that nothing reads it unlocked.
#pragma once

#include <mutex>
#include <utility>

namespace quillspring {

template <typename T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    void Set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }

    // Runs change on the value under the lock and returns the value as it then is.
    template <typename Change> T Update(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(value_);
        return value_;
    }

    // Reads a part of the value under the lock.
    template <typename Reader> auto Read(Reader&& read) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return read(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

} // namespace quillspring
