/*
 * Implements ISoftwareDeviceApi on Windows. Software devices are created and closed through the
 * resolved SwDevice entry points, a node's state comes from the configuration manager, and staged
 * packages are found by searching the driver store. Each created device owns a heap LiveDevice
 * that holds the callback and the strings that the create info points at. Its address is the
 * callback context, and the map keyed by handle keeps it alive until Close. Any devices still open
 * are closed when the object is destroyed.
 */
#include "service/software_devices_win.h"

#include <windows.h>

#include <cfgmgr32.h>

#include <map>
#include <mutex>

#include "common/guid_win.h"
#include "platform/swdevice/swdevice_api.h"

namespace quillspring::keeper {
namespace {

// What one created device needs while it lives: the callback and the texts of its create info.
struct LiveDevice {
    std::function<void(HResult, const std::wstring&)> on_created;
    // The strings that SwDeviceCreateInfo points into; they must outlive the create call and any
    // callback.
    std::wstring instance_id, ids, description;
    GUID container{};
};

// The creation callback runs the stored on_created with the result, and a null path becomes an
// empty string.
void WINAPI OnSwDeviceCreated(HSWDEVICE, HRESULT result, void* context, PCWSTR path) {
    auto* live = static_cast<LiveDevice*>(context);
    live->on_created(result, path ? std::wstring(path) : std::wstring());
}

class WindowsSoftwareDeviceApi final : public ISoftwareDeviceApi {
public:
    // Closes every device still open; the map then frees the contexts, after their closes have
    // returned.
    ~WindowsSoftwareDeviceApi() override {
        for (auto& [handle, live] : live_)
            ResolvedSwDeviceApi().close(reinterpret_cast<HSWDEVICE>(handle));
    }

    HResult Create(const SwCreateInfo& info,
                   std::function<void(HResult, const std::wstring&)> on_created,
                   SwHandle& handle) override {
        const SwDeviceApi& api = ResolvedSwDeviceApi();
        // If the entry points were not resolved, the create fails with the HRESULT for
        // ERROR_PROC_NOT_FOUND.
        if (!api.available()) return HResultFromErrorCode(ERROR_PROC_NOT_FOUND);
        auto live = std::make_unique<LiveDevice>();
        live->on_created = std::move(on_created);
        live->instance_id = info.instance_id;
        // This builds a double-NUL-terminated list: {L"A", L"B"} becomes "A\0B\0\0". It must be
        // built in a member string, because c_str on a temporary would dangle.
        for (const std::wstring& id : info.hardware_ids) live->ids += id + L'\0';
        live->ids += L'\0';
        live->description = info.description;
        if (info.container_id) live->container = ToWindowsGuid(*info.container_id);
        SwDeviceCreateInfo create{};
        create.cbSize = sizeof create;
        create.pszInstanceId = live->instance_id.c_str();
        create.pszzHardwareIds = live->ids.c_str();
        // The same list serves as both the hardware ids and the compatible ids.
        create.pszzCompatibleIds = live->ids.c_str();
        create.pContainerId = info.container_id ? &live->container : nullptr;
        create.CapabilityFlags = info.capabilities;
        create.pszDeviceDescription = live->description.c_str();
        HSWDEVICE device = nullptr;
        const HRESULT hr = api.create(info.enumerator.c_str(), info.parent.c_str(), &create, 0,
                                      nullptr, OnSwDeviceCreated, live.get(), &device);
        // On failure nothing is stored, the LiveDevice is freed, and the caller's handle is left
        // as it was.
        if (FAILED(hr)) return hr;
        handle = reinterpret_cast<SwHandle>(device);
        // The unique_ptr keeps the context at a fixed address while the map grows or shrinks.
        live_[handle] = std::move(live);
        return hr;
    }

    void Close(SwHandle handle) override {
        auto it = live_.find(handle);
        // An unknown or already-closed handle is ignored, so a second Close does nothing.
        if (it == live_.end()) return;
        // After the close returns no callback runs, so the context may go.
        ResolvedSwDeviceApi().close(reinterpret_cast<HSWDEVICE>(handle));
        live_.erase(it);
    }

    std::optional<DevNodeStatus> LocatePresent(const std::wstring& path) override {
        DEVINST node = 0;
        // CM_LOCATE_DEVNODE_NORMAL finds only nodes that are present now; otherwise the result is
        // nullopt.
        if (CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(path.c_str()),
                               CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
            return std::nullopt;
        }
        ULONG status = 0, problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return std::nullopt;
        return DevNodeStatus{status, problem};
    }

    bool IsDriverPackageStaged(const std::wstring& inf_name) override {
        wchar_t windows[MAX_PATH];
        const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
        // Zero means failure, and a value of MAX_PATH or more means the path did not fit; either
        // way the package counts as not staged.
        if (n == 0 || n >= MAX_PATH) return false;
        return IsDriverPackageStagedIn(windows, inf_name);
    }

private:
    std::map<SwHandle, std::unique_ptr<LiveDevice>> live_;
};

} // namespace

std::unique_ptr<ISoftwareDeviceApi> MakeWindowsSoftwareDeviceApi() {
    return std::make_unique<WindowsSoftwareDeviceApi>();
}

bool IsDriverPackageStagedIn(const std::wstring& windows_folder, const std::wstring& inf_name) {
    // Path separators, a drive colon and wildcards are rejected, so the pattern stays inside
    // FileRepository and names a single package's folders.
    if (inf_name.find_first_of(L"\\/:*?") != std::wstring::npos) return false;
    const std::wstring pattern =
        windows_folder + L"\\System32\\DriverStore\\FileRepository\\" + inf_name + L"_*";
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    // Only the existence of a first match matters, so the search handle is closed at once.
    FindClose(find);
    return true;
}

} // namespace quillspring::keeper
