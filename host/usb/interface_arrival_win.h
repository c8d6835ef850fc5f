// Device-interface arrivals of one interface class, turned into an event that the USB pump waits
// on. The configuration manager calls back on a system thread, which only sets the event. Where
// the system has no such notifications (Wine), nothing is registered: the pump's waits on the
// event are then plain timed waits, which only take longer to notice a phone.
#pragma once

#include <windows.h>

#include <cfgmgr32.h>

#include "common/guid.h"
#include "platform/runtime_api/cfgmgr_notification_win.h"

namespace quillspring {

class InterfaceArrival {
public:
    InterfaceArrival() = default;
    // Unregisters, which waits for a callback that is running.
    ~InterfaceArrival();
    InterfaceArrival(InterfaceArrival&& other) noexcept;
    InterfaceArrival& operator=(InterfaceArrival&& other) noexcept;
    InterfaceArrival(const InterfaceArrival&) = delete;
    InterfaceArrival& operator=(const InterfaceArrival&) = delete;

    bool registered() const { return notification_ != nullptr; }

private:
    friend InterfaceArrival RegisterInterfaceArrival(const Guid&, HANDLE, const CmNotificationApi&);
    void Reset();

    HCMNOTIFICATION notification_ = nullptr;
    CmNotificationApi::UnregisterFn unregister_ = nullptr;
};

// Sets `event` (which must outlive the registration) at each arrival of an interface of the
// class. Not registered when the API is missing or refuses.
InterfaceArrival
RegisterInterfaceArrival(const Guid& interface_class, HANDLE event,
                         const CmNotificationApi& api = ResolvedCmNotificationApi());

} // namespace quillspring
