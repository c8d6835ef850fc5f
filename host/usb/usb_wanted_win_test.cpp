/*
 * Checks that announcing makes the named mutex visible to a separate opener, that a second call
 * does no harm, and that no thread holds the mutex.
 */
#include "host/usb/usb_wanted_win.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <thread>

#include "common/usb_accessory_ids.h"

namespace quillspring {
namespace {

// Opens by name with only SYNCHRONIZE and closes again, so afterwards only the announcer's handle
// keeps the mutex alive.
bool UsbWantedExists() {
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kUsbWantedMutexName);
    if (!mutex) return false;
    CloseHandle(mutex);
    return true;
}

TEST(UsbWanted, TheServiceCanSeeItOnceAnnounced) {
    AnnounceUsbWanted();
    AnnounceUsbWanted();
    EXPECT_TRUE(UsbWantedExists());
    // Not owned by the thread that made it: another thread takes it at once.
    DWORD waited = WAIT_FAILED;
    std::thread other([&] {
        const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kUsbWantedMutexName);
        if (!mutex) return;
        // With a zero time-out this returns at once: WAIT_OBJECT_0 only when no other thread owns
        // the mutex.
        waited = WaitForSingleObject(mutex, 0);
        // Releasing leaves it unowned for anything that checks later.
        if (waited == WAIT_OBJECT_0) ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    other.join();
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0));
}

} // namespace
} // namespace quillspring
