// The service program on Windows: the entry's dispatch over the command line, the service run
// under the Service Control Manager, the console run, and install and uninstall against the real
// manager. Called from wmain; the parts of the run body come in as hooks.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "service/service_cli.h"
#include "service/service_core.h"

namespace quillspring::keeper {

// A manual-reset event as the run's stop signal.
class EventStopSignal final : public StopSignal {
public:
    EventStopSignal(); // valid() false when the event could not be made (GetLastError says why)
    ~EventStopSignal() override;
    EventStopSignal(const EventStopSignal&) = delete;
    EventStopSignal& operator=(const EventStopSignal&) = delete;

    bool valid() const { return event_ != nullptr; }
    HANDLE handle() const { return event_; }
    void Set() override;
    bool IsSet() const override;
    bool Wait(uint32_t ms) override;

private:
    HANDLE event_ = nullptr;
};

struct KeeperProgram {
    DeviceHostParts parts;
    // The --wintab-* actions; the stop signal is given to --wintab-serve only. Returns the exit
    // code.
    std::function<int(KeeperAction action, StopSignal* stop)> wintab_action;
};

int KeeperMain(std::span<const std::wstring> args, const KeeperProgram& program);

// The program's own full path; error 122 when it does not fit in 32767 characters.
OwnPath ReadOwnModulePath();

// The real Service Control Manager behind the install and uninstall actions.
std::unique_ptr<IServiceManager> MakeWindowsServiceManager();

} // namespace quillspring::keeper
