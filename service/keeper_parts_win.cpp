#include "service/keeper_parts_win.h"

#include "service/wintab_keeper_win.h"

namespace quillspring::keeper {
namespace {

HANDLE StopHandle(StopSignal& stop) {
    auto* event = dynamic_cast<EventStopSignal*>(&stop);
    return event ? event->handle() : nullptr;
}

}  // namespace

KeeperProgram MakeKeeperProgram() {
    KeeperProgram program;
    auto slot_keeper = std::make_shared<SlotKeeper>();
    program.parts.start_slot_keeper = [slot_keeper](StopSignal& stop) {
        slot_keeper->Start(StopHandle(stop));
    };
    program.parts.stop_slot_keeper = [slot_keeper] { slot_keeper->Stop(); };
    program.parts.delete_wintab_settings = [] {
        RegistryWintabStore(WintabConfig{}.registry_key).DeleteAll();
    };
    program.wintab_action = [](KeeperAction action, StopSignal* stop) {
        return RunWintabAction(action, stop ? StopHandle(*stop) : nullptr);
    };
    return program;
}

}  // namespace quillspring::keeper
