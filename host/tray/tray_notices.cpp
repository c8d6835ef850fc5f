/*
 * Small stateful rules for the tray window. Each record keeps only the last time or value it saw,
 * and every clock is passed in, so the same calls always give the same answers. Elapsed times are
 * unsigned subtractions, so a wrapped counter still yields the right difference.
 */
#include "host/tray/tray_notices.h"

namespace quillspring {

bool DeviceNoticeThrottle::Allow(std::string_view name, bool over_wifi, uint64_t now) {
    // The "w:" or "u:" prefix gives one device name separate Wi-Fi and USB timers.
    const std::string key = (over_wifi ? "w:" : "u:") + std::string(name);
    const auto found = last_.find(key);
    if (found != last_.end() && now - found->second < kQuietMs) return false;
    last_[key] = now;
    // When the 65th key arrives, the whole map is emptied, including the key just stored.
    if (last_.size() > kMaxKeys) last_.clear();
    return true;
}

bool RateLimitedNotice::Allow(uint64_t now) {
    if (last_ && now - *last_ < period_ms_) return false;
    last_ = now;
    return true;
}

bool WintabTakenWatch::TurnedTaken(const std::optional<std::string>& status) {
    if (!status) return false;
    const bool turned = *status == "taken" && last_ != "taken";
    last_ = *status;
    return turned;
}

TickChecks TrayTickSchedule::Next() {
    TickChecks checks;
    checks.public_networks = ++network_ % 5 == 2;
    checks.charging_only = ++charging_ % 3 == 1;
    checks.wintab_status = ++wintab_ % 5 == 3;
    return checks;
}

double RelayRate::Next(uint64_t counter) {
    const double rate = static_cast<double>(counter - last_) / 1024.0;
    last_ = counter;
    return rate;
}

bool ShouldReAddIcon(bool tip_update_failed, uint32_t now, uint32_t last_re_add) {
    return tip_update_failed && now - last_re_add > 4999;
}

EncoderLoadText EncoderLoadNoticeText(uint32_t packed) {
    // Bits 16-23 are flags. If 0x2 is set, a fixed string is chosen: 1209 when 0x1 is also set,
    // else 1208. Otherwise the low byte is the active count and the next byte is the ceiling.
    const uint32_t flags = (packed >> 16) & 0xff;
    if (flags & 0x2) return {(flags & 0x1) ? 1209u : 1208u, false, 0, 0};
    return {8016, true, packed & 0xff, (packed >> 8) & 0xff};
}

uint32_t ConnectNoticeTextId(bool over_wifi) {
    return over_wifi ? 1224 : 1225;
}

} // namespace quillspring
