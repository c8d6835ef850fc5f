// The phone claimer on Windows: the claim records in the registry, the host's wanted-mutex, the
// SetupDi device layer with the driver install and uninstall, WinUSB's GET_PROTOCOL, and the
// watcher thread woken by WPD interface arrivals.
//
// DiInstallDevice and DiUninstallDevice are exported by Wine as stubs that end the process when
// called, and WinUSB is not there either: tests under Wine run the claimer over the fake layer
// and never reach SetupDiPhoneLayer's install, uninstall or probe.
#pragma once

#include <windows.h>

#include <memory>

#include "service/usb_claim.h"

namespace quillspring::keeper {

inline constexpr wchar_t kUsbClaimKey[] = L"SOFTWARE\\MossGrove Studios\\QuillSpring\\UsbClaim";

class RegistryClaimStore final : public IClaimStore {
public:
    explicit RegistryClaimStore(std::wstring key = kUsbClaimKey) : key_(std::move(key)) {}
    uint32_t Read(const std::wstring& instance_id) override;
    void Write(const std::wstring& instance_id, uint32_t state) override;
    std::vector<std::wstring> ListWithState(uint32_t state) override;
    // Also deletes the two parent keys when they are left empty.
    bool DeleteAll(long& error) override;

private:
    std::wstring key_;
};

// Deletes an HKLM key only when it exists and holds no subkeys and no values.
void DeleteRegistryKeyIfEmpty(const std::wstring& key);

bool IsMutexPresent(const std::wstring& name);

std::unique_ptr<IPhoneDeviceLayer> MakeSetupDiPhoneLayer();

struct PhoneWatcherConfig {
    std::wstring wanted_mutex_name; // empty: the host's Global\QuillSpring.UsbWanted
    uint32_t period_ms = kWatcherPeriodMs;
    uint32_t join_wait_ms = 10000;
    bool arrival_notifications = true;
};

// The watcher thread over a device layer and a store that outlive it.
class PhoneWatcher {
public:
    PhoneWatcher(IPhoneDeviceLayer& devices, IClaimStore& store, PhoneWatcherConfig config = {});
    ~PhoneWatcher();
    PhoneWatcher(const PhoneWatcher&) = delete;
    PhoneWatcher& operator=(const PhoneWatcher&) = delete;

    void Start(HANDLE stop);
    // After the stop is set. Gives the phones back unless `give_back` is false (system shutdown)
    // or the thread is still busy with a claim after the join wait.
    void Stop(bool give_back);
    void Wake();

    PhoneClaimEnv& env() { return env_; }

private:
    struct Shared;
    static DWORD WINAPI ThreadMain(void* param);

    PhoneWatcherConfig config_;
    PhoneClaimEnv env_;
    std::shared_ptr<Shared> shared_;
    HANDLE thread_ = nullptr;
};

} // namespace quillspring::keeper
