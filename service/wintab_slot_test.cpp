/*
 * Checks the pure half of the Wintab slot logic, using PE images generated by BuildPeImage from a
 * spec. The classifier is tested on well-formed, malformed and randomly damaged images. The slot
 * list, file paths and inspection are checked against fixed inputs. Each planner is checked
 * against a table of inspections and expected plans, run through ExpectPlans.
 */
#include "service/wintab_slot.h"

#include <gtest/gtest.h>
#include <random>

#include "service/testing/pe_image.h"

namespace quillspring::keeper {
namespace {

using testing::BuildPeImage;
using testing::PeImageSpec;

std::vector<uint8_t> Image(PeImageSpec spec) {
    return BuildPeImage(spec);
}

TEST(WintabClassifier, RecognisesEachKindOfFile) {
    const std::vector<std::string> ours = {"WTInfoA", "QuillSpringWintabMarker", "WTOpenA"};
    // The last name starts with the marker but runs on, so it only passes as vendor because the
    // match must be exact up to the terminator.
    const std::vector<std::string> other = {"WTInfoA", "WTOpenA", "QuillSpringWintabMarkerX"};
    std::vector<uint8_t> truncated = Image({.export_names = ours});
    truncated.resize(0x200 + 60); // inside the name array
    std::vector<uint8_t> no_pe = Image({.export_names = ours});
    // The "MZ without PE" case below relies on this overwrite making the PE signature check fail.
    no_pe[0x40] = 'X';
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        SlotKind kind;
    };
    // Only "export directory without names" shows that zero names reads as vendor; every other
    // failure case expects unidentified.
    const Case cases[] = {
        {"PE32+ with the marker", Image({.pe32_plus = true, .export_names = ours}), SlotKind::Ours},
        {"PE32 with the marker", Image({.pe32_plus = false, .export_names = ours}), SlotKind::Ours},
        {"other names only", Image({.export_names = other}), SlotKind::Vendor},
        {"PE32 other names", Image({.pe32_plus = false, .export_names = other}), SlotKind::Vendor},
        {"export directory without names", Image({.export_names = {}}), SlotKind::Vendor},
        {"no export directory", Image({.export_names = ours, .export_directory = false}),
         SlotKind::Unidentified},
        {"names array outside", Image({.export_names = ours, .names_rva_shift = 0x100000}),
         SlotKind::Unidentified},
        {"a name outside", Image({.export_names = ours, .first_name_rva_shift = 0x7FFFFFF0}),
         SlotKind::Unidentified},
        {"unknown magic", Image({.export_names = ours, .magic_override = 0x107}),
         SlotKind::Unidentified},
        {"truncated", truncated, SlotKind::Unidentified},
        {"MZ without PE", no_pe, SlotKind::Unidentified},
        {"not an image", std::vector<uint8_t>(4096, 'x'), SlotKind::Unidentified},
        {"empty file", {}, SlotKind::Unidentified},
    };
    // The case name in the failure message identifies which image was misread.
    for (const Case& c : cases) EXPECT_EQ(ClassifyDllBytes(c.bytes), c.kind) << c.name;
}

// Flipped bytes and cut files only ever read as one of the kinds, never outside the buffer (the
// sanitizers watch the reads).
TEST(WintabClassifier, SurvivesDamagedImages) {
    const std::vector<uint8_t> good =
        Image({.export_names = {"a", "QuillSpringWintabMarker", "bb"}});
    // The fixed seed makes every run damage the same bytes, so a failure can be reproduced.
    std::mt19937 random(20);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes = good;
        // Rounds cycle through one to four overwritten bytes, each a random value at a random
        // position.
        const int flips = 1 + round % 4;
        for (int i = 0; i < flips; ++i) {
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        }
        // Every fifth round also cuts the image to a random length below its size, possibly to
        // zero.
        if (round % 5 == 0) bytes.resize(random() % bytes.size());
        const SlotKind kind = ClassifyDllBytes(bytes);
        // Empty is left out because ClassifyDllBytes never returns it; only InspectSlotContents
        // does, for a missing file.
        EXPECT_TRUE(kind == SlotKind::Ours || kind == SlotKind::Vendor ||
                    kind == SlotKind::Unidentified);
    }
}

TEST(WintabSlots, ListsSystem32AndSysWow64WhenItExists) {
    const auto both = ListWintabSlots(L"C:\\Windows\\system32", L"C:\\Windows\\SysWOW64",
                                      L"C:\\Program Files\\QuillSpring");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].name, L"System32");
    EXPECT_EQ(both[0].payload, L"C:\\Program Files\\QuillSpring\\wintab\\x64\\wintab32.dll");
    EXPECT_EQ(both[1].name, L"SysWOW64");
    EXPECT_EQ(both[1].payload, L"C:\\Program Files\\QuillSpring\\wintab\\x86\\wintab32.dll");
    EXPECT_EQ(SlotFilePath(both[1]), L"C:\\Windows\\SysWOW64\\wintab32.dll");
    EXPECT_EQ(StashFilePath(both[0]), L"C:\\Windows\\system32\\QuillSpringWintabVendor.dll");
    EXPECT_EQ(StagingFilePath(both[0]), L"C:\\Windows\\system32\\QuillSpringWintab.new.dll");
    EXPECT_EQ(RetiredFilePath(both[0], 123456789012ull),
              L"C:\\Windows\\system32\\QuillSpringWintab.retired.123456789012.dll");
    // With no WOW64 directory, only the System32 slot is listed.
    const auto only = ListWintabSlots(L"C:\\Windows\\system32", std::nullopt, L"D:\\q");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].name, L"System32");
    EXPECT_EQ(FolderOfPath(L"C:\\Program Files\\QuillSpring\\QuillSpringKeeper.exe"),
              L"C:\\Program Files\\QuillSpring");
}

TEST(WintabSlots, InspectsCurrentAndStaleCopies) {
    const auto ours = Image({.export_names = {"QuillSpringWintabMarker"}});
    auto older = ours;
    // One extra byte keeps the image ours but makes it differ from the payload, so it is a stale
    // copy.
    older.push_back(0);
    const auto vendor = Image({.export_names = {"WTInfoA"}});
    // A missing slot file is empty even though the payload can be read, and the stash flag is
    // still reported.
    EXPECT_EQ(InspectSlotContents(false, std::nullopt, ours, true).kind, SlotKind::Empty);
    EXPECT_TRUE(InspectSlotContents(false, std::nullopt, ours, true).stash);
    EXPECT_TRUE(InspectSlotContents(true, ours, ours, false).current);
    EXPECT_FALSE(InspectSlotContents(true, older, ours, false).current);
    EXPECT_EQ(InspectSlotContents(true, older, ours, false).kind, SlotKind::Ours);
    // An unreadable payload means the slot can never be judged current.
    EXPECT_FALSE(InspectSlotContents(true, ours, std::nullopt, false).current);
    EXPECT_EQ(InspectSlotContents(true, vendor, ours, false).kind, SlotKind::Vendor);
    // Unreadable (or 64 MiB and more): unidentified, never current.
    EXPECT_EQ(InspectSlotContents(true, std::nullopt, ours, false).kind, SlotKind::Unidentified);
}

using enum SlotStep;
using enum SlotOutcome;

// The first three fields are given in the same order as SlotInspection's members, so ExpectPlans
// can brace-initialise one from them.
struct PlanCase {
    SlotKind kind;
    bool current;
    bool stash;
    bool enabled;
    SlotPlan plan;
};

// Any planner with the SlotPlanner signature can be checked. The failure message names the table
// and every input of the failing case.
void ExpectPlans(SlotPlanner planner, std::span<const PlanCase> cases, const char* name) {
    for (const PlanCase& c : cases) {
        const SlotPlan plan = planner({c.kind, c.current, c.stash}, c.enabled);
        EXPECT_EQ(plan, c.plan) << name << ": kind " << SlotKindName(c.kind) << " current "
                                << c.current << " stash " << c.stash << " enabled " << c.enabled;
    }
}

// The unidentified cases pass enabled as false and still expect full plans, which shows that
// turning on ignores the flag.
TEST(WintabPlanners, TurnOn) {
    const PlanCase cases[] = {
        {SlotKind::Empty, false, false, true, {{CopyPayload}, OnPlaced}},
        {SlotKind::Empty, false, true, true, {{CopyPayload}, OnPlaced}},
        {SlotKind::Ours, true, false, true, {{}, OnCurrent}},
        {SlotKind::Ours, true, true, true, {{}, OnCurrent}},
        {SlotKind::Ours, false, false, true, {{RetireSlotFile, CopyPayload}, OnPlaced}},
        {SlotKind::Vendor,
         false,
         true,
         true,
         {{RetireStash, DisplaceIntoStash, CopyPayload}, OnPlaced}},
        {SlotKind::Vendor, false, false, true, {{DisplaceIntoStash, CopyPayload}, OnPlaced}},
        {SlotKind::Unidentified,
         false,
         true,
         false,
         {{RetireStash, DisplaceIntoStash, CopyPayload}, OnPlaced}},
        {SlotKind::Unidentified, false, false, false, {{DisplaceIntoStash, CopyPayload}, OnPlaced}},
    };
    ExpectPlans(PlanSlotOn, cases, "on");
}

// Ours is removed whether or not it is current, and a foreign file keeps the slot with only the
// stash retired.
TEST(WintabPlanners, TurnOff) {
    const PlanCase cases[] = {
        {SlotKind::Empty, false, true, false, {{RestoreStash}, OffRemoved}},
        {SlotKind::Empty, false, false, false, {{}, OffNothing}},
        {SlotKind::Ours, true, true, false, {{RetireSlotFile, RestoreStash}, OffRemoved}},
        {SlotKind::Ours, false, true, true, {{RetireSlotFile, RestoreStash}, OffRemoved}},
        {SlotKind::Ours, true, false, false, {{RetireSlotFile}, OffRemoved}},
        {SlotKind::Vendor, false, true, false, {{RetireStash}, OffNothing}},
        {SlotKind::Unidentified, false, true, false, {{RetireStash}, OffNothing}},
        {SlotKind::Vendor, false, false, false, {{}, OffNothing}},
        {SlotKind::Unidentified, false, false, true, {{}, OffNothing}},
    };
    ExpectPlans(PlanSlotOff, cases, "off");
}

// With enabled false, only the outcome differs by kind. With it true, foreign files give Taken and
// the rest match turning on.
TEST(WintabPlanners, RepairNeverRemovesAnything) {
    const PlanCase cases[] = {
        {SlotKind::Ours, false, true, false, {{}, OnPlaced}},
        {SlotKind::Ours, true, false, false, {{}, OnPlaced}},
        {SlotKind::Empty, false, true, false, {{}, OffNothing}},
        {SlotKind::Vendor, false, false, false, {{}, OffNothing}},
        {SlotKind::Unidentified, false, true, false, {{}, OffNothing}},
        {SlotKind::Vendor, false, true, true, {{}, Taken}},
        {SlotKind::Unidentified, false, false, true, {{}, Taken}},
        {SlotKind::Empty, false, false, true, {{CopyPayload}, OnPlaced}},
        {SlotKind::Ours, true, true, true, {{}, OnCurrent}},
        {SlotKind::Ours, false, false, true, {{RetireSlotFile, CopyPayload}, OnPlaced}},
    };
    ExpectPlans(PlanSlotRepair, cases, "repair");
}

// Spot-checks one text per function and every status word.
TEST(WintabPlanners, TextsAndStatuses) {
    EXPECT_STREQ(SlotKindName(SlotKind::Unidentified), "unidentified");
    EXPECT_STREQ(SlotStepText(DisplaceIntoStash),
                 "displace the vendor's wintab32.dll into the stash");
    EXPECT_STREQ(SlotOutcomeText(Taken), "taken: another vendor replaced ours; not fighting it");
    EXPECT_STREQ(SlotOutcomeStatus(OnCurrent), "on");
    EXPECT_STREQ(SlotOutcomeStatus(OffRemoved), "off");
    EXPECT_STREQ(SlotOutcomeStatus(Taken), "taken");
}

} // namespace
} // namespace quillspring::keeper
