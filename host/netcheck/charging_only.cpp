/*
 * Decides from USB device ids which phones expose ADB but neither MTP nor accessory mode.
 * FindChargingOnlyDevices groups each device's flags under a key, and TakeNewChargingOnlyDevices
 * compares that result with the list already reported. ChargingOnlyCheck::Run ties these to an
 * enumerator and the log, and keeps the reported list and the last error text between runs.
 */
#include "host/netcheck/charging_only.h"

#include <algorithm>
#include <map>

#include "common/text_kit.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

constexpr std::string_view kAdbInterface = "USB\\CLASS_FF&SUBCLASS_42&PROT_01";
constexpr std::string_view kMtpComposite = "USB\\MS_COMP_MTP";
constexpr std::string_view kStillImageClass = "USB\\CLASS_06";
constexpr std::string_view kAccessoryIds = "VID_18D1&PID_2D0";
constexpr std::string_view kInterfaceMarker = "&MI_";

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Ids are upper-cased before the test, so the upper-case constants match ids in any case.
bool AnyUpper(const std::vector<std::string>& ids, auto test) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return test(Upper(id)); });
}

struct KeyFlags {
    bool adb = false;
    bool mtp = false;
    bool accessory = false;
};

} // namespace

std::string NarrowDeviceId(const std::u16string& id) {
    std::string out;
    out.reserve(id.size());
    for (char16_t c : id) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

std::vector<std::string> FindChargingOnlyDevices(const std::vector<UsbDeviceIds>& devices) {
    std::map<std::string, KeyFlags> keys;
    for (const UsbDeviceIds& device : devices) {
        const bool interface = AnyUpper(device.hardware_ids, [](const std::string& id) {
            return id.find(kInterfaceMarker) != std::string::npos;
        });
        // An interface, meaning a device with a hardware id holding "&MI_", counts toward its
        // composite parent. The flags of all of one phone's interfaces therefore meet under one
        // key. An empty key, such as an interface with no known parent, is skipped.
        const std::string key = Upper(interface ? device.parent_id : device.instance_id);
        if (key.empty()) continue;
        KeyFlags& flags = keys[key];
        // Flags are ORed, so one MTP, still-image or accessory match anywhere under a key rules
        // that key out.
        flags.adb |= AnyUpper(device.compatible_ids,
                              [](const std::string& id) { return id.starts_with(kAdbInterface); });
        flags.mtp |= AnyUpper(device.compatible_ids, [](const std::string& id) {
            return id.find(kMtpComposite) != std::string::npos || id.starts_with(kStillImageClass);
        });
        flags.accessory |= AnyUpper(device.hardware_ids, [](const std::string& id) {
            return id.find(kAccessoryIds) != std::string::npos;
        });
    }
    std::vector<std::string> found;
    // std::map iterates in key order, so the result comes out sorted with no duplicates.
    for (const auto& [key, flags] : keys) {
        if (flags.adb && !flags.mtp && !flags.accessory) found.push_back(key);
    }
    return found;
}

bool TakeNewChargingOnlyDevices(std::vector<std::string>& told,
                                const std::vector<std::string>& found) {
    std::vector<std::string> now = found;
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    // binary_search needs told to be sorted. That holds when told was last set by this function.
    const bool fresh = std::any_of(now.begin(), now.end(), [&](const std::string& key) {
        return !std::binary_search(told.begin(), told.end(), key);
    });
    told = std::move(now);
    return fresh;
}

bool ChargingOnlyCheck::Run(bool wifi_only, const UsbEnumerator& enumerate) {
    if (wifi_only || !enumerate) return false;
    std::vector<UsbDeviceIds> devices;
    std::string error;
    if (!enumerate(devices, error)) {
        // A failure repeating the same text is not logged again, and told_ stays as it was.
        if (error != last_error_) {
            HostLog("[usb] device list failed: %s\n", LogSafeText(error).c_str());
            last_error_ = error;
        }
        return false;
    }
    const std::vector<std::string> found = FindChargingOnlyDevices(devices);
    if (!TakeNewChargingOnlyDevices(told_, found)) return false;
    // Every key found is logged, not only the new ones. With A and B already reported and C new,
    // three lines follow.
    for (const std::string& key : found) {
        HostLog("[usb] %s is set to charging only (ADB, no MTP) -- told the owner\n",
                LogSafeText(key).c_str());
    }
    return true;
}

} // namespace quillspring
