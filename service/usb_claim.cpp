/*
 * Takes MTP phones over for the accessory bridge and gives them back. A candidate gets WinUSB
 * installed, is asked GET_PROTOCOL over its handshake interface, and the outcome goes into the
 * claim store as answered, pending or not a phone. Releasing uninstalls the driver and
 * re-enumerates the root. RunCycle runs once per cycle: it claims and reprobes while the bridge
 * wants USB, and gives phones back when that stops or on a first cycle without it.
 * failed_attempts_ caps the failed claims per id.
 */
#include "service/usb_claim.h"

#include "service/service_log.h"

namespace quillspring::keeper {
namespace {

constexpr size_t kMaxInstanceIdChars = 511;

// Only ASCII A–Z are folded; any other character must match exactly.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x += L'a' - L'A';
        if (y >= L'A' && y <= L'Z') y += L'a' - L'A';
        if (x != y) return false;
    }
    return true;
}

// Instance ids come from the device; they reach the log only as plain text.
std::string Id(const std::wstring& instance_id) {
    return SanitizeOutsideText(Utf8(instance_id), kMaxInstanceIdChars);
}

} // namespace

bool IsPhoneCandidate(const UsbDeviceEntry& device) {
    // Empty ids and ids longer than the log's sanitising limit are never claimed.
    if (device.instance_id.empty() || device.instance_id.size() > kMaxInstanceIdChars) return false;
    if (!EqualsIgnoringCase(device.service, L"WUDFWpdMtp")) return false;
    for (const std::wstring& id : device.compatible_ids) {
        if (EqualsIgnoringCase(id, L"USB\\MS_COMP_MTP")) return true;
    }
    return false;
}

bool ReleasePhone(PhoneClaimEnv& env, const std::wstring& instance_id, const char* reason) {
    uint32_t error = 0;
    switch (env.devices.Uninstall(instance_id, error)) {
    // A node that is already gone counts as released.
    case UninstallResult::Gone:
        LogLine("  [usb] restore %s: node is gone already (%s)", Id(instance_id).c_str(), reason);
        return true;
    case UninstallResult::Failed:
        LogLine("  [usb] restore %s FAILED err=0x%08X (%s)", Id(instance_id).c_str(), error,
                reason);
        // Failure returns false, so callers keep the record and retry it later.
        return false;
    case UninstallResult::Done:
        break;
    }
    // Re-enumeration lets a still-present node come back on its own driver.
    env.devices.ReenumerateRoot();
    LogLine("  [usb] restored %s -- file transfer is Windows' again (%s)", Id(instance_id).c_str(),
            reason);
    return true;
}

int ReleaseClaimedPhones(PhoneClaimEnv& env, const char* reason) {
    int released = 0;
    for (uint32_t state : {kClaimAnswered, kClaimPending}) {
        // The whole list first: deleting values while enumerating them would skip some.
        for (const std::wstring& id : env.store.ListWithState(state)) {
            if (ReleasePhone(env, id, reason)) {
                // Only phones that were released lose their record; a failed release stays listed
                // for the next call.
                env.store.Write(id, kClaimNone);
                ++released;
            }
        }
    }
    return released;
}

void ForgetClaimList(PhoneClaimEnv& env) {
    for (uint32_t state : {kClaimAnswered, kClaimPending}) {
        for (const std::wstring& id : env.store.ListWithState(state)) {
            // Each record is only logged, not released, before the whole list is deleted.
            LogLine("  [usb] %s is still claimed and its record is being deleted", Id(id).c_str());
        }
    }
    long error = 0;
    if (!env.store.DeleteAll(error)) {
        LogLine("  [usb] could not delete the claim list err=%ld", error);
    }
}

bool PhoneClaimer::IsDeviceGone(const std::wstring& instance_id) {
    if (env_.devices.IsPresent(instance_id)) return false;
    // A second look after 100 ms keeps a brief absence from counting as gone.
    env_.sleep(100);
    return !env_.devices.IsPresent(instance_id);
}

AoaProbeResult PhoneClaimer::ProbeAccessoryProtocol(const std::wstring& instance_id, int tries) {
    std::wstring path;
    // Waits up to tries × 100 ms for the handshake interface, and stops early if the device
    // leaves.
    for (int i = 0; i < tries && path.empty(); ++i) {
        path = env_.devices.HandshakeInterfacePath(instance_id);
        if (!path.empty()) break;
        if (IsDeviceGone(instance_id)) return AoaProbeResult::Left;
        env_.sleep(100);
    }
    if (path.empty()) return AoaProbeResult::NotAsked;
    std::optional<std::optional<uint16_t>> answer;
    for (int i = 0; i < tries; ++i) {
        answer = env_.devices.GetProtocol(path);
        // An outer nullopt means the interface could not be opened, so it is tried again.
        if (answer) break;
        if (IsDeviceGone(instance_id)) return AoaProbeResult::Left;
        env_.sleep(100);
    }
    if (!answer) return AoaProbeResult::NotAsked;
    // A failed transfer or version 0 falls through to the 1.5 s watch below.
    if (*answer && **answer != 0) return AoaProbeResult::Answers;
    // A phone that the host switches to accessory mode right now leaves; anything else stays.
    for (int i = 0; i < 15; ++i) {
        env_.sleep(100);
        if (!env_.devices.IsPresent(instance_id)) return AoaProbeResult::Left;
    }
    return AoaProbeResult::NoAoa;
}

bool PhoneClaimer::RecordProbeResult(const std::wstring& instance_id, AoaProbeResult result) {
    const std::string id = Id(instance_id);
    // Answers, Left and NotAsked keep the claim and return true; NoAoa returns false.
    switch (result) {
    case AoaProbeResult::Answers:
        LogLine("  [usb] %s answers AOA", id.c_str());
        env_.store.Write(instance_id, kClaimAnswered);
        return true;
    case AoaProbeResult::NoAoa:
        LogLine("  [usb] %s took the driver but does not answer AOA -- not a phone", id.c_str());
        // "Not a phone" is only written once the device is back on its own driver: a record of 2
        // is never given back, so a failed release keeps 1 and the next give-back retries it.
        if (ReleasePhone(env_, instance_id, "device does not speak AOA")) {
            env_.store.Write(instance_id, kClaimNotAPhone);
        } else {
            env_.store.Write(instance_id, kClaimAnswered);
        }
        return false;
    case AoaProbeResult::Left:
        LogLine("  [usb] %s left before it answered -- switched by the bridge, or unplugged",
                id.c_str());
        env_.store.Write(instance_id, kClaimPending);
        return true;
    case AoaProbeResult::NotAsked:
        // The message is logged only on the first move to pending, not on every reprobe.
        if (env_.store.Read(instance_id) != kClaimPending) {
            LogLine("  [usb] %s could not be asked about AOA yet -- will ask again", id.c_str());
        }
        env_.store.Write(instance_id, kClaimPending);
        return true;
    }
    return false;
}

bool PhoneClaimer::ClaimPhone(const std::wstring& instance_id) {
    const uint64_t start = env_.tick_ms();
    // A failed prepare changes nothing, so there is nothing to release.
    if (uint32_t err = env_.devices.PrepareForWinUsb(instance_id)) {
        LogLine("  [usb] claim %s: cannot open node err=0x%08X", Id(instance_id).c_str(), err);
        return false;
    }
    uint32_t error = 0;
    const InstallResult installed = env_.devices.InstallWinUsb(instance_id, error);
    if (installed == InstallResult::Failed) {
        LogLine("  [usb] claim %s: DiInstallDevice err=0x%08X", Id(instance_id).c_str(), error);
    }
    // Covers both Failed and any other non-installed result; the node is released before returning
    // false.
    if (installed != InstallResult::Installed) {
        LogLine("  [usb] claim %s: no WinUsb driver installed", Id(instance_id).c_str());
        ReleasePhone(env_, instance_id, "claim failed");
        return false;
    }
    // The record is written before the probe, so the device is already on the give-back list while
    // it runs.
    env_.store.Write(instance_id, kClaimAnswered);
    LogLine("  [usb] claimed %s in %llu ms", Id(instance_id).c_str(),
            static_cast<unsigned long long>(env_.tick_ms() - start));
    return RecordProbeResult(instance_id, ProbeAccessoryProtocol(instance_id, kClaimTries));
}

void PhoneClaimer::ScanAndClaimPhones() {
    for (const UsbDeviceEntry& device : env_.devices.ListUsbDevices()) {
        if (!IsPhoneCandidate(device)) continue;
        const std::wstring& id = device.instance_id;
        // Devices recorded as not a phone are never claimed again.
        if (env_.store.Read(id) == kClaimNotAPhone) continue;
        if (failed_attempts_[id] >= kMaxFailedClaims) continue;
        // Only failures that did not end in "not a phone" count towards kMaxFailedClaims.
        if (!ClaimPhone(id) && env_.store.Read(id) != kClaimNotAPhone) ++failed_attempts_[id];
    }
}

void PhoneClaimer::ReprobePendingPhones() {
    for (const std::wstring& id : env_.store.ListWithState(kClaimPending)) {
        // Absent devices keep their pending record for a later cycle.
        if (!env_.devices.IsPresent(id)) continue;
        RecordProbeResult(id, ProbeAccessoryProtocol(id, kReprobeTries));
    }
}

void PhoneClaimer::RunCycle() {
    const bool wanted = env_.is_usb_wanted();
    if (wanted != wanted_before_) {
        LogLine("  [usb] bridge %s USB", wanted ? "wants" : "no longer wants");
    }
    // While wanted, claiming and reprobing happen every cycle.
    if (wanted) {
        ScanAndClaimPhones();
        ReprobePendingPhones();
    } else if (wanted_before_) {
        ReleaseClaimedPhones(env_, "bridge stopped");
    } else if (first_cycle_) {
        ReleaseClaimedPhones(env_, "service start");
    }
    wanted_before_ = wanted;
    first_cycle_ = false;
}

} // namespace quillspring::keeper
