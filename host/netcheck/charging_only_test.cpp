/*
 * Tests the charging-only rules. One table of id sets covers key grouping, case folding and the
 * MTP, still-image and accessory exclusions. A fake enumerator then drives ChargingOnlyCheck
 * through plug, replug, failure and Wi-Fi-only runs while its log output is captured.
 */
#include "host/netcheck/charging_only.h"

#include <gtest/gtest.h>

#include "host/base/log.h"

namespace quillspring {
namespace {

// The hardware ids carry "&" + mi, so the device counts as an interface and is keyed by its
// parent. For "MI_01", the instance id ends in "00001".
UsbDeviceIds Interface(std::string parent, std::string mi, std::vector<std::string> compatible,
                       std::string vid_pid = "VID_04E8&PID_6860") {
    UsbDeviceIds d;
    d.instance_id = "USB\\" + vid_pid + "&" + mi + "\\6&1A2B&0&000" + mi.substr(3);
    d.parent_id = std::move(parent);
    d.hardware_ids = {"USB\\" + vid_pid + "&REV_0504&" + mi, "USB\\" + vid_pid + "&" + mi};
    d.compatible_ids = std::move(compatible);
    return d;
}

// The hardware ids have no "&MI_", so the composite keys under its own instance id, and its
// compatible ids raise no flag.
UsbDeviceIds Composite(std::string instance, std::string vid_pid = "VID_04E8&PID_6860") {
    UsbDeviceIds d;
    d.instance_id = std::move(instance);
    d.hardware_ids = {"USB\\" + vid_pid + "&REV_0504", "USB\\" + vid_pid};
    d.compatible_ids = {"USB\\DevClass_00&SubClass_00", "USB\\COMPOSITE"};
    return d;
}

// This id is in lower case, so the key expected in the first test is its upper-cased form.
const std::string kPhone = "usb\\vid_04e8&pid_6860\\r58m12345";
const std::vector<std::string> kAdb = {"USB\\Class_ff&SubClass_42&Prot_01", "USB\\Class_ff"};

TEST(ChargingOnly, FindsPhonesWithAdbButNoMtp) {
    struct Case {
        const char* what;
        std::vector<UsbDeviceIds> devices;
        std::vector<std::string> found;
    };
    const std::string key = "USB\\VID_04E8&PID_6860\\R58M12345";
    UsbDeviceIds lone_adb;
    lone_adb.instance_id = "usb\\vid_1234&pid_0001\\abc";
    lone_adb.hardware_ids = {"USB\\VID_1234&PID_0001"};
    lone_adb.compatible_ids = {"usb\\class_ff&subclass_42&prot_01"};
    UsbDeviceIds other = lone_adb;
    other.instance_id = "USB\\VID_1234&PID_0001\\AAA";
    // In the still-image case, "USB\Class_06&SubClass_01&Prot_01" upper-cased starts with
    // USB\CLASS_06 and raises the MTP flag. In the accessory case, the hardware ids contain
    // "VID_18D1&PID_2D0" inside "VID_18D1&PID_2D01".
    const Case kCases[] = {
        {"composite with an ADB interface, mixed case",
         {Composite(kPhone), Interface(kPhone, "MI_01", kAdb)},
         {key}},
        {"MTP composite interface",
         {Composite(kPhone), Interface(kPhone, "MI_00", {"USB\\MS_COMP_MTP", "USB\\Class_06"}),
          Interface(kPhone, "MI_01", kAdb)},
         {}},
        {"still-image class only",
         {Interface(kPhone, "MI_00", {"USB\\Class_06&SubClass_01&Prot_01"}),
          Interface(kPhone, "MI_01", kAdb)},
         {}},
        {"accessory mode with ADB",
         {Interface("USB\\VID_18D1&PID_2D01\\X", "MI_01", kAdb, "VID_18D1&PID_2D01")},
         {}},
        {"an interface with an empty parent is skipped", {Interface("", "MI_01", kAdb)}, {}},
        {"a non-composite ADB device keeps its own key",
         {lone_adb},
         {"USB\\VID_1234&PID_0001\\ABC"}},
        {"two phones, sorted",
         {lone_adb, other},
         {"USB\\VID_1234&PID_0001\\AAA", "USB\\VID_1234&PID_0001\\ABC"}},
        {"no ADB", {Composite(kPhone)}, {}},
    };
    for (const Case& c : kCases) EXPECT_EQ(FindChargingOnlyDevices(c.devices), c.found) << c.what;
    // é and 中 are each one UTF-16 unit of 128 or more, so each becomes a single '?'.
    EXPECT_EQ(NarrowDeviceId(u"USB\\VID_1\\S\u00e9r\u4e2d"), "USB\\VID_1\\S?r?");
}

TEST(ChargingOnly, TellsOncePerFindingAndAgainAfterAReplug) {
    ScopedLogCapture log;
    ChargingOnlyCheck check;
    std::vector<UsbDeviceIds> present;
    std::string error;
    int calls = 0;
    // The fake copies out present and error, fails exactly when error is not empty, and counts its
    // calls.
    const UsbEnumerator enumerate = [&](std::vector<UsbDeviceIds>& out, std::string& e) {
        ++calls;
        out = present;
        e = error;
        return error.empty();
    };
    auto phone = [](const char* serial) {
        UsbDeviceIds d;
        d.instance_id = std::string("USB\\VID_1234&PID_0001\\") + serial;
        d.compatible_ids = kAdb;
        return d;
    };
    present = {phone("A"), phone("B")};
    EXPECT_TRUE(check.Run(false, enumerate));
    EXPECT_EQ(log.Text().find("is set to charging only") != std::string::npos, true);
    EXPECT_FALSE(check.Run(false, enumerate)) << "still plugged in";
    present.push_back(phone("C"));
    EXPECT_TRUE(check.Run(false, enumerate));
    size_t lines = 0;
    for (size_t at = 0; (at = log.Text().find("-- told the owner\n", at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    // The five lines are A and B from the first report, then A, B and C from the second, since Run
    // logs every key found.
    EXPECT_EQ(lines, 5u) << "two, then all three again";

    error = "SetupDiGetClassDevs failed, err=5";
    EXPECT_FALSE(check.Run(false, enumerate));
    EXPECT_FALSE(check.Run(false, enumerate));
    EXPECT_EQ(check.Told().size(), 3u) << "a failure leaves the told list alone";
    // find equals rfind only if the two failing runs logged a single failure line.
    EXPECT_EQ(log.Text().find("[usb] device list failed: SetupDiGetClassDevs failed, err=5\n"),
              log.Text().rfind("[usb] device list failed"));
    error.clear();

    present = {phone("A"), phone("B")};
    // Leaving C out removes it from the told list, so the next run reports it as new.
    EXPECT_FALSE(check.Run(false, enumerate)) << "C unplugged";
    present.push_back(phone("C"));
    EXPECT_TRUE(check.Run(false, enumerate)) << "C plugged in again";

    const int before = calls;
    EXPECT_FALSE(check.Run(true, enumerate));
    // Run returns on wifi_only before calling the enumerator, so calls is unchanged.
    EXPECT_EQ(calls, before) << "wifiOnly: nothing is enumerated";
}

} // namespace
} // namespace quillspring
