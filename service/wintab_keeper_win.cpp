// Under Wine, any file named wintab32.dll is replaced by Wine's own copy when it is mapped or its
// version is read, unless wintab32=n is set: the classifier therefore reads the files' bytes, and
// tests that read versions set the override.
#include "service/wintab_keeper_win.h"

#include <sddl.h>

#include <cstdio>

#include "service/service_log.h"
#include "service/service_main_win.h"

namespace quillspring::keeper {
namespace {

// Full access for SYSTEM and administrators: the service and elevated command lines run passes.
constexpr wchar_t kLockSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
// Interactive users may wait on and set the events, so the host in the user's session can ask.
constexpr wchar_t kTrayEventSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;IU)";

// Frees the descriptor that ConvertStringSecurityDescriptorToSecurityDescriptorW allocates, on
// every return path.
struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

// Parses the SDDL, wraps it in non-inheritable SECURITY_ATTRIBUTES and calls `make`; a bad SDDL
// returns null without calling it. The descriptor is freed after `make` returns.
HANDLE CreateWithSddl(const wchar_t* sddl,
                      const std::function<HANDLE(SECURITY_ATTRIBUTES*)>& make) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return nullptr;
    }
    std::unique_ptr<void, LocalFreeDeleter> owner(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    return make(&sa);
}

std::wstring VersionString(const std::vector<uint8_t>& block, WORD lang, WORD codepage,
                           const wchar_t* name) {
    wchar_t query[64];
    swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\%ls", lang, codepage, name);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query, &value, &length) || !value || length == 0) return {};
    const auto* text = static_cast<const wchar_t*>(value);
    std::wstring out(text, length);
    out.resize(wcsnlen(out.c_str(), out.size()));
    return out;
}

} // namespace

// A system directory that does not fit MAX_PATH becomes an empty string. A WOW64 slot is listed
// only when the call succeeds and names an existing directory, which it does not on 32-bit
// Windows. Payloads are looked for in this program's folder.
std::vector<WintabSlot> ListSystemWintabSlots() {
    wchar_t system[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    std::wstring system_dir = (n > 0 && n <= MAX_PATH) ? std::wstring(system, n) : std::wstring();
    std::optional<std::wstring> wow64;
    wchar_t wow[MAX_PATH + 1];
    const UINT m = GetSystemWow64DirectoryW(wow, MAX_PATH + 1);
    if (m > 0 && m <= MAX_PATH) {
        const DWORD attributes = GetFileAttributesW(wow);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            wow64 = std::wstring(wow, m);
        }
    }
    return ListWintabSlots(system_dir, wow64, FolderOfPath(ReadOwnModulePath().path));
}

// Any attributes count, so a directory at the path also exists.
bool WindowsSlotFiles::Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// FILE_SHARE_DELETE lets others rename or delete the file while it is read. Files at or above
// kMaxSlotFileBytes are refused. The loop stops at a failed or zero-byte read, and only a full
// read is returned.
std::optional<std::vector<uint8_t>> WindowsSlotFiles::ReadWhole(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
        static_cast<uint64_t>(size.QuadPart) < kMaxSlotFileBytes) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        DWORD n = 0;
        while (done < bytes.size() &&
               ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                        nullptr) &&
               n > 0) {
            done += n;
        }
        if (done == bytes.size()) result = std::move(bytes);
    }
    CloseHandle(file);
    return result;
}

// Without MOVEFILE_REPLACE_EXISTING an existing target fails the move; WRITE_THROUGH returns only
// after the move is flushed. Returns 0 or the Windows error.
uint32_t WindowsSlotFiles::Move(const std::wstring& from, const std::wstring& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
}

// FALSE lets the copy overwrite an existing target.
uint32_t WindowsSlotFiles::Copy(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) ? 0 : GetLastError();
}

// On access denied for a read-only file, clears that attribute and tries once more; any other
// error is returned unchanged.
uint32_t WindowsSlotFiles::Delete(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD err = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileW(path.c_str())) return 0;
        return GetLastError();
    }
    return err;
}

// A null target with DELAY_UNTIL_REBOOT queues the path in PendingFileRenameOperations, as the
// real-file test checks.
uint32_t WindowsSlotFiles::DeleteAtNextBoot(const std::wstring& path) {
    return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : GetLastError();
}

// Uses the first language/code-page pair of the version resource and returns ProductName, else
// CompanyName, as UTF-8; a file without version info gives an empty string.
std::string WindowsSlotFiles::VendorName(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
    void* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &length) ||
        length < 4 || !translation) {
        return {};
    }
    const auto* pair = static_cast<const WORD*>(translation);
    for (const wchar_t* name : {L"ProductName", L"CompanyName"}) {
        const std::wstring value = VersionString(block, pair[0], pair[1], name);
        if (!value.empty()) return Utf8(value);
    }
    return {};
}

// Milliseconds since boot; the keeper uses it to make retired file names unique.
uint64_t WindowsSlotFiles::Tick() {
    return GetTickCount64();
}

// A missing value, a non-DWORD value or zero all read as off.
bool RegistryWintabStore::ReadEnabled() {
    DWORD value = 0, size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), L"Enabled", RRF_RT_REG_DWORD, nullptr,
                        &value, &size) == ERROR_SUCCESS &&
           value != 0;
}

// A value longer than the 32-character buffer makes RegGetValueW fail, which returns an empty
// status.
std::string RegistryWintabStore::ReadStatus() {
    wchar_t value[32] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), L"Status", RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
        return {};
    }
    return Utf8(value);
}

// Creates the key when needed; if that fails, nothing is written. The string sizes include the
// terminating NUL, as REG_SZ expects.
void RegistryWintabStore::Write(bool enabled, const std::string& status,
                                const std::string& vendor) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const DWORD on = enabled ? 1 : 0;
    RegSetValueExW(key, L"Enabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    for (const auto& [name, text] :
         {std::pair{L"Status", &status}, std::pair{L"Vendor", &vendor}}) {
        const std::wstring wide = Widen(*text);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

// RegDeleteTreeW removes the values and subkeys but leaves the key itself, which RegDeleteKeyW
// then removes.
void RegistryWintabStore::DeleteAll() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str());
}

// A config without list_slots uses this Windows' slots. The lock callback captures `this`, so
// env() is valid only while this object lives at its address.
WintabSetup::WintabSetup(const WintabConfig& config, HANDLE stop)
    : config_(config), stop_(stop),
      store_(config.registry_key), env_{files_, store_,
                                        config.list_slots ? config.list_slots
                                                          : std::function(ListSystemWintabSlots),
                                        [this] { return Lock(); }} {}

// Waits up to lock_wait_ms for the stop or the mutex. With a stop handle, getting index 1,
// normally or abandoned, means owned; index 0 means stopping and not owned; a timeout is neither,
// so the pass runs unlocked.
PassLock WintabSetup::Lock() {
    HANDLE mutex = CreateWithSddl(kLockSddl, [&](SECURITY_ATTRIBUTES* sa) {
        return CreateMutexW(sa, FALSE, config_.lock_name.c_str());
    });
    if (!mutex) return {}; // not waited for: the pass runs unserialised
    // The stop comes first: when it is set, WaitForMultipleObjects reports it and takes no mutex.
    HANDLE handles[2] = {stop_, mutex};
    // Without a stop handle only the mutex is waited on, so its index is 0.
    const DWORD count = stop_ ? 2 : 1;
    const DWORD got =
        WaitForMultipleObjects(count, stop_ ? handles : handles + 1, FALSE, config_.lock_wait_ms);
    const DWORD mutex_index = stop_ ? 1 : 0;
    // An abandoned mutex is owned all the same.
    const bool owned = got == WAIT_OBJECT_0 + mutex_index || got == WAIT_ABANDONED_0 + mutex_index;
    PassLock lock;
    lock.stopping = stop_ && got == WAIT_OBJECT_0;
    // The release always closes this process's handle, and releases ownership only when the wait
    // granted it.
    lock.release = [mutex, owned] {
        if (owned) ReleaseMutex(mutex);
        CloseHandle(mutex);
    };
    return lock;
}

// Auto-reset and initially unset. When an existing event refuses the full access CreateEventW asks
// for, it is opened with only wait and set rights.
HANDLE CreateTrayEvent(const std::wstring& name) {
    return CreateWithSddl(kTrayEventSddl, [&](SECURITY_ATTRIBUTES* sa) {
        HANDLE event = CreateEventW(sa, FALSE, FALSE, name.c_str());
        if (!event && GetLastError() == ERROR_ACCESS_DENIED) {
            event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
        }
        return event;
    });
}

// What the keeper thread uses; it holds its own reference, so a thread that outlives the join
// never sees a closed handle.
struct SlotKeeper::Shared {
    WintabConfig config;
    // Duplicated in Start, so the caller may close its own stop handle.
    HANDLE stop = nullptr; // our own duplicate
    // Either event may be null when creation failed; the thread then waits on the stop alone.
    HANDLE on = nullptr;
    HANDLE off = nullptr;
    // Runs when the last owner, Start's side or the thread's, drops its reference.
    ~Shared() {
        for (HANDLE h : {stop, on, off}) {
            if (h) CloseHandle(h);
        }
    }
};

// Nothing is created until Start.
SlotKeeper::SlotKeeper(WintabConfig config) : config_(std::move(config)) {}

// A started keeper is joined before destruction, as far as join_wait_ms allows.
SlotKeeper::~SlotKeeper() {
    Stop();
}

// The thread gets its own heap-held shared_ptr and deletes it on exit; if CreateThread fails it is
// deleted here. Missing events are logged with the first error, and the keeper still runs its
// start-up pass.
void SlotKeeper::Start(HANDLE stop) {
    auto shared = std::make_shared<Shared>();
    shared->config = config_;
    DuplicateHandle(GetCurrentProcess(), stop, GetCurrentProcess(), &shared->stop, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    shared->on = CreateTrayEvent(config_.on_event_name);
    DWORD err = shared->on ? 0 : GetLastError();
    shared->off = CreateTrayEvent(config_.off_event_name);
    if (!shared->off && err == 0) err = GetLastError();
    if (!shared->on || !shared->off) {
        LogLine("  [wintab] tray events unavailable (err %lu); start-up repair only", err);
    }
    auto* param = new std::shared_ptr<Shared>(shared);
    thread_ = CreateThread(nullptr, 0, ThreadMain, param, 0, nullptr);
    if (!thread_) delete param;
    shared_ = shared;
    LogLine("  [wintab] slot keeper %s", thread_ ? "started" : "FAILED to start");
}

// Does nothing unless started. On a timeout the thread keeps its own Shared; either way this side
// drops its reference and forgets the thread.
void SlotKeeper::Stop() {
    if (!thread_) return;
    if (WaitForSingleObject(thread_, config_.join_wait_ms) != WAIT_OBJECT_0) {
        // A pass still runs; it ends at its next wait. Its handles stay open with it.
        LogLine("  [wintab] slot keeper still busy after %lu ms; left to finish on its own",
                static_cast<unsigned long>(config_.join_wait_ms));
    } else {
        CloseHandle(thread_);
    }
    thread_ = nullptr;
    shared_.reset();
}

// Owning the parameter keeps Shared alive for the thread's whole run. The setup gets the
// duplicated stop, so a wait for the pass lock also ends on it.
DWORD WINAPI SlotKeeper::ThreadMain(void* param) {
    std::unique_ptr<std::shared_ptr<Shared>> owner(static_cast<std::shared_ptr<Shared>*>(param));
    Shared& s = **owner;
    WintabSetup setup(s.config, s.stop);
    RunSlotKeeperLoop(setup.env(), [&](uint32_t) {
        // The stop comes first, so that it wins over a request that arrived with it.
        HANDLE handles[3] = {s.stop, s.on, s.off};
        // Without both events only the stop is watched, so wakes are then Stop or Timeout alone.
        const DWORD count = (s.on && s.off) ? 3 : 1;
        switch (WaitForMultipleObjects(count, handles, FALSE, s.config.period_ms)) {
        case WAIT_OBJECT_0 + 1:
            return KeeperWake::TurnOn;
        case WAIT_OBJECT_0 + 2:
            return KeeperWake::TurnOff;
        case WAIT_TIMEOUT:
            return KeeperWake::Timeout;
        // Index 0, a failed wait or any other result ends the loop.
        default:
            return KeeperWake::Stop;
        }
    });
    return 0;
}

// On goes through RunTurnOnFromCommandLine, off passes a false choice, and repair uses the stored
// choice. Status prints the report and returns its code. Serve blocks on `stop` until it is set,
// then joins the keeper; unknown actions return 1.
int RunWintabAction(KeeperAction action, HANDLE stop, const WintabConfig& config) {
    WintabSetup setup(config, stop);
    SlotEnv& env = setup.env();
    switch (action) {
    case KeeperAction::WintabOn:
        return RunTurnOnFromCommandLine(env);
    case KeeperAction::WintabOff:
        return RunSlotPass(env, PlanSlotOff, false, "--wintab-off");
    case KeeperAction::WintabRepair:
        return RunSlotPass(env, PlanSlotRepair, env.store.ReadEnabled(), "--wintab-repair");
    case KeeperAction::WintabStatus: {
        int code = 0;
        const std::string report = SlotStatusReport(env.files, env.list_slots(), code);
        ConsolePrint("%s", report.c_str());
        return code;
    }
    case KeeperAction::WintabServe: {
        SlotKeeper keeper(config);
        keeper.Start(stop);
        WaitForSingleObject(stop, INFINITE);
        keeper.Stop();
        return 0;
    }
    default:
        return 1;
    }
}

} // namespace quillspring::keeper
