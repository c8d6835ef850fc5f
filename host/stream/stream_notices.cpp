/*
 * Turns stream events into messages posted to the tray window, and posts only when a post function
 * is set and window_present, if given, reports a window. The connect notice hands a heap record
 * through the long parameter. The encoder notice packs numbers into it and keeps the last flags in
 * the caller's atomic.
 */
#include "host/stream/stream_notices.h"

#include <memory>

namespace quillspring {
namespace {

bool TrayWindowExists(const TrayPoster& tray) {
    return tray.post && (!tray.window_present || tray.window_present());
}

} // namespace

void PostConnectNotice(const TrayPoster& tray, std::string deviceName, bool overWifi) {
    if (!TrayWindowExists(tray)) return;
    auto notice = std::make_unique<ConnectNotice>(ConnectNotice{std::move(deviceName), overWifi});
    // When the post fails, the unique_ptr still owns the record and frees it on return.
    if (tray.post(kTrayConnectNotice, reinterpret_cast<intptr_t>(notice.get()))) {
        notice.release(); // the tray window owns it now
    }
}

void PostClientTooOldNotice(const TrayPoster& tray) {
    if (TrayWindowExists(tray)) (void)tray.post(kTrayClientTooOldNotice, 0);
}

void PostEncoderLoadNotice(const TrayPoster& tray, std::atomic<uint8_t>& lastFlags,
                           const AdvisoryMessage& advisory) {
    if (!TrayWindowExists(tray)) return;
    const uint8_t flags = advisory.flags & (kAdvisoryFlagManyDisplays | kAdvisoryFlagDegraded);
    const uint8_t previous = lastFlags.exchange(flags);
    if (flags == 0 || flags == previous) return;
    // For example, 3 active displays, a ceiling of 4 and flags 1 give 0x010403.
    const intptr_t lparam = static_cast<intptr_t>(advisory.activeDisplays) |
                            (static_cast<intptr_t>(advisory.poolCeiling) << 8) |
                            (static_cast<intptr_t>(flags) << 16);
    (void)tray.post(kTrayEncoderLoadNotice, lparam);
}

} // namespace quillspring
