/*
 * Tests the slot-pass logic against in-memory fakes. FakeSlotFiles imitates Windows file rules,
 * FakeStore records what a pass stores, and SlotFixture wires both into a SlotEnv whose pass lock
 * counts each acquire and release. Each test seeds bytes at the payload, slot and stash paths,
 * then runs RunSlotPass, RunTurnOnFromCommandLine, SlotStatusReport or RunSlotKeeperLoop. It
 * checks the resulting files, the stored status and vendor, the captured log text word for word,
 * and the lock counts.
 */
#include "service/wintab_keeper.h"

#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "service/service_log.h"
#include "service/testing/pe_image.h"

namespace quillspring::keeper {
namespace {

using Bytes = std::vector<uint8_t>;

// Files in memory with Windows' rules: a move never replaces, a file in use cannot be deleted.
class FakeSlotFiles final : public ISlotFiles {
public:
    // Keyed by full path; the values are the file bytes, so tests tell ours from a vendor's copy
    // by comparing byte vectors.
    std::map<std::wstring, Bytes> files;
    // Looked up by a file's contents rather than its path, so a vendor DLL keeps its name after it
    // is moved into the stash.
    std::map<Bytes, std::string> vendor_of; // version-resource names by contents
    // Paths that Delete refuses; Move carries the mark to the new path, so a renamed loaded copy
    // is still undeletable.
    std::set<std::wstring> in_use;
    // Checked before anything else in Move, so a listed target fails even when the move could
    // otherwise succeed.
    std::map<std::wstring, uint32_t> move_errors; // by target
    // When nonzero, every DeleteAtNextBoot returns it and records nothing.
    uint32_t reboot_error = 0;
    std::vector<std::wstring> deleted_at_boot;
    // Starts at 1000 and rises by one per Tick call, which is why the first retired name in a test
    // ends in .retired.1000.dll.
    uint64_t tick = 1000;

    bool Exists(const std::wstring& p) override { return files.count(p) != 0; }
    std::optional<Bytes> ReadWhole(const std::wstring& p) override {
        auto it = files.find(p);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    // Order of checks: injected error, then missing source (2), then an existing target (183), so
    // a move never overwrites; only a successful move transfers the in-use mark.
    uint32_t Move(const std::wstring& from, const std::wstring& to) override {
        if (auto it = move_errors.find(to); it != move_errors.end()) return it->second;
        if (!files.count(from)) return 2;
        if (files.count(to)) return 183;
        files[to] = files[from];
        files.erase(from);
        if (in_use.erase(from)) in_use.insert(to);
        return 0;
    }
    // Unlike Move, an existing target is overwritten, and the in-use mark is not copied.
    uint32_t Copy(const std::wstring& from, const std::wstring& to) override {
        if (!files.count(from)) return 2;
        files[to] = files[from];
        return 0;
    }
    // A missing file reports 2 before the in-use check, so deleting an absent path never yields 5.
    uint32_t Delete(const std::wstring& p) override {
        if (!files.count(p)) return 2;
        if (in_use.count(p)) return 5;
        files.erase(p);
        return 0;
    }
    // Only records the path; the file stays in `files`, as a real pending delete leaves it until
    // reboot.
    uint32_t DeleteAtNextBoot(const std::wstring& p) override {
        if (reboot_error) return reboot_error;
        deleted_at_boot.push_back(p);
        return 0;
    }
    // Empty both for a missing file and for contents with no vendor_of entry.
    std::string VendorName(const std::wstring& p) override {
        auto it = files.find(p);
        if (it == files.end()) return {};
        auto v = vendor_of.find(it->second);
        return v == vendor_of.end() ? std::string() : v->second;
    }
    uint64_t Tick() override { return tick++; }
};

// `enabled` empty means never written, which ReadEnabled reports as off; `writes` counts Write
// calls so a skipped pass can be shown to store nothing, and DeleteAll leaves it untouched.
class FakeStore final : public IWintabStore {
public:
    std::optional<bool> enabled;
    std::string status, vendor;
    int writes = 0;
    bool ReadEnabled() override { return enabled.value_or(false); }
    std::string ReadStatus() override { return status; }
    void Write(bool e, const std::string& s, const std::string& v) override {
        enabled = e;
        status = s;
        vendor = v;
        ++writes;
    }
    void DeleteAll() override {
        enabled.reset();
        status.clear();
        vendor.clear();
    }
};

// Fake roots handed to ListWintabSlots; the logs show payloads under kProgram as
// wintab\<arch>\wintab32.dll.
const std::wstring kSys = L"C:\\W\\system32";
const std::wstring kWow = L"C:\\W\\SysWOW64";
const std::wstring kProgram = L"C:\\P";

struct SlotFixture {
    FakeSlotFiles files;
    FakeStore store;
    // As the logs show, index 0 is System32 and index 1 is SysWOW64; the list_slots lambda returns
    // a copy of this vector on each call.
    std::vector<WintabSlot> slots = ListWintabSlots(kSys, kWow, kProgram);
    // Each acquire bumps `locks` and each release bumps `unlocks`, so equal counts show every lock
    // was let go.
    int locks = 0, unlocks = 0;
    bool stopping = false; // the service stops while the pass waits for the lock
    // The lock callback hands `stopping` to PassLock; the stop test shows a stopping lock is still
    // released.
    SlotEnv env{files, store, [this] { return slots; },
                [this] {
                    ++locks;
                    return PassLock{[this] { ++unlocks; }, stopping};
                }};
    // Images differ only in their exports; the marker export makes a file ours, and ours_old's
    // extra export changes its bytes so the logs call it ours (stale).
    Bytes ours = testing::BuildPeImage({.export_names = {"QuillSpringWintabMarker"}});
    Bytes ours_old = testing::BuildPeImage({.export_names = {"QuillSpringWintabMarker", "Old"}});
    Bytes vendor = testing::BuildPeImage({.export_names = {"WTInfoA", "WTOpenA"}});
    Bytes old_vendor = testing::BuildPeImage({.export_names = {"WTInfoW"}});

    // Only System32's payload is seeded; SysWOW64 has none, so a pass skips it unless a test adds
    // one.
    SlotFixture() {
        files.files[slots[0].payload] = ours;
        // The line break checks that the stored vendor has it blanked: "\r\n" becomes two spaces.
        files.vendor_of[vendor] = "Acme\r\nTablet";
        files.vendor_of[old_vendor] = "Old Vendor";
    }
    std::wstring Slot(int i = 0) { return SlotFilePath(slots[i]); }
    std::wstring Stash(int i = 0) { return StashFilePath(slots[i]); }
};

// Turning on moves the vendor into the stash and copies ours in; turning off reverses it. Each
// pass takes and releases the lock once, giving 2 and 2.
TEST(WintabPass, TurnsOnOverAVendorAndBackOff) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.vendor;
    ScopedServiceLogCapture capture;
    // The bool is the user's choice, logged as "choice: on"; 0 means no step failed.
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOn, true, "tray: turn on"), 0);
    EXPECT_EQ(f.files.files[f.Stash()], f.vendor);
    EXPECT_EQ(f.files.files[f.Slot()], f.ours);
    EXPECT_FALSE(f.files.Exists(StagingFilePath(f.slots[0])));
    EXPECT_EQ(f.store.status, "on");
    EXPECT_EQ(f.store.vendor, "Acme  Tablet"); // the forged line end is gone
    EXPECT_EQ(f.store.enabled, true);
    EXPECT_EQ(capture.Text(),
              "  [wintab] tray: turn on (choice: on)\n"
              "  [wintab] System32: slot vendor, stash none -> on: ours is in the slot\n"
              "  [wintab] System32: displace the vendor's wintab32.dll into the stash\n"
              "  [wintab] System32: copy our wintab32.dll into the slot\n"
              "  [wintab] SysWOW64: no payload at C:\\P\\wintab\\x86\\wintab32.dll; skipped\n"
              "  [wintab] status on, vendor Acme  Tablet\n");

    ScopedServiceLogCapture off;
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOff, false, "tray: turn off"), 0);
    EXPECT_EQ(f.files.files[f.Slot()], f.vendor);
    EXPECT_FALSE(f.files.Exists(f.Stash()));
    EXPECT_EQ(f.store.status, "off");
    EXPECT_TRUE(off.Contains("System32: slot ours (current), stash present -> off: ours removed"));
    EXPECT_TRUE(off.Contains("System32: remove our wintab32.dll from the slot\n"
                             "  [wintab] System32: put the vendor's wintab32.dll back\n"));
    EXPECT_EQ(f.locks, 2);
    EXPECT_EQ(f.unlocks, 2);
}

TEST(WintabPass, RetiresAnOldStashFirst) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.vendor;
    f.files.files[f.Stash()] = f.old_vendor;
    ScopedServiceLogCapture capture;
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOn, true, "--wintab-on"), 0);
    EXPECT_EQ(f.files.files[f.Stash()], f.vendor);
    // Payload, slot and stash are all that remain: the older stash was removed before the current
    // vendor took its place, since Move never overwrites.
    EXPECT_EQ(f.files.files.size(), 3u); // payload, slot, stash: the old copy is gone
    EXPECT_TRUE(capture.Contains("System32: retire the stale displaced vendor copy\n"));
    EXPECT_EQ(f.store.vendor, "Acme  Tablet");
}

// ours_old is in use, so Delete fails; the keeper renames it to a name built from Tick (1000),
// schedules that name for deletion at boot, then copies ours into the freed slot.
TEST(WintabPass, ALoadedCopyIsRenamedAndDeletedAtNextBoot) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.ours_old;
    f.files.in_use.insert(f.Slot());
    ScopedServiceLogCapture capture;
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOn, true, "--wintab-on"), 0);
    const std::wstring retired = L"C:\\W\\system32\\QuillSpringWintab.retired.1000.dll";
    EXPECT_EQ(f.files.deleted_at_boot, std::vector<std::wstring>{retired});
    EXPECT_EQ(f.files.files[f.Slot()], f.ours);
    EXPECT_TRUE(capture.Contains("System32: slot ours (stale), stash none -> on: ours is in"));
    EXPECT_TRUE(capture.Contains(
        "System32: C:\\W\\system32\\QuillSpringWintab.retired.1000.dll is in use; deleted at "
        "next boot\n"));
    EXPECT_EQ(f.store.status, "on");

    // When even the scheduling fails, that is said too; the slot is free all the same.
    SlotFixture g;
    g.files.files[g.Slot()] = g.ours_old;
    g.files.in_use.insert(g.Slot());
    g.files.reboot_error = 5;
    ScopedServiceLogCapture second;
    EXPECT_EQ(RunSlotPass(g.env, PlanSlotOn, true, "--wintab-on"), 0);
    EXPECT_TRUE(second.Contains("could not schedule C:\\W\\system32\\QuillSpringWintab.retired."
                                "1000.dll for deletion at next boot: 5"));
}

// The move into the stash fails with 5, so the slot stops before the copy, the pass returns 1, and
// status "error" makes SlotNeedsRepair true.
TEST(WintabPass, AFailedStepStopsTheSlotAndReportsError) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.vendor;
    f.files.move_errors[f.Stash()] = 5;
    ScopedServiceLogCapture capture;
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOn, true, "--wintab-on"), 1);
    EXPECT_TRUE(capture.Contains("  [wintab] System32: FAILED to displace the vendor's "
                                 "wintab32.dll into the stash (err 5); stopping here\n"));
    EXPECT_FALSE(capture.Contains("copy our wintab32.dll"));
    EXPECT_EQ(f.files.files[f.Slot()], f.vendor);
    EXPECT_EQ(f.store.status, "error");
    EXPECT_TRUE(SlotNeedsRepair(f.env));
    // A command-line turn-on also returns 1 while that move keeps failing.
    EXPECT_EQ(RunTurnOnFromCommandLine(f.env), 1);
}

// Repair reports what the slot holds rather than the choice: a vendor gives "taken", and ours with
// the choice off still gives "on".
TEST(WintabPass, RepairAcceptsAVendorAndKeepsAnOffChoiceHonest) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.vendor; // a vendor overwrote ours
    ScopedServiceLogCapture capture;
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotRepair, true, "slot changed"), 0);
    EXPECT_EQ(f.store.status, "taken");
    EXPECT_TRUE(capture.Contains("-> taken: another vendor replaced ours; not fighting it\n"));
    EXPECT_FALSE(SlotNeedsRepair(f.env));

    SlotFixture g;
    g.files.files[g.Slot()] = g.ours; // choice off, ours left in the slot
    EXPECT_EQ(RunSlotPass(g.env, PlanSlotRepair, false, "service start"), 0);
    EXPECT_EQ(g.store.status, "on");
    EXPECT_EQ(g.files.files[g.Slot()], g.ours);
    EXPECT_FALSE(SlotNeedsRepair(g.env));
}

// Without a payload nothing is copied and "off" is stored; only the command line treats that as a
// failure (1).
TEST(WintabPass, TurnOnWithoutAPayloadIsAFailureOnTheCommandLine) {
    SlotFixture f;
    f.files.files.erase(f.slots[0].payload);
    f.files.files[f.Slot()] = f.vendor;
    EXPECT_EQ(RunTurnOnFromCommandLine(f.env), 1);
    EXPECT_EQ(f.store.status, "off");
    EXPECT_EQ(f.files.files[f.Slot()], f.vendor);
    // The same pass from the tray is no step failure.
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOn, true, "tray: turn on"), 0);
}

// Both slots have a payload here; System32's slot starts empty, so the only vendor to record is
// the one displaced from SysWOW64.
TEST(WintabPass, StatusFollowsSystem32WhenSysWow64HasNoPayload) {
    SlotFixture f;
    f.files.files[f.slots[1].payload] = f.ours;
    f.files.files[f.Slot(1)] = f.vendor; // SysWOW64 is the vendor's, System32 empty
    EXPECT_EQ(RunSlotPass(f.env, PlanSlotOn, true, "--wintab-on"), 0);
    EXPECT_EQ(f.store.status, "on");
    EXPECT_EQ(f.files.files[f.Stash(1)], f.vendor);
    EXPECT_EQ(f.store.vendor, "Acme  Tablet"); // from SysWOW64's vendor
}

// A stop that ends the wait for the pass lock leaves another process's pass alone: no file is
// moved, no status is written, and the lock's handle is still let go.
TEST(WintabPass, AStopWhileWaitingForTheLockSkipsThePass) {
    // A stopping lock skips the pass whichever planner is given.
    for (const SlotPlanner planner : {PlanSlotOn, PlanSlotOff, PlanSlotRepair}) {
        SlotFixture f;
        f.files.files[f.Slot()] = f.vendor;
        f.files.files[f.Stash()] = f.old_vendor;
        f.store.status = "on";
        f.stopping = true;
        const auto files_before = f.files.files;
        ScopedServiceLogCapture capture;
        EXPECT_EQ(RunSlotPass(f.env, planner, true, "tray: turn on"), 1);
        EXPECT_EQ(RunTurnOnFromCommandLine(f.env), 1) << "a turn-on that did not run is not done";
        EXPECT_EQ(f.files.files, files_before);
        EXPECT_EQ(f.store.writes, 0);
        // Two calls, each taking the lock once and releasing it even though skipped.
        EXPECT_EQ(f.unlocks, 2);
        EXPECT_EQ(capture.Text(),
                  "  [wintab] tray: turn on: pass skipped, the service is stopping\n"
                  "  [wintab] --wintab-on: pass skipped, the service is stopping\n");
    }
}

// A vendor in System32's slot gives exit code 10; ours current there gives 0. SysWOW64's slot has
// ours but no payload, and the report calls it stale.
TEST(WintabStatusReport, ListsEverySlotAndFlagsAVendorInSystem32) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.vendor;
    f.files.files[f.Slot(1)] = f.ours;
    int code = 0;
    EXPECT_EQ(SlotStatusReport(f.files, f.slots, code),
              "System32: slot=vendor stash=none payload=yes vendor=Acme  Tablet\n"
              "SysWOW64: slot=ours(stale) stash=none payload=no vendor=-\n");
    EXPECT_EQ(code, 10);

    f.files.files[f.Slot()] = f.ours;
    f.files.files[f.Stash()] = f.old_vendor;
    EXPECT_EQ(SlotStatusReport(f.files, f.slots, code),
              "System32: slot=ours(current) stash=present payload=yes vendor=Old Vendor\n"
              "SysWOW64: slot=ours(stale) stash=none payload=no vendor=-\n");
    EXPECT_EQ(code, 0);
}

// The loop runs a start-up pass, then one wait per wake. Timeouts are quiet checks; the fifth wait
// deletes the slot file and stores "on" first, so that check finds a change and runs a repair
// pass, making four passes in all.
TEST(WintabKeeperLoop, RunsOnePassPerWake) {
    SlotFixture f;
    f.files.files[f.Slot()] = f.vendor;
    std::deque<KeeperWake> wakes = {KeeperWake::Timeout, KeeperWake::TurnOn,  KeeperWake::Timeout,
                                    KeeperWake::TurnOff, KeeperWake::Timeout, KeeperWake::Stop};
    std::vector<uint32_t> waited;
    ScopedServiceLogCapture capture;
    RunSlotKeeperLoop(f.env, [&](uint32_t ms) {
        waited.push_back(ms);
        // True on the fifth wait only, whose wake is a Timeout.
        if (wakes.front() == KeeperWake::Timeout && waited.size() == 5) {
            f.files.files.erase(f.Slot()); // someone deletes the slot file while on is stored
            f.store.enabled = true;
        }
        const KeeperWake wake = wakes.front();
        wakes.pop_front();
        return wake;
    });
    EXPECT_EQ(waited, std::vector<uint32_t>(6, 60000));
    const std::string log = capture.Text();
    std::vector<std::string> reasons;
    for (const char* r : {"service start (choice: off)", "tray: turn on (choice: on)",
                          "tray: turn off (choice: off)", "slot changed (choice: on)"}) {
        EXPECT_NE(log.find(r), std::string::npos) << r;
    }
    EXPECT_EQ(f.locks, 4); // the two quiet checks ran no pass
    // After turning off, the slot held the vendor; the deleted slot and stored "on" led the repair
    // pass to copy ours in.
    EXPECT_EQ(f.files.files[f.Slot()], f.ours);
}

} // namespace
} // namespace quillspring::keeper
