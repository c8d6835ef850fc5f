/*
 * Builds the KeeperProgram by filling each DeviceHostParts hook and the Wintab action with lambdas
 * over component objects. The hooks of one component all capture the same shared_ptr, so the
 * start, stop and clean-up hooks act on a single instance. The device parts live as long as the
 * hooks that hold them. The phone parts are never destroyed, because their shared_ptr has a
 * deleter that does nothing.
 */
#include "service/keeper_parts_win.h"

#include "common/ui_strings.h"
#include "service/software_devices_win.h"
#include "service/usb_claim_win.h"
#include "service/wintab_keeper_win.h"

namespace quillspring::keeper {
namespace {

// Only an EventStopSignal carries a Windows handle; any other StopSignal, such as a test fake,
// gives the components a null handle.
HANDLE StopHandle(StopSignal& stop) {
    auto* event = dynamic_cast<EventStopSignal*>(&stop);
    return event ? event->handle() : nullptr;
}

// The claimer's pieces live as long as the process: a watcher that is still busy after its join
// wait keeps using them.
struct PhoneParts {
    std::unique_ptr<IPhoneDeviceLayer> devices = MakeSetupDiPhoneLayer();
    RegistryClaimStore store;
    // Members are built in declaration order, so devices and store already exist when the watcher
    // is constructed from them.
    PhoneWatcher watcher{*devices, store};
};

// The devices of the run, kept from the bring-up to the close.
struct DeviceParts {
    std::unique_ptr<ISoftwareDeviceApi> api = MakeWindowsSoftwareDeviceApi();
    std::unique_ptr<SoftwareDevices> devices;
};

} // namespace

KeeperProgram MakeKeeperProgram() {
    KeeperProgram program;
    auto devices = std::make_shared<DeviceParts>();
    program.parts.bring_up_devices = [devices](StopSignal& stop) {
        SoftwareDeviceEnv env{*devices->api,
                              stop,
                              [] { return GetTickCount64(); },
                              [](uint32_t id) { return LoadStringSystemChoice(id); },
                              {}};
        // Each bring-up replaces any earlier SoftwareDevices, and the run's devices stay here
        // until close_devices.
        devices->devices = std::make_unique<SoftwareDevices>(env);
        return devices->devices->BringUp();
    };
    program.parts.close_devices = [devices] {
        // Close does nothing if bring-up never ran, because devices is still null.
        if (devices->devices) devices->devices->CloseAll();
    };
    // The empty deleter means PhoneParts is never freed, which keeps the lifetime rule stated
    // above PhoneParts.
    auto phones = std::shared_ptr<PhoneParts>(new PhoneParts, [](PhoneParts*) {});
    program.parts.start_phone_watcher = [phones](StopSignal& stop) {
        phones->watcher.Start(StopHandle(stop));
    };
    program.parts.stop_phone_watcher = [phones](bool give_back) {
        phones->watcher.Stop(give_back);
    };
    program.parts.release_claimed_phones = [phones](const char* reason) {
        ReleaseClaimedPhones(phones->watcher.env(), reason);
    };
    program.parts.forget_claim_list = [phones] { ForgetClaimList(phones->watcher.env()); };

    auto slot_keeper = std::make_shared<SlotKeeper>();
    program.parts.start_slot_keeper = [slot_keeper](StopSignal& stop) {
        slot_keeper->Start(StopHandle(stop));
    };
    program.parts.stop_slot_keeper = [slot_keeper] { slot_keeper->Stop(); };
    program.parts.delete_wintab_settings = [] {
        RegistryWintabStore(WintabConfig{}.registry_key).DeleteAll();
    };
    program.wintab_action = [](KeeperAction action, StopSignal* stop) {
        // A null stop pointer gives RunWintabAction a null handle.
        return RunWintabAction(action, stop ? StopHandle(*stop) : nullptr);
    };
    return program;
}

} // namespace quillspring::keeper
