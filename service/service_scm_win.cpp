// IServiceManager over the real Service Control Manager.
#include "service/service_main_win.h"

namespace quillspring::keeper {
namespace {

// Maps a Win32 BOOL to the interface's convention of 0 for success and the thread's last error
// otherwise, so it must be called straight after the API call it wraps.
uint32_t Result(BOOL ok) {
    return ok ? 0 : GetLastError();
}

// Holds at most one manager handle and one service handle. Connect must come before Create or
// Open, and every later call acts on the service handle those set. Close releases both and nulls
// them, so a second Close, or the destructor after one, does nothing.
class WindowsServiceManager final : public IServiceManager {
public:
    ~WindowsServiceManager() override { Close(); }

    // Create rights are asked for only when the caller will create a service; plain connect rights
    // are enough to open an existing one.
    uint32_t Connect(bool create_rights) override {
        manager_ = OpenSCManagerW(nullptr, nullptr,
                                  create_rights ? SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT);
        return manager_ ? 0 : GetLastError();
    }

    uint32_t Create(const ServiceRegistration& r) override {
        service_ =
            CreateServiceW(manager_, r.name.c_str(), r.display_name.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           r.binary_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return service_ ? 0 : GetLastError();
    }

    uint32_t Open(bool for_uninstall) override {
        // Uninstall asks only for delete, stop and status query rather than full access.
        const DWORD access =
            for_uninstall ? DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS : SERVICE_ALL_ACCESS;
        service_ = OpenServiceW(manager_, kServiceName, access);
        return service_ ? 0 : GetLastError();
    }

    uint32_t SetDescription(const std::wstring& description) override {
        // The description is copied because SERVICE_DESCRIPTIONW takes a non-const pointer to its
        // text.
        std::wstring text = description;
        SERVICE_DESCRIPTIONW info{text.data()};
        return Result(ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &info));
    }

    uint32_t SetFailureActions(const FailureActions& actions) override {
        SC_ACTION list[3];
        // All three failure actions restart the service, each after the delay in the same slot of
        // restart_delays_ms.
        for (size_t i = 0; i < 3; ++i) list[i] = {SC_ACTION_RESTART, actions.restart_delays_ms[i]};
        SERVICE_FAILURE_ACTIONSW info{};
        // Seconds without a failure after which the manager resets the failure count.
        info.dwResetPeriod = actions.reset_period_s;
        info.cActions = 3;
        info.lpsaActions = list;
        return Result(ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS, &info));
    }

    uint32_t Start() override { return Result(StartServiceW(service_, 0, nullptr)); }

    uint32_t Stop() override {
        SERVICE_STATUS status{};
        return Result(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    }

    uint32_t QueryState(uint32_t& state) override {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service_, &status)) return GetLastError();
        state = status.dwCurrentState;
        return 0;
    }

    uint32_t Delete() override { return Result(DeleteService(service_)); }

    void Close() override {
        if (service_) CloseServiceHandle(service_);
        if (manager_) CloseServiceHandle(manager_);
        service_ = nullptr;
        manager_ = nullptr;
    }

private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

} // namespace

std::unique_ptr<IServiceManager> MakeWindowsServiceManager() {
    return std::make_unique<WindowsServiceManager>();
}

} // namespace quillspring::keeper
