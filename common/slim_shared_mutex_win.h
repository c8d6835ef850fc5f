// A reader-writer lock for Windows code, in place of std::shared_mutex.
//
// With mingw-w64's libstdc++ (POSIX threads), std::shared_mutex starts as a static initialiser and
// winpthreads allocates the real lock at its first use: the lock, two mutexes and a condition
// variable with two semaphores. Its destructor is defaulted, so none of that is ever destroyed:
// every std::shared_mutex that was used leaks about 400 bytes and two kernel handles, and one
// lives in every socket and every monitor's frame loop. An SRWLOCK needs neither allocation nor
// destruction.
//
// Meets the SharedMutex requirements: std::unique_lock and std::shared_lock take it as they take
// std::shared_mutex. Not recursive, in either mode.
#pragma once

#include <windows.h>

namespace quillspring {

class SlimSharedMutex {
public:
    SlimSharedMutex() = default;
    SlimSharedMutex(const SlimSharedMutex&) = delete;
    SlimSharedMutex& operator=(const SlimSharedMutex&) = delete;

    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != FALSE; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

    void lock_shared() { AcquireSRWLockShared(&lock_); }
    bool try_lock_shared() { return TryAcquireSRWLockShared(&lock_) != FALSE; }
    void unlock_shared() { ReleaseSRWLockShared(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

} // namespace quillspring
