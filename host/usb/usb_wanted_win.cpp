#include "host/usb/usb_wanted_win.h"

#include <windows.h>

#include <mutex>

#include "common/usb_accessory_ids.h"
#include "host/base/log.h"

namespace quillspring {

void AnnounceUsbWanted() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Another host instance may have made it already; this handle keeps it alive as well.
        if (!CreateMutexW(nullptr, FALSE, kUsbWantedMutexName)) {
            LogWin32Failure("[bridge]", "CreateMutexW(Global\\QuillSpring.UsbWanted)",
                            GetLastError());
        }
    });
}

} // namespace quillspring
