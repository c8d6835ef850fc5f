// The Wintab slot keeper on Windows: the real files, the registry values the host reads, the
// cross-process pass lock, the host's two events, the keeper thread and the --wintab-* actions.
//
// Every name and time is in WintabConfig so that tests can run whole keepers on their own files,
// key, lock and events without touching the service's.
#pragma once

#include <windows.h>

#include <memory>

#include "service/service_cli.h"
#include "service/service_core.h"
#include "service/wintab_keeper.h"

namespace quillspring::keeper {

struct WintabConfig {
    std::wstring registry_key = L"SOFTWARE\\MossGrove Studios\\QuillSpring\\Wintab";
    std::wstring lock_name = L"Global\\QuillSpring.WintabSlot";
    std::wstring on_event_name = L"Global\\QuillSpring.WintabOn";
    std::wstring off_event_name = L"Global\\QuillSpring.WintabOff";
    uint32_t period_ms = kKeeperPeriodMs;
    uint32_t lock_wait_ms = 30000;
    uint32_t join_wait_ms = 10000;
    // Empty: System32 and SysWOW64 of this Windows, payloads beside this program.
    std::function<std::vector<WintabSlot>()> list_slots;
};

std::vector<WintabSlot> ListSystemWintabSlots();

class WindowsSlotFiles final : public ISlotFiles {
public:
    bool Exists(const std::wstring& path) override;
    std::optional<std::vector<uint8_t>> ReadWhole(const std::wstring& path) override;
    uint32_t Move(const std::wstring& from, const std::wstring& to) override;
    uint32_t Copy(const std::wstring& from, const std::wstring& to) override;
    uint32_t Delete(const std::wstring& path) override;
    uint32_t DeleteAtNextBoot(const std::wstring& path) override;
    std::string VendorName(const std::wstring& path) override;
    uint64_t Tick() override;
};

class RegistryWintabStore final : public IWintabStore {
public:
    explicit RegistryWintabStore(std::wstring key) : key_(std::move(key)) {}
    bool ReadEnabled() override;
    std::string ReadStatus() override;
    void Write(bool enabled, const std::string& status, const std::string& vendor) override;
    void DeleteAll() override;

private:
    std::wstring key_;
};

// Files, store and lock of one config, as the pass logic wants them. `stop` (may be null) also
// ends the wait for the pass lock, and the pass is then skipped.
class WintabSetup {
public:
    WintabSetup(const WintabConfig& config, HANDLE stop);
    SlotEnv& env() { return env_; }

private:
    PassLock Lock();

    WintabConfig config_;
    HANDLE stop_;
    WindowsSlotFiles files_;
    RegistryWintabStore store_;
    SlotEnv env_;
};

// A named auto-reset event that the host in the user's session may set; an existing one (another
// process's keeper) is opened. Null on failure.
HANDLE CreateTrayEvent(const std::wstring& name);

// The keeper thread. Start once; Stop after the stop event is set (also from the destructor).
class SlotKeeper {
public:
    explicit SlotKeeper(WintabConfig config = {});
    ~SlotKeeper();
    SlotKeeper(const SlotKeeper&) = delete;
    SlotKeeper& operator=(const SlotKeeper&) = delete;

    void Start(HANDLE stop);
    void Stop();

private:
    struct Shared;
    static DWORD WINAPI ThreadMain(void* param);
    WintabConfig config_;
    std::shared_ptr<Shared> shared_;
    HANDLE thread_ = nullptr;
};

// --wintab-on/off/repair/status/serve; `stop` only for --wintab-serve. Returns the exit code.
int RunWintabAction(KeeperAction action, HANDLE stop, const WintabConfig& config = {});

} // namespace quillspring::keeper
