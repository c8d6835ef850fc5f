// Arrival registration against a stand-in for the configuration manager: the filter it asks for,
// what the callback does with each action, unregistering, and the fall-back when the system has no
// such notifications.
#include "host/usb/interface_arrival_win.h"

#include <gtest/gtest.h>
#include <utility>

#include "common/guid_win.h"
#include "common/usb_accessory_ids.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

// Records the arguments of the last registration in statics, because the API takes plain function
// pointers. Api() resets the answer and the unregister counters before each test.
struct StandIn {
    static inline CM_NOTIFY_FILTER filter{};
    static inline PVOID context = nullptr;
    static inline PCM_NOTIFY_CALLBACK callback = nullptr;
    static inline CONFIGRET answer = CR_SUCCESS;
    static inline int unregistered = 0;
    // Any non-null value works here: RegisterInterfaceArrival only stores it and passes it back to
    // Unregister.
    static inline HCMNOTIFICATION handed_out = reinterpret_cast<HCMNOTIFICATION>(0x1234);
    static inline HCMNOTIFICATION last_unregistered = nullptr;

    static CONFIGRET WINAPI Register(PCM_NOTIFY_FILTER f, PVOID c, PCM_NOTIFY_CALLBACK cb,
                                     PHCMNOTIFICATION out) {
        filter = *f;
        context = c;
        callback = cb;
        // On a refusal the out handle is left untouched, so it stays null.
        if (answer != CR_SUCCESS) return answer;
        *out = handed_out;
        return CR_SUCCESS;
    }
    static CONFIGRET WINAPI Unregister(HCMNOTIFICATION n) {
        ++unregistered;
        last_unregistered = n;
        return CR_SUCCESS;
    }
    static CmNotificationApi Api() {
        answer = CR_SUCCESS;
        unregistered = 0;
        last_unregistered = nullptr;
        return {&Register, &Unregister};
    }
};

struct Event {
    // A manual-reset event that starts unset, so Set() can check it repeatedly without clearing
    // it.
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    bool Set() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
    HANDLE handle;
};

TEST(InterfaceArrival, ArrivalsOfTheClassSetTheEvent) {
    const CmNotificationApi api = StandIn::Api();
    Event event;
    {
        InterfaceArrival arrival =
            RegisterInterfaceArrival(kAoaAccessoryInterfaceGuid, event.handle, api);
        ASSERT_TRUE(arrival.registered());
        EXPECT_EQ(StandIn::filter.cbSize, sizeof(CM_NOTIFY_FILTER));
        EXPECT_EQ(StandIn::filter.FilterType, CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE);
        EXPECT_EQ(StandIn::filter.Flags, 0u);
        EXPECT_TRUE(IsEqualGUID(StandIn::filter.u.DeviceInterface.ClassGuid,
                                ToWindowsGuid(kAoaAccessoryInterfaceGuid)));

        // Calls the captured callback the way the configuration manager would; a removal must
        // leave the event unset.
        StandIn::callback(StandIn::handed_out, StandIn::context,
                          CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, nullptr, 0);
        EXPECT_FALSE(event.Set());
        StandIn::callback(StandIn::handed_out, StandIn::context,
                          CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, nullptr, 0);
        EXPECT_TRUE(event.Set());

        InterfaceArrival moved = std::move(arrival);
        // The moved-from object is no longer registered, so leaving the scope unregisters only
        // once, from moved.
        EXPECT_FALSE(arrival.registered());
        EXPECT_TRUE(moved.registered());
    }
    EXPECT_EQ(StandIn::unregistered, 1);
    EXPECT_EQ(StandIn::last_unregistered, StandIn::handed_out);
}

TEST(InterfaceArrival, MissingOrRefusingApiRegistersNothing) {
    Event event;
    // A default CmNotificationApi has no functions, so nothing is registered and nothing is
    // logged.
    EXPECT_FALSE(
        RegisterInterfaceArrival(kAoaHandshakeInterfaceGuid, event.handle, CmNotificationApi{})
            .registered());

    CmNotificationApi api = StandIn::Api();
    StandIn::answer = CR_FAILURE;
    ScopedLogCapture log;
    EXPECT_FALSE(
        RegisterInterfaceArrival(kAoaHandshakeInterfaceGuid, event.handle, api).registered());
    // The failure line carries the CONFIGRET as a number.
    EXPECT_EQ(log.Text(), "[bridge] CM_Register_Notification failed (cr=19); waits stay timed\n");
    // A refused registration leaves nothing to unregister.
    EXPECT_EQ(StandIn::unregistered, 0);
}

TEST(InterfaceArrival, SystemResolutionNeverCrashes) {
    // Wine exports neither function; Windows 8 and later export both.
    const CmNotificationApi& api = ResolvedCmNotificationApi();
    // Checks that the two functions resolve together: both present or both absent.
    EXPECT_EQ(api.register_notification == nullptr, api.unregister_notification == nullptr);
    Event event;
    InterfaceArrival arrival = RegisterInterfaceArrival(kAoaAccessoryInterfaceGuid, event.handle);
    // Registration on this system succeeds exactly when the resolved API is available.
    EXPECT_EQ(arrival.registered(), api.available());
}

} // namespace
} // namespace quillspring
