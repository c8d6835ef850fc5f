// What the stream pieces tell the tray window, through a poster that the bridge wires to it. The
// tray window is reached only by posted messages; while there is none (console mode, before the
// window exists, after shutdown) nothing is posted. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/stream_messages.h"

namespace quillspring {

// The tray window's messages that stream pieces post.
inline constexpr uint32_t kTrayEncoderLoadNotice = 0x8002;
inline constexpr uint32_t kTrayClientTooOldNotice = 0x8007;
inline constexpr uint32_t kTrayConnectNotice = 0x8008;

struct TrayPoster {
    // True while the tray window exists; empty: whenever post is set.
    std::function<bool()> window_present;
    // Posts a message with its long parameter; false when the post failed or there is no window.
    std::function<bool(uint32_t message, intptr_t lparam)> post;
};

// Posted with kTrayConnectNotice; the tray window takes the record over and deletes it.
struct ConnectNotice {
    std::string device_name; // sanitised, UTF-8
    bool over_wifi = false;
};

// Allocates the record and posts it; frees it here when the post fails.
void PostConnectNotice(const TrayPoster& tray, std::string deviceName, bool overWifi);
void PostClientTooOldNotice(const TrayPoster& tray);
// For each Advisory: with a tray window, exchanges the low two flag bits into lastFlags and posts
// active | ceiling << 8 | flags << 16 when the new bits are not zero and differ from the old ones.
// Flags going to 0 are remembered without a notice, so the next non-zero flags are posted again.
void PostEncoderLoadNotice(const TrayPoster& tray, std::atomic<uint8_t>& lastFlags,
                           const AdvisoryMessage& advisory);

} // namespace quillspring
