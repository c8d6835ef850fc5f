/*
 * Carries Wintab slot plans out on the files. Each slot with a payload is inspected, a planner
 * picks the steps, and the steps run in order until one fails. A pass takes its status from the
 * first slot only, becomes "error" on any failure, and the locked pass wraps it in the
 * cross-process lock and writes it to the store. The keeper loop runs a repair at start, then one
 * pass per wake. The repair check and the status report only inspect the files and never change
 * them.
 */
#include "service/wintab_keeper.h"

#include <cstdio>

#include "service/service_log.h"

namespace quillspring::keeper {
namespace {

// Given back for a step value that the switch does not handle.
constexpr uint32_t kErrorFileExists = 183;

// Only our own DLL gets "current" or "stale". The spaced form is used in log lines, the bare form
// in the status report.
const char* KindSuffix(const SlotInspection& in, bool spaced) {
    if (in.kind != SlotKind::Ours) return "";
    if (spaced) return in.current ? " (current)" : " (stale)";
    return in.current ? "(current)" : "(stale)";
}

// Takes the vendor from the slot file when it holds a vendor's or an unidentified DLL. Otherwise
// it takes it from the stash when there is one, and is empty when neither applies.
std::string SlotVendor(ISlotFiles& files, const WintabSlot& slot, const SlotInspection& in) {
    if (in.kind == SlotKind::Vendor || in.kind == SlotKind::Unidentified) {
        return SanitizeOutsideText(files.VendorName(SlotFilePath(slot)));
    }
    if (in.stash) return SanitizeOutsideText(files.VendorName(StashFilePath(slot)));
    return {};
}

} // namespace

// The payload is read only when the slot holds our DLL, because only then is it compared to judge
// current or stale. An unreadable or oversized slot gives no bytes.
SlotInspection InspectSlot(ISlotFiles& files, const WintabSlot& slot) {
    const std::wstring path = SlotFilePath(slot);
    const bool exists = files.Exists(path);
    std::optional<std::vector<uint8_t>> slot_bytes, payload_bytes;
    if (exists) slot_bytes = files.ReadWhole(path);
    if (slot_bytes && ClassifyDllBytes(*slot_bytes) == SlotKind::Ours) {
        payload_bytes = files.ReadWhole(slot.payload);
    }
    return InspectSlotContents(exists, slot_bytes, payload_bytes,
                               files.Exists(StashFilePath(slot)));
}

// Moving first frees the path even when the DLL is loaded, since such a file can be renamed. Once
// the move succeeds the result is 0, even if both deletions fail; those failures are only logged.
uint32_t RetireFile(ISlotFiles& files, const WintabSlot& slot, const std::wstring& file) {
    const std::wstring retired = RetiredFilePath(slot, files.Tick());
    if (uint32_t err = files.Move(file, retired)) {
        LogLine("  [wintab] %s: could not move %s aside: %lu", Utf8(slot.name).c_str(),
                Utf8(file).c_str(), static_cast<unsigned long>(err));
        return err;
    }
    if (files.Delete(retired) != 0) {
        // A DLL that applications have loaded can be renamed but not deleted.
        if (uint32_t err = files.DeleteAtNextBoot(retired)) {
            LogLine("  [wintab] %s: could not schedule %s for deletion at next boot: %lu",
                    Utf8(slot.name).c_str(), Utf8(retired).c_str(),
                    static_cast<unsigned long>(err));
        } else {
            LogLine("  [wintab] %s: %s is in use; deleted at next boot", Utf8(slot.name).c_str(),
                    Utf8(retired).c_str());
        }
    }
    return 0;
}

uint32_t RunSlotStep(ISlotFiles& files, const WintabSlot& slot, SlotStep step) {
    switch (step) {
    case SlotStep::RetireStash:
        return RetireFile(files, slot, StashFilePath(slot));
    case SlotStep::DisplaceIntoStash:
        return files.Move(SlotFilePath(slot), StashFilePath(slot));
    case SlotStep::RetireSlotFile:
        return RetireFile(files, slot, SlotFilePath(slot));
    case SlotStep::RestoreStash:
        return files.Move(StashFilePath(slot), SlotFilePath(slot));
    case SlotStep::CopyPayload: {
        const std::wstring staging = StagingFilePath(slot);
        // Clears any staging file left by an earlier failure. Copying into staging and then moving
        // means the slot path appears only through the move. Because Move never replaces, the plan
        // must have cleared the slot first; otherwise the move fails and the staging file is
        // removed.
        if (files.Exists(staging)) (void)files.Delete(staging);
        if (uint32_t err = files.Copy(slot.payload, staging)) return err;
        if (uint32_t err = files.Move(staging, SlotFilePath(slot))) {
            (void)files.Delete(staging);
            return err;
        }
        return 0;
    }
    }
    return kErrorFileExists;
}

SlotOutcome ApplySlotPlan(ISlotFiles& files, const WintabSlot& slot, SlotPlanner planner,
                          bool enabled, bool& step_failed, std::string& vendor) {
    const SlotInspection in = InspectSlot(files, slot);
    // A vendor's or unidentified DLL in any slot overwrites the vendor, but a stash fills it only
    // while it is still empty.
    if (in.kind == SlotKind::Vendor || in.kind == SlotKind::Unidentified) {
        vendor = SlotVendor(files, slot, in);
    } else if (in.stash && vendor.empty()) {
        vendor = SlotVendor(files, slot, in);
    }
    const SlotPlan plan = planner(in, enabled);
    const std::string name = Utf8(slot.name);
    LogLine("  [wintab] %s: slot %s%s, stash %s -> %s", name.c_str(), SlotKindName(in.kind),
            KindSuffix(in, true), in.stash ? "present" : "none", SlotOutcomeText(plan.outcome));
    // The first failing step ends this slot's plan. step_failed is never cleared, so it stays set
    // for later slots, and the planned outcome is still returned.
    for (SlotStep step : plan.steps) {
        if (uint32_t err = RunSlotStep(files, slot, step)) {
            LogLine("  [wintab] %s: FAILED to %s (err %lu); stopping here", name.c_str(),
                    SlotStepText(step), static_cast<unsigned long>(err));
            step_failed = true;
            break;
        }
        LogLine("  [wintab] %s: %s", name.c_str(), SlotStepText(step));
    }
    return plan.outcome;
}

PassResult RunSlotPassOver(ISlotFiles& files, const std::vector<WintabSlot>& slots,
                           SlotPlanner planner, bool enabled) {
    PassResult result;
    for (size_t i = 0; i < slots.size(); ++i) {
        const WintabSlot& slot = slots[i];
        // A slot without a payload is skipped with no plan. If that is slot 0, the status stays
        // the default "off", which makes --wintab-on report failure.
        if (!files.Exists(slot.payload)) {
            LogLine("  [wintab] %s: no payload at %s; skipped", Utf8(slot.name).c_str(),
                    Utf8(slot.payload).c_str());
            continue;
        }
        const SlotOutcome outcome =
            ApplySlotPlan(files, slot, planner, enabled, result.failed, result.vendor);
        // Only slot 0 sets the status. If slot 0 plans "on" and slot 1 fails a step, the status
        // becomes "error" below.
        if (i == 0) result.status = SlotOutcomeStatus(outcome);
    }
    if (result.failed) result.status = "error";
    return result;
}

namespace {

PassResult LockedPass(SlotEnv& env, SlotPlanner planner, bool enabled, const char* reason) {
    // Without a lock function the pass runs unlocked. Release is called in both branches,
    // including the skipped one.
    const PassLock lock = env.lock_passes ? env.lock_passes() : PassLock{};
    PassResult result;
    if (lock.stopping) {
        LogLine("  [wintab] %s: pass skipped, the service is stopping", reason);
        result.skipped = true;
    } else {
        LogLine("  [wintab] %s (choice: %s)", reason, enabled ? "on" : "off");
        const std::vector<WintabSlot> slots =
            env.list_slots ? env.list_slots() : std::vector<WintabSlot>();
        result = RunSlotPassOver(env.files, slots, planner, enabled);
        // Written even after a failure, so the host reads "error".
        env.store.Write(enabled, result.status, result.vendor);
        LogLine("  [wintab] status %s%s%s", result.status.c_str(),
                result.vendor.empty() ? "" : ", vendor ", result.vendor.c_str());
    }
    if (lock.release) lock.release();
    return result;
}

} // namespace

int RunSlotPass(SlotEnv& env, SlotPlanner planner, bool enabled, const char* reason) {
    const PassResult result = LockedPass(env, planner, enabled, reason);
    return result.failed || result.skipped ? 1 : 0;
}

int RunTurnOnFromCommandLine(SlotEnv& env) {
    const PassResult result = LockedPass(env, PlanSlotOn, true, "--wintab-on");
    return result.failed || result.skipped || result.status != "on" ? 1 : 0;
}

// Mirrors a repair pass without running it: slot 0's planned outcome gives the expected status,
// and "off" when slot 0 has no payload. A stored "error" therefore always differs from any
// expected status and triggers a repair.
bool SlotNeedsRepair(SlotEnv& env) {
    const bool enabled = env.store.ReadEnabled();
    std::string expected = "off";
    const std::vector<WintabSlot> slots =
        env.list_slots ? env.list_slots() : std::vector<WintabSlot>();
    bool has_steps = false;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!env.files.Exists(slots[i].payload)) continue;
        const SlotPlan plan = PlanSlotRepair(InspectSlot(env.files, slots[i]), enabled);
        if (!plan.steps.empty()) has_steps = true;
        if (i == 0) expected = SlotOutcomeStatus(plan.outcome);
    }
    return has_steps || env.store.ReadStatus() != expected;
}

std::string SlotStatusReport(ISlotFiles& files, const std::vector<WintabSlot>& slots,
                             int& exit_code) {
    exit_code = 0;
    std::string report;
    for (size_t i = 0; i < slots.size(); ++i) {
        const WintabSlot& slot = slots[i];
        const SlotInspection in = InspectSlot(files, slot);
        const std::string vendor = SlotVendor(files, slot, in);
        // snprintf cuts an overlong line to 1023 characters, so the report line is truncated
        // rather than overflowing.
        char line[1024];
        std::snprintf(line, sizeof line, "%s: slot=%s%s stash=%s payload=%s vendor=%s\n",
                      Utf8(slot.name).c_str(), SlotKindName(in.kind), KindSuffix(in, false),
                      in.stash ? "present" : "none", files.Exists(slot.payload) ? "yes" : "no",
                      vendor.empty() ? "-" : vendor.c_str());
        report += line;
        // The exit code reflects slot 0 only; later slots appear in the report but never change
        // it.
        if (i == 0 && (in.kind == SlotKind::Vendor || in.kind == SlotKind::Unidentified)) {
            exit_code = 10;
        }
    }
    return report;
}

// Pass results are ignored here, and the loop ends only on Stop. The tray wakes force the chosen
// plan, while a timeout runs a repair only when the check finds work.
void RunSlotKeeperLoop(SlotEnv& env, const std::function<KeeperWake(uint32_t ms)>& wait) {
    RunSlotPass(env, PlanSlotRepair, env.store.ReadEnabled(), "service start");
    for (;;) {
        switch (wait(kKeeperPeriodMs)) {
        case KeeperWake::Stop:
            return;
        case KeeperWake::TurnOn:
            RunSlotPass(env, PlanSlotOn, true, "tray: turn on");
            break;
        case KeeperWake::TurnOff:
            RunSlotPass(env, PlanSlotOff, false, "tray: turn off");
            break;
        case KeeperWake::Timeout:
            if (SlotNeedsRepair(env)) {
                RunSlotPass(env, PlanSlotRepair, env.store.ReadEnabled(), "slot changed");
            }
            break;
        }
    }
}

} // namespace quillspring::keeper
