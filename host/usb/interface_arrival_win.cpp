/*
 * Registers for configuration-manager device-interface notifications through a CmNotificationApi,
 * and InterfaceArrival owns the resulting handle. It unregisters the handle through the stored
 * function on destruction and on move-assignment. The callback gets the event handle as its
 * context and sets it only for arrivals. Registration hands back an unregistered object when the
 * event or the API is missing or the call fails.
 */
#include "host/usb/interface_arrival_win.h"

#include <utility>

#include "common/guid_win.h"
#include "host/base/log.h"

namespace quillspring {

namespace {

DWORD CALLBACK OnInterfaceArrival(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                  PCM_NOTIFY_EVENT_DATA, DWORD) {
    // Other actions, removals among them, are ignored, and the callback returns success in every
    // case.
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) SetEvent(static_cast<HANDLE>(context));
    return ERROR_SUCCESS;
}

} // namespace

InterfaceArrival::~InterfaceArrival() {
    Reset();
}

// Moving nulls the source's handle and function, so only the target unregisters.
InterfaceArrival::InterfaceArrival(InterfaceArrival&& other) noexcept
    : notification_(std::exchange(other.notification_, nullptr)),
      unregister_(std::exchange(other.unregister_, nullptr)) {}

InterfaceArrival& InterfaceArrival::operator=(InterfaceArrival&& other) noexcept {
    if (this != &other) {
        Reset();
        notification_ = std::exchange(other.notification_, nullptr);
        unregister_ = std::exchange(other.unregister_, nullptr);
    }
    return *this;
}

void InterfaceArrival::Reset() {
    if (notification_ && unregister_) unregister_(notification_);
    notification_ = nullptr;
}

InterfaceArrival RegisterInterfaceArrival(const Guid& interface_class, HANDLE event,
                                          const CmNotificationApi& api) {
    InterfaceArrival arrival;
    if (!event || !api.available()) return arrival;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = ToWindowsGuid(interface_class);
    HCMNOTIFICATION notification = nullptr;
    const CONFIGRET result =
        api.register_notification(&filter, event, &OnInterfaceArrival, &notification);
    // A success that hands back no handle also counts as a failure.
    if (result != CR_SUCCESS || !notification) {
        HostLog("[bridge] CM_Register_Notification failed (cr=%lu); waits stay timed\n",
                static_cast<unsigned long>(result));
        return arrival;
    }
    arrival.notification_ = notification;
    arrival.unregister_ = api.unregister_notification;
    return arrival;
}

} // namespace quillspring
