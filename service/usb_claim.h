// The USB phone claimer: while the host wants USB devices (its named mutex exists), plugged-in
// Android phones are moved from the MTP driver to WinUSB with the accessory-handshake interface,
// asked whether they speak the accessory protocol, and recorded; when the host stops wanting USB,
// when the service stops and at uninstall they are given back to MTP.
//
// Everything that touches devices, the registry and time goes through PhoneClaimEnv, so that the
// whole claimer runs over a fake device layer (Wine has no WinUSB and its driver install and
// uninstall calls abort the process). The watcher's cycles and the give-backs run on one thread at
// a time: the watcher thread, then the service thread after the watcher has been joined.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillspring::keeper {

enum ClaimState : uint32_t {
    kClaimNone = 0,
    kClaimAnswered = 1,
    kClaimNotAPhone = 2,
    kClaimPending = 3,
};

enum class AoaProbeResult { Answers = 0, NoAoa = 1, Left = 2, NotAsked = 3 };

struct UsbDeviceEntry {
    std::wstring instance_id;
    std::wstring service;
    std::vector<std::wstring> compatible_ids;
};

enum class InstallResult { Installed, NoDriver, Failed };
enum class UninstallResult { Done, Gone, Failed };

// The device layer: SetupDi, the driver install and uninstall, presence and WinUSB.
class IPhoneDeviceLayer {
public:
    virtual ~IPhoneDeviceLayer() = default;
    virtual std::vector<UsbDeviceEntry> ListUsbDevices() = 0;
    // Writes DeviceInterfaceGUIDs and the USBDevice class; 0 or the node's open error.
    virtual uint32_t PrepareForWinUsb(const std::wstring& instance_id) = 0;
    virtual InstallResult InstallWinUsb(const std::wstring& instance_id, uint32_t& error) = 0;
    // Opens the node also when it is not present (an unplugged phone, or one that came back in
    // accessory mode), so that its WinUSB binding goes too; Gone only when no node exists at all.
    virtual UninstallResult Uninstall(const std::wstring& instance_id, uint32_t& error) = 0;
    virtual void ReenumerateRoot() = 0;
    virtual bool IsPresent(const std::wstring& instance_id) = 0;
    // The first present accessory-handshake interface path of the device, or empty.
    virtual std::wstring HandshakeInterfacePath(const std::wstring& instance_id) = 0;
    // GET_PROTOCOL on the interface: nullopt when it cannot be opened or WinUSB does not start;
    // else the transfer's answer (nullopt inside when the transfer failed or was short).
    virtual std::optional<std::optional<uint16_t>> GetProtocol(const std::wstring& path) = 0;
};

// The per-phone records (HKLM ...\QuillSpring\UsbClaim).
class IClaimStore {
public:
    virtual ~IClaimStore() = default;
    virtual uint32_t Read(const std::wstring& instance_id) = 0; // 0 when absent or unreadable
    virtual void Write(const std::wstring& instance_id, uint32_t state) = 0; // 0 deletes
    // Names whose value equals `state`; odd values (long names, wrong types) are skipped.
    virtual std::vector<std::wstring> ListWithState(uint32_t state) = 0;
    // Deletes the claim list and the empty parent keys; false (with the error) on failure.
    virtual bool DeleteAll(long& error) = 0;
};

struct PhoneClaimEnv {
    IPhoneDeviceLayer& devices;
    IClaimStore& store;
    std::function<bool()> is_usb_wanted;
    std::function<void(uint32_t ms)> sleep;
    std::function<uint64_t()> tick_ms;
};

inline constexpr int kClaimTries = 20;
inline constexpr int kReprobeTries = 3;
inline constexpr int kMaxFailedClaims = 2;
inline constexpr uint32_t kWatcherPeriodMs = 2000;

bool IsPhoneCandidate(const UsbDeviceEntry& device);

// One process's claimer: the attempt counts and the previous cycle's answer.
class PhoneClaimer {
public:
    explicit PhoneClaimer(PhoneClaimEnv env) : env_(std::move(env)) {}

    // One watcher cycle. The first cycle gives recorded phones back when the host does not want
    // USB, so that phones left claimed by a crash or a shutdown are not kept until the host has
    // run and quit.
    void RunCycle();
    bool ClaimPhone(const std::wstring& instance_id);
    AoaProbeResult ProbeAccessoryProtocol(const std::wstring& instance_id, int tries);
    bool RecordProbeResult(const std::wstring& instance_id, AoaProbeResult result);
    void ReprobePendingPhones();
    void ScanAndClaimPhones();

private:
    bool IsDeviceGone(const std::wstring& instance_id);

    PhoneClaimEnv env_;
    bool first_cycle_ = true;
    bool wanted_before_ = false;
    std::map<std::wstring, int> failed_attempts_;
};

// Gives one phone back; true also when its node no longer exists.
bool ReleasePhone(PhoneClaimEnv& env, const std::wstring& instance_id, const char* reason);
// Every phone in state 1, then 3; each success deletes its record. Returns how many went back.
int ReleaseClaimedPhones(PhoneClaimEnv& env, const char* reason);
// Uninstall, after ReleaseClaimedPhones: names what is still claimed and deletes the records.
void ForgetClaimList(PhoneClaimEnv& env);

} // namespace quillspring::keeper
