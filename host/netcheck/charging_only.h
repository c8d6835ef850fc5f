// Phones plugged in with USB set to charging only: an ADB interface but no MTP one, which the host
// cannot bring into accessory mode. Pure rules over the present USB devices' ids, and the check
// that tells the owner once per finding. Tray thread only; the enumeration is a seam
// (usb_devices_win.cpp on Windows).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillspring {

// One present USB device; every id as single bytes, characters of 128 and above as '?'.
struct UsbDeviceIds {
    std::string instance_id;
    std::string parent_id; // empty when unknown
    std::vector<std::string> hardware_ids;
    std::vector<std::string> compatible_ids;
};

// UTF-16 code units to single bytes: 128 and above become '?'.
std::string NarrowDeviceId(const std::u16string& id);

// Device keys (upper-cased instance id, or the composite parent's for an interface) whose ADB flag
// is raised and whose MTP and accessory flags are not; sorted.
std::vector<std::string> FindChargingOnlyDevices(const std::vector<UsbDeviceIds>& devices);

// True when found holds a key told does not; told becomes found (sorted, unique) in every case.
bool TakeNewChargingOnlyDevices(std::vector<std::string>& told,
                                const std::vector<std::string>& found);

using UsbEnumerator = std::function<bool(std::vector<UsbDeviceIds>& devices, std::string& error)>;

// The periodic check: nothing with wifi_only; an enumeration failure is logged once per distinct
// text and changes nothing; new findings log every key found and return true (the balloon).
class ChargingOnlyCheck {
public:
    bool Run(bool wifi_only, const UsbEnumerator& enumerate);
    const std::vector<std::string>& Told() const { return told_; }

private:
    std::vector<std::string> told_;
    std::string last_error_;
};

} // namespace quillspring
