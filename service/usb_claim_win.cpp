/*
 * Implements the device layer and the claim store on Windows: SetupDi and cfgmgr32 list, prepare,
 * install and uninstall nodes, WinUSB carries the protocol request, and HKLM values hold the
 * records. PhoneWatcher runs a PhoneClaimer on its own thread. Start copies the environment and
 * config into a shared block held by both the watcher and the thread, and can register an
 * interface-arrival notification that sets the wake event. The thread runs a cycle, then waits on
 * stop, wake or the period. Stop unregisters, waits up to join_wait_ms for the thread, and gives
 * phones back only when that join succeeded, so a give-back never runs beside a cycle.
 */
#include "service/usb_claim_win.h"

#include <cfgmgr32.h>
#include <initguid.h>
#include <setupapi.h>
#include <winusb.h>

#include "common/guid_win.h"
#include "common/usb_accessory_ids.h"
#include "platform/runtime_api/cfgmgr_notification_win.h"
#include "service/service_log.h"

namespace quillspring::keeper {
namespace {

// {6AC27878-A6FA-4155-BA85-F98F491D4F33}
constexpr GUID kWpdInterfaceGuid = {
    0x6AC27878, 0xA6FA, 0x4155, {0xBA, 0x85, 0xF9, 0x8F, 0x49, 0x1D, 0x4F, 0x33}};
// PrepareForWinUsb writes this as the node's class GUID; sizeof includes the terminating null,
// which the registry string needs.
constexpr wchar_t kUsbDeviceClassGuid[] = L"{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
constexpr wchar_t kHandshakeGuidText[] = L"{C2D4E5F6-1A2B-3C4D-5E6F-7A8B9C0D1E2F}";
// On Flags, this limits the driver search to the one INF named in DriverPath;
// kAllowExcludedDrivers goes on FlagsEx so that drivers marked as excluded can still be listed.
constexpr DWORD kEnumSingleInf = 0x00010000;
constexpr DWORD kAllowExcludedDrivers = 0x00000800;

// A zeroed record with its cbSize set, as the setup API wants them.
template <typename T> T Sized() {
    T record{};
    record.cbSize = sizeof record;
    return record;
}

// The driver install and uninstall calls, from the system folder's newdev.dll at run time: mingw
// lacks them, and a static import would load and then end the process under Wine.
struct NewdevApi {
    using InstallFn = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD,
                                    PBOOL);
    using UninstallFn = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, DWORD, PBOOL);
    InstallFn install = nullptr;
    UninstallFn uninstall = nullptr;
};

// The API is resolved once, on first use, through a function-local static. Either pointer stays
// null when the library or its export is missing, and every caller checks it before calling. The
// module is never freed, so the pointers stay valid for the whole process.
const NewdevApi& Newdev() {
    static const NewdevApi api = [] {
        NewdevApi a;
        if (HMODULE m = LoadLibraryExW(L"newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            a.install = reinterpret_cast<NewdevApi::InstallFn>(
                reinterpret_cast<void*>(GetProcAddress(m, "DiInstallDevice")));
            a.uninstall = reinterpret_cast<NewdevApi::UninstallFn>(
                reinterpret_cast<void*>(GetProcAddress(m, "DiUninstallDevice")));
        }
        return a;
    }();
    return api;
}

// Owns a one-node device info set and destroys it on scope exit; Open fills data, and every later
// SetupDi call on the node passes it together with set.
struct DevInfoSet {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA data = Sized<SP_DEVINFO_DATA>();
    ~DevInfoSet() {
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
    // Opens the node by id, present or not; 0 or the error.
    uint32_t Open(const std::wstring& id) {
        set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        if (set == INVALID_HANDLE_VALUE) return GetLastError();
        // Flags 0 opens the node whether or not it is present, which lets Uninstall reach phantom
        // nodes.
        if (!SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, 0, &data)) return GetLastError();
        return 0;
    }
};

// Reads one string property into a zeroed buffer of 1024 wide chars and passes four bytes less
// than its size, so at least two wide nulls always end what is written. The result is the whole
// buffer minus those two, embedded nulls included. Callers either cut it at the first null with
// c_str or split it as a multi-string. A failed read gives an empty string.
std::wstring RegistryText(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    wchar_t buffer[1024] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &data, property, nullptr,
                                           reinterpret_cast<BYTE*>(buffer), sizeof buffer - 4,
                                           nullptr)) {
        return {};
    }
    return std::wstring(buffer, sizeof buffer / sizeof(wchar_t) - 2);
}

// Splits a null-separated block and stops at the first empty string or at the end; for A, null, B,
// null, null it yields A and B. The block must end in a null, as RegistryText's always does.
std::vector<std::wstring> SplitMultiString(const std::wstring& block) {
    std::vector<std::wstring> out;
    for (size_t at = 0; at < block.size() && block[at] != L'\0';) {
        const size_t end = block.find(L'\0', at);
        out.push_back(block.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class SetupDiPhoneLayer final : public IPhoneDeviceLayer {
public:
    std::vector<UsbDeviceEntry> ListUsbDevices() override {
        std::vector<UsbDeviceEntry> list;
        // Lists present devices of every class, but only under the USB enumerator.
        HDEVINFO set =
            SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        if (set == INVALID_HANDLE_VALUE) return list;
        SP_DEVINFO_DATA data = Sized<SP_DEVINFO_DATA>();
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            wchar_t id[512];
            // A device whose instance id does not fit in 512 characters is skipped.
            if (!SetupDiGetDeviceInstanceIdW(set, &data, id, 512, nullptr)) continue;
            UsbDeviceEntry entry;
            entry.instance_id = id;
            // c_str cuts the padded property at its first null, leaving just the service name.
            entry.service = RegistryText(set, data, SPDRP_SERVICE).c_str();
            entry.compatible_ids = SplitMultiString(RegistryText(set, data, SPDRP_COMPATIBLEIDS));
            list.push_back(std::move(entry));
        }
        SetupDiDestroyDeviceInfoList(set);
        return list;
    }

    // Writes the interface GUID list into the node's device key and sets the node's class GUID;
    // only an open failure comes back as an error.
    uint32_t PrepareForWinUsb(const std::wstring& id) override {
        DevInfoSet node;
        if (uint32_t err = node.Open(id)) return err;
        HKEY key = SetupDiCreateDevRegKeyW(node.set, &node.data, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                           nullptr, nullptr);
        if (key != INVALID_HANDLE_VALUE) {
            // The two appended nulls end first the string and then the list; value.size() counts
            // both, so the byte length written covers them.
            std::wstring value = std::wstring(kHandshakeGuidText) + L'\0' + L'\0';
            RegSetValueExW(key, L"DeviceInterfaceGUIDs", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size() * sizeof(wchar_t)));
            RegCloseKey(key);
        }
        SetupDiSetDeviceRegistryPropertyW(node.set, &node.data, SPDRP_CLASSGUID,
                                          reinterpret_cast<const BYTE*>(kUsbDeviceClassGuid),
                                          sizeof kUsbDeviceClassGuid);
        return 0;
    }

    // Builds the class-driver list from the system's winusb.inf alone, takes the first driver
    // whose hardware id is the WinUSB compatible id, and installs it through the runtime-loaded
    // DiInstallDevice. Every failure before the install gives NoDriver. Only a failed install
    // gives Failed, with error set from GetLastError, or to ERROR_PROC_NOT_FOUND when the export
    // is missing.
    InstallResult InstallWinUsb(const std::wstring& id, uint32_t& error) override {
        DevInfoSet node;
        if (node.Open(id)) return InstallResult::NoDriver;
        auto params = Sized<SP_DEVINSTALL_PARAMS_W>();
        if (!SetupDiGetDeviceInstallParamsW(node.set, &node.data, &params)) {
            return InstallResult::NoDriver;
        }
        params.Flags |= kEnumSingleInf;
        params.FlagsEx |= kAllowExcludedDrivers;
        wchar_t windows[MAX_PATH];
        const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
        // Zero means the call failed, and MAX_PATH or more means the path did not fit.
        if (n == 0 || n >= MAX_PATH) return InstallResult::NoDriver;
        swprintf(params.DriverPath, MAX_PATH, L"%ls\\INF\\winusb.inf", windows);
        if (!SetupDiSetDeviceInstallParamsW(node.set, &node.data, &params) ||
            !SetupDiBuildDriverInfoList(node.set, &node.data, SPDIT_CLASSDRIVER)) {
            return InstallResult::NoDriver;
        }
        InstallResult result = InstallResult::NoDriver;
        auto driver = Sized<SP_DRVINFO_DATA_W>();
        for (DWORD i = 0;
             SetupDiEnumDriverInfoW(node.set, &node.data, SPDIT_CLASSDRIVER, i, &driver); ++i) {
            std::vector<uint8_t> detail_bytes(4096);
            auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(detail_bytes.data());
            detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
            // A failure with ERROR_INSUFFICIENT_BUFFER still goes on to read HardwareID; only
            // other errors skip the driver.
            if (!SetupDiGetDriverInfoDetailW(node.set, &node.data, &driver, detail,
                                             static_cast<DWORD>(detail_bytes.size()), nullptr) &&
                GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
                continue;
            }
            if (_wcsicmp(detail->HardwareID, L"USB\\MS_COMP_WINUSB") != 0) continue;
            BOOL reboot = FALSE;
            if (Newdev().install &&
                Newdev().install(nullptr, node.set, &node.data, &driver, 0, &reboot)) {
                result = InstallResult::Installed;
            } else {
                error = Newdev().install ? GetLastError() : ERROR_PROC_NOT_FOUND;
                result = InstallResult::Failed;
            }
            // The loop ends at the first WinUSB match whatever the install did, so each call tries
            // at most one install.
            break;
        }
        // The driver list is freed on every path once it has been built.
        SetupDiDestroyDriverInfoList(node.set, &node.data, SPDIT_CLASSDRIVER);
        return result;
    }

    // Gone only when no node opens at all; a missing DiUninstallDevice export is reported as
    // ERROR_PROC_NOT_FOUND, and a failed call carries its last error.
    UninstallResult Uninstall(const std::wstring& id, uint32_t& error) override {
        DevInfoSet node;
        if (node.Open(id)) return UninstallResult::Gone;
        BOOL reboot = FALSE;
        if (!Newdev().uninstall) {
            error = ERROR_PROC_NOT_FOUND;
            return UninstallResult::Failed;
        }
        if (!Newdev().uninstall(nullptr, node.set, &node.data, 0, &reboot)) {
            error = GetLastError();
            return UninstallResult::Failed;
        }
        return UninstallResult::Done;
    }

    // Re-enumeration is asynchronous, so this returns before devices come back; a failure to
    // locate the root is ignored.
    void ReenumerateRoot() override {
        DEVINST root = 0;
        if (CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) {
            CM_Reenumerate_DevNode(root, CM_REENUMERATE_ASYNCHRONOUS);
        }
    }

    // CM_LOCATE_DEVNODE_NORMAL finds only present nodes, so a phantom node reads as not present.
    bool IsPresent(const std::wstring& id) override {
        DEVINST node = 0;
        return CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(id.c_str()),
                                  CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
    }

    // Enumerates the present handshake interfaces of this one instance id and returns the first
    // one's device path; the 4096-byte detail buffer keeps four bytes back, and any failure gives
    // an empty path.
    std::wstring HandshakeInterfacePath(const std::wstring& id) override {
        const GUID guid = ToWindowsGuid(kAoaHandshakeInterfaceGuid);
        HDEVINFO set =
            SetupDiGetClassDevsW(&guid, id.c_str(), nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return {};
        std::wstring path;
        auto iface = Sized<SP_DEVICE_INTERFACE_DATA>();
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &iface)) {
            std::vector<uint8_t> bytes(4096);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(
                    set, &iface, detail, static_cast<DWORD>(bytes.size() - 4), nullptr, nullptr)) {
                path = detail->DevicePath;
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    std::optional<std::optional<uint16_t>> GetProtocol(const std::wstring& path) override {
        // WinUsb_Initialize needs a handle opened for overlapped I/O; a failure to open or to
        // initialize returns the outer nullopt, and the file is closed on every path.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        if (!WinUsb_Initialize(file, &usb)) {
            CloseHandle(file);
            return std::nullopt;
        }
        ULONG timeout = 1000;
        // A one-second timeout on pipe 0, the control pipe, keeps a silent device from holding the
        // request.
        WinUsb_SetPipePolicy(usb, 0, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
        WINUSB_SETUP_PACKET setup{};
        // 0xC0 makes this a device-to-host vendor request to the device, with two bytes expected
        // back.
        setup.RequestType = 0xC0;
        setup.Request = 51;
        setup.Length = 2;
        uint8_t answer[2] = {0, 0};
        ULONG transferred = 0;
        const BOOL ok = WinUsb_ControlTransfer(usb, setup, answer, 2, &transferred, nullptr);
        WinUsb_Free(usb);
        CloseHandle(file);
        // A short answer is no answer.
        if (!ok || transferred != 2) return std::optional<uint16_t>();
        // The answer is little-endian: the bytes 0x02, 0x00 give 2.
        return std::optional<uint16_t>(static_cast<uint16_t>(answer[0] | (answer[1] << 8)));
    }
};

} // namespace

std::unique_ptr<IPhoneDeviceLayer> MakeSetupDiPhoneLayer() {
    return std::make_unique<SetupDiPhoneLayer>();
}

// Any failure, whether a missing key, a missing value or a value that is not a DWORD, reads as 0,
// the same as no record.
uint32_t RegistryClaimStore::Read(const std::wstring& id) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), id.c_str(), RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS) {
        return 0;
    }
    return value;
}

// State 0 deletes the value instead of storing it. The key is created on the first non-zero write,
// and a failure to create it drops the write.
void RegistryClaimStore::Write(const std::wstring& id, uint32_t state) {
    if (state == 0) {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key_.c_str(), id.c_str());
        return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const DWORD value = state;
    RegSetValueExW(key, id.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
    RegCloseKey(key);
}

std::vector<std::wstring> RegistryClaimStore::ListWithState(uint32_t state) {
    std::vector<std::wstring> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return out;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD name_chars = 512, type = 0, data = 0, size = sizeof data;
        // name_chars comes back without the terminating null, so it is the exact name length.
        const LONG r = RegEnumValueW(key, i, name, &name_chars, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&data), &size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // An odd value (a long name, other data) is passed over, never the end of the list.
        if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) continue;
        if (data == state) out.emplace_back(name, name_chars);
    }
    RegCloseKey(key);
    return out;
}

// Deletes the key's contents and then the key itself; a key that is already gone counts as
// success. Then up to two parent levels are deleted if they are left empty: for A\B\C it tries A\B
// and then A.
bool RegistryClaimStore::DeleteAll(long& error) {
    LONG r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_.c_str());
    if (r == ERROR_SUCCESS) r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
        error = r;
        return false;
    }
    std::wstring parent = key_;
    for (int i = 0; i < 2; ++i) {
        const size_t at = parent.find_last_of(L'\\');
        if (at == std::wstring::npos) break;
        parent.resize(at);
        DeleteRegistryKeyIfEmpty(parent);
    }
    return true;
}

void DeleteRegistryKeyIfEmpty(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    // Both counts start at 1, so a failed query never looks empty.
    DWORD subkeys = 1, values = 1;
    const LONG r = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                    &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (r == ERROR_SUCCESS && subkeys == 0 && values == 0) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    }
}

// Tests only whether the mutex exists, opening it with SYNCHRONIZE and closing it at once; a mutex
// that cannot be opened reads as absent.
bool IsMutexPresent(const std::wstring& name) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (!mutex) return false;
    CloseHandle(mutex);
    return true;
}

// Both the watcher and its thread hold this block, so it outlives a thread that Stop gave up
// waiting for.
struct PhoneWatcher::Shared {
    PhoneClaimer claimer;
    PhoneWatcherConfig config;
    HANDLE stop = nullptr; // our own duplicate
    HANDLE wake = nullptr;
    HCMNOTIFICATION notification = nullptr;
    explicit Shared(PhoneClaimEnv env, PhoneWatcherConfig c)
        : claimer(std::move(env)), config(std::move(c)) {}
    ~Shared() {
        for (HANDLE h : {stop, wake}) {
            if (h) CloseHandle(h);
        }
    }
};

namespace {

// Only sets the wake event passed as context, so the arrival of a new WPD interface cuts the
// watcher's wait short.
DWORD CALLBACK OnWpdInterfaceArrival(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA, DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) SetEvent(static_cast<HANDLE>(context));
    return ERROR_SUCCESS;
}

} // namespace

// An empty configured name falls back to kUsbWantedMutexName, and the lambda captures the name by
// value. This initializer reads config_ while building env_, so config_ must already be
// initialized.
PhoneWatcher::PhoneWatcher(IPhoneDeviceLayer& devices, IClaimStore& store,
                           PhoneWatcherConfig config)
    : config_(std::move(config)), env_{devices, store,
                                       [name = config_.wanted_mutex_name.empty()
                                                   ? std::wstring(kUsbWantedMutexName)
                                                   : config_.wanted_mutex_name] {
                                           return IsMutexPresent(name);
                                       },
                                       [](uint32_t ms) { Sleep(ms); },
                                       [] { return GetTickCount64(); }} {}

PhoneWatcher::~PhoneWatcher() {
    // Stops without giving phones back.
    if (thread_) Stop(false);
}

// The stop handle is duplicated, so the thread's copy stays valid whatever the caller does with
// its own. The thread receives a heap-allocated shared_ptr, which is deleted here when thread
// creation fails and is otherwise owned by ThreadMain.
void PhoneWatcher::Start(HANDLE stop) {
    auto shared = std::make_shared<Shared>(env_, config_);
    DuplicateHandle(GetCurrentProcess(), stop, GetCurrentProcess(), &shared->stop, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    shared->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const CmNotificationApi& cm = ResolvedCmNotificationApi();
    bool notified = false;
    // Without the option, the API or a wake event, the thread wakes only on stop or when its
    // period ends.
    if (config_.arrival_notifications && cm.available() && shared->wake) {
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = kWpdInterfaceGuid;
        notified = cm.register_notification(&filter, shared->wake, OnWpdInterfaceArrival,
                                            &shared->notification) == CR_SUCCESS;
    }
    if (!notified) LogLine("  [usb] no arrival notifications; falling back to the 2 s scan");
    auto* param = new std::shared_ptr<Shared>(shared);
    thread_ = CreateThread(nullptr, 0, ThreadMain, param, 0, nullptr);
    if (!thread_) delete param;
    shared_ = shared;
    LogLine("  [usb] phone watcher %s", thread_ ? "started" : "FAILED to start");
}

void PhoneWatcher::Wake() {
    if (shared_ && shared_->wake) SetEvent(shared_->wake);
}

void PhoneWatcher::Stop(bool give_back) {
    // Unregistering first means no callback sets wake while the thread is being joined.
    if (shared_ && shared_->notification) {
        ResolvedCmNotificationApi().unregister_notification(shared_->notification);
        shared_->notification = nullptr;
    }
    bool joined = true;
    if (thread_) {
        if (WaitForSingleObject(thread_, config_.join_wait_ms) == WAIT_OBJECT_0) {
            CloseHandle(thread_);
        } else {
            // A claim is still going on. Its wake event and records stay valid for it, and the
            // give-back waits for the next give-back or the uninstall rather than run beside it.
            joined = false;
            LogLine("  [usb] phone watcher still busy after %lu ms; phones are given back later",
                    static_cast<unsigned long>(config_.join_wait_ms));
        }
        thread_ = nullptr;
    }
    shared_.reset();
    // The give-back runs on this thread only after a successful join.
    if (give_back && joined) ReleaseClaimedPhones(env_, "service stopping");
}

DWORD WINAPI PhoneWatcher::ThreadMain(void* param) {
    // Takes ownership of the heap shared_ptr, so the block lives until the thread returns.
    std::unique_ptr<std::shared_ptr<Shared>> owner(static_cast<std::shared_ptr<Shared>*>(param));
    Shared& s = **owner;
    for (;;) {
        s.claimer.RunCycle();
        HANDLE handles[2] = {s.stop, s.wake};
        // Without a wake event, only stop is waited on.
        const DWORD count = s.wake ? 2 : 1;
        const DWORD got = WaitForMultipleObjects(count, handles, FALSE, s.config.period_ms);
        // A wake or the end of the period starts another cycle; stop, or a failed wait, ends the
        // thread.
        if (got != WAIT_OBJECT_0 + 1 && got != WAIT_TIMEOUT) return 0;
    }
}

} // namespace quillspring::keeper
