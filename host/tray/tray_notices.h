// The tray's notice rules, apart from its window: which balloons it shows and how often, what a
// click on the current balloon does, the 1 s tick's schedule, and the texts of the encoder-load
// and connect notices. State lives in small records the tray thread owns; clocks are arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillspring {

// Connect notices of one device, one balloon per 30 s; the map is emptied when it grows past 64
// devices.
class DeviceNoticeThrottle {
public:
    static constexpr uint64_t kQuietMs = 30000;
    static constexpr size_t kMaxKeys = 64;
    // True when the notice may be shown now (and it is recorded).
    bool Allow(std::string_view name, bool over_wifi, uint64_t now);
    size_t Size() const { return last_.size(); }

private:
    std::map<std::string, uint64_t> last_;
};

// At most one app-too-old balloon per 10 minutes of the 64-bit tick.
class RateLimitedNotice {
public:
    explicit RateLimitedNotice(uint64_t period_ms) : period_ms_(period_ms) {}
    bool Allow(uint64_t now);

private:
    uint64_t period_ms_;
    std::optional<uint64_t> last_; // never shown: any time is fine, also right after boot
};

// What a click on the current balloon does.
enum class BalloonClickAction : int {
    None = 0,
    NetworkBlockedWindow = 1,
    DownloadUpdate = 2,
    Settings = 3,
};
class BalloonClickState {
public:
    void Shown(BalloonClickAction action) { action_ = action; }
    void Hidden() { action_ = BalloonClickAction::None; }
    // The action of a click; the balloon is gone after it.
    BalloonClickAction Clicked() {
        const BalloonClickAction action = action_;
        action_ = BalloonClickAction::None;
        return action;
    }

private:
    BalloonClickAction action_ = BalloonClickAction::None;
};

// The Wintab slot status seen by the tick: a balloon when it turns "taken".
class WintabTakenWatch {
public:
    // status: nothing when the service wrote none (changes nothing).
    bool TurnedTaken(const std::optional<std::string>& status);

private:
    std::string last_;
};

// What the 1 s tick runs this time.
struct TickChecks {
    bool public_networks = false; // 2nd tick, then every 5th
    bool charging_only = false;   // 1st tick, then every 3rd
    bool wintab_status = false;   // 3rd tick, then every 5th
};
class TrayTickSchedule {
public:
    TickChecks Next();

private:
    uint64_t network_ = 0;
    uint64_t charging_ = 0;
    uint64_t wintab_ = 0;
};

// The tip's rate: relayed bytes since the last tick, in KB/s.
class RelayRate {
public:
    double Next(uint64_t counter);

private:
    uint64_t last_ = 0;
};

// The icon is re-added when the tip update failed and the last re-add is over 4999 ms ago.
bool ShouldReAddIcon(bool tip_update_failed, uint32_t now, uint32_t last_re_add);

// The encoder-load notice from its message: string 1209 or 1208 when the encoder falls behind,
// else the plural family 8016 with the active displays and the pool ceiling.
struct EncoderLoadText {
    uint32_t id = 0;
    bool plural = false;
    uint32_t active = 0;
    uint32_t ceiling = 0;
    friend bool operator==(const EncoderLoadText&, const EncoderLoadText&) = default;
};
EncoderLoadText EncoderLoadNoticeText(uint32_t packed);

// The connect notice's text: 1224 Wi-Fi or 1225 USB (the name, or 1226 "A device").
uint32_t ConnectNoticeTextId(bool over_wifi);

} // namespace quillspring
