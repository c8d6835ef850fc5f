// The Wintab slot keeper's logic: carrying a slot plan out on the files, one pass over all slots,
// the status the host reads, the 60 s check and the keeper's reaction to each wake. The files, the
// registry and the cross-process pass lock are seams (wintab_keeper_win.cpp has the real ones).
//
// Passes run on the keeper thread or in a command-line process; the pass lock serialises them
// across processes. Every move refuses to replace an existing file, which the plans rely on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/wintab_slot.h"

namespace quillspring::keeper {

class ISlotFiles {
public:
    virtual ~ISlotFiles() = default;
    virtual bool Exists(const std::wstring& path) = 0;
    // The whole file, or nullopt when it cannot be read whole or has kMaxSlotFileBytes or more.
    virtual std::optional<std::vector<uint8_t>> ReadWhole(const std::wstring& path) = 0;
    // Each returns 0 or a Win32 error. Move never replaces (183 when the target exists).
    virtual uint32_t Move(const std::wstring& from, const std::wstring& to) = 0;
    virtual uint32_t Copy(const std::wstring& from, const std::wstring& to) = 0; // replaces
    virtual uint32_t Delete(const std::wstring& path) = 0; // 5 while a DLL is in use
    virtual uint32_t DeleteAtNextBoot(const std::wstring& path) = 0;
    // ProductName, else CompanyName, of the file's version resource (raw UTF-8); empty when none.
    virtual std::string VendorName(const std::wstring& path) = 0;
    virtual uint64_t Tick() = 0;
};

// The registry values Enabled, Status and Vendor that the host reads.
class IWintabStore {
public:
    virtual ~IWintabStore() = default;
    virtual bool ReadEnabled() = 0;
    virtual std::string ReadStatus() = 0;
    virtual void Write(bool enabled, const std::string& status, const std::string& vendor) = 0;
    virtual void DeleteAll() = 0;
};

// What waiting for the cross-process pass lock gave.
struct PassLock {
    std::function<void()> release; // empty: nothing to release
    // The service's stop ended the wait: another process's pass may still be running, so this
    // one must not touch the slot files or the status.
    bool stopping = false;
};

struct SlotEnv {
    ISlotFiles& files;
    IWintabStore& store;
    std::function<std::vector<WintabSlot>()> list_slots;
    // Waits for the cross-process pass lock, at most its limit (after which the pass runs anyway),
    // or until the service stops.
    std::function<PassLock()> lock_passes;
};

struct PassResult {
    std::string status = "off"; // "on", "off", "taken" or "error"
    std::string vendor;         // sanitised
    bool failed = false;
    bool skipped = false; // the service stopped before the lock was free: nothing done
};

SlotInspection InspectSlot(ISlotFiles& files, const WintabSlot& slot);
// 0 or the error of the failing call.
uint32_t RetireFile(ISlotFiles& files, const WintabSlot& slot, const std::wstring& file);
uint32_t RunSlotStep(ISlotFiles& files, const WintabSlot& slot, SlotStep step);
SlotOutcome ApplySlotPlan(ISlotFiles& files, const WintabSlot& slot, SlotPlanner planner,
                          bool enabled, bool& step_failed, std::string& vendor);
// One pass over the slots, without lock or registry.
PassResult RunSlotPassOver(ISlotFiles& files, const std::vector<WintabSlot>& slots,
                           SlotPlanner planner, bool enabled);
// The whole pass: lock, log, slots, registry. Returns 1 when a step failed or the pass was
// skipped because the service is stopping, else 0.
int RunSlotPass(SlotEnv& env, SlotPlanner planner, bool enabled, const char* reason);
// The command line's --wintab-on: also 1 when the product's library is not in the first slot
// afterwards (no payload), so a turn-on that did nothing is never reported as done.
int RunTurnOnFromCommandLine(SlotEnv& env);
// Whether the 60 s check has work: a plan with steps, or a stored status other than expected.
bool SlotNeedsRepair(SlotEnv& env);
// --wintab-status: one line per slot; `exit_code` 10 when the first slot holds a vendor's or an
// unidentified DLL.
std::string SlotStatusReport(ISlotFiles& files, const std::vector<WintabSlot>& slots,
                             int& exit_code);

enum class KeeperWake { Stop, TurnOn, TurnOff, Timeout };
inline constexpr uint32_t kKeeperPeriodMs = 60000;

// The keeper thread's body: the start-up repair, then a pass per wake until the stop. `wait`
// waits up to the period for the stop and the two events.
void RunSlotKeeperLoop(SlotEnv& env, const std::function<KeeperWake(uint32_t ms)>& wait);

} // namespace quillspring::keeper
