// The key tables and the value rules that every layer shares.
#include <array>

#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

using S = HostSettings;

// Each row holds the file key, the environment variable, the command-line switch and the member it
// sets. A null variable, as for the first six rows, means ApplySettingsEnvironment never reads
// that key. The order here is the order of the file lines, the report rows and the probe flags.
constexpr std::array<SettingKeyRow, 20> kSwitchRows{{
    {"tray", nullptr, "tray", &S::tray},
    {"wifi", nullptr, "wifi", &S::wifi},
    {"wifiOnly", nullptr, "wifi-only", &S::wifiOnly},
    {"usbmux", nullptr, "usbmux", &S::usbmux},
    {"pairing", nullptr, "pair", &S::pairing},
    {"pairRequired", nullptr, "pair-required", &S::pairRequired},
    {"stylus", "QUILLSPRING_STYLUS", "stylus", &S::stylus},
    {"penHid", "QUILLSPRING_PEN_HID", "pen-hid", &S::penHid},
    {"wintab", "QUILLSPRING_WINTAB", "wintab", &S::wintab},
    {"wintabMode", "QUILLSPRING_WINTAB_MODE", "wintab-mode", &S::wintabMode},
    {"wintabAuto", "QUILLSPRING_WINTAB_AUTO", "wintab-auto", &S::wintabAuto},
    {"penGeom", "QUILLSPRING_PEN_GEOM", "pen-geom", &S::penGeom},
    {"injectTarget", "QUILLSPRING_INJECT_TARGET", "inject-target", &S::injectTarget},
    {"macro", "QUILLSPRING_MACRO", "macro", &S::macro},
    {"commitRes", "QUILLSPRING_COMMIT_RES", "commit-res", &S::commitRes},
    {"reposition", "QUILLSPRING_REPOSITION", "reposition", &S::reposition},
    {"keepAwake", "QUILLSPRING_KEEP_AWAKE", "keep-awake", &S::keepAwake},
    {"keepDisplayAwake", "QUILLSPRING_KEEP_DISPLAY_AWAKE", "keep-display-awake",
     &S::keepDisplayAwake},
    {"audio", "QUILLSPRING_AUDIO", "audio", &S::audio},
    {"updateCheck", "QUILLSPRING_UPDATE_CHECK", "update-check", &S::updateCheck},
}};

constexpr PortKeyRow kWifiPortRow{"wifiPort", "QUILLSPRING_WIFI_PORT", "wifi-port", &S::wifiPort};

// Accepts any text, so injectDisplay and language take whatever the environment or argv gives
// them, and any quoted value from the file.
bool AnyText(std::string_view) {
    return true;
}

// Only connectNotice restricts its values, and all three layers apply its predicate.
constexpr std::array<TextKeyRow, 3> kTextRows{{
    {"injectDisplay", "QUILLSPRING_INJECT_DISPLAY", "inject-display", &S::injectDisplay, &AnyText},
    {"language", "QUILLSPRING_LANGUAGE", "language", &S::language, &AnyText},
    {"connectNotice", "QUILLSPRING_CONNECT_NOTICE", "connect-notice", &S::connectNotice,
     &IsValidConnectNotice},
}};

// There are 20 switches, one port and 3 texts. The report sizes its flag vectors and checks its
// row count against this total of 24.
static_assert(kSwitchRows.size() + 1 + kTextRows.size() == kSettingKeyCount);

// These are the characters isspace accepts in the C locale, the same leading space strtol skips.
// Trailing space is not skipped.
bool IsStrtolSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::span<const SettingKeyRow> SwitchKeyRows() {
    return kSwitchRows;
}
const PortKeyRow& WifiPortKeyRow() {
    return kWifiPortRow;
}
std::span<const TextKeyRow> TextKeyRows() {
    return kTextRows;
}

// The match is exact and case-sensitive, so "Off" is refused.
bool IsValidConnectNotice(std::string_view text) {
    return text == "wifi" || text == "always" || text == "off";
}

// Gives false only for an empty text or one starting with '0': "0" and "00" give false, while "1"
// and "yes" give true.
bool ParseBoolText(std::string_view text) {
    return !text.empty() && text.front() != '0';
}

// Accepts optional leading space, one optional sign, and then only digits up to the end, within 1
// to 65535; port is written only on success. So " 8080" and "+80" pass, while "8080 ", "", "-80"
// and "0" fail.
bool ParsePortText(std::string_view text, uint16_t& port) {
    size_t i = 0;
    while (i < text.size() && IsStrtolSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first_digit = i;
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Past the largest port the exact value no longer matters; stopping there also keeps a
        // long run of digits from overflowing.
        if (value <= 65535) value = value * 10 + (text[i] - '0');
    }
    // A text with no digits at all, or with anything after them, is rejected.
    if (i == first_digit || i != text.size()) return false;
    if (negative) value = -value;
    // Trace of an over-long value: "70000" grows 7, 70, 700, 7000, 70000, passes 65535 and fails
    // here. Digits after that would not have grown it further.
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Compares only the fields the three tables name.
bool SettingsEqual(const HostSettings& a, const HostSettings& b) {
    for (const SettingKeyRow& row : kSwitchRows) {
        if (a.*row.field != b.*row.field) return false;
    }
    if (a.*kWifiPortRow.field != b.*kWifiPortRow.field) return false;
    for (const TextKeyRow& row : kTextRows) {
        if (a.*row.field != b.*row.field) return false;
    }
    return true;
}

} // namespace quillspring
