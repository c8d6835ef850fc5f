// The ring on real named objects, each test on names of its own (the tests of a run share one
// wineserver), and read from another process by the ring reader.
#include "host/wintab/wintab_ring_win.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "common/testing/test_child_win.h"
#include "host/keys/testing/child_process_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::BesideThisProgram;
using testing::ChildProcess;

// Names unique to this process and call, under the given namespace prefix, Local by default.
WintabRingNamePair TestNames(const wchar_t* space = L"Local\\") {
    static int counter = 0;
    const std::wstring stem =
        L"QsRingTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    return {space + stem + L"-Ring", space + stem + L"-Writer"};
}

// READ_CONTROL lets GetSecurityInfo read the section's DACL later; a failed open or map gives an
// empty span, and the caller unmaps and closes what it got.
std::span<const uint8_t> MapForReading(HANDLE& mapping, const std::wstring& name) {
    mapping = OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, name.c_str());
    if (!mapping) return {};
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, wintab_ring::kRingBytes);
    return {static_cast<const uint8_t*>(view), view ? wintab_ring::kRingBytes : 0};
}

WintabPenState Pen(uint64_t t, uint16_t x) {
    WintabPenState s{};
    s.timeUs = t;
    s.flags = 3;
    s.x = x;
    s.y = static_cast<uint16_t>(x + 1);
    s.pressure = 100;
    s.tiltX = -5;
    return s;
}

TEST(WintabRingWin, FreshRingWithItsSecurity) {
    const WintabRingNamePair names = TestNames();
    WintabRing ring(WindowsWintabRingSystem({names}));
    ASSERT_TRUE(ring.Open()) << ring.Status();
    EXPECT_EQ(ring.Status(), "Local\\" + std::string(names.ring.begin() + 6, names.ring.end()) +
                                 ", DACL=labelled, 512 slots, 20520 bytes");

    HANDLE mapping = nullptr;
    const std::span<const uint8_t> view = MapForReading(mapping, names.ring);
    ASSERT_FALSE(view.empty());
    const wintab_ring::Header h = ReadRingHeader(view);
    EXPECT_EQ(h.magic, wintab_ring::kMagic);
    EXPECT_EQ(h.version, 1u);
    // Before any Attach the fresh header still has generation 1 and is inactive.
    EXPECT_EQ(h.configGeneration, 1u);
    EXPECT_EQ(h.active, 0u);

    // Everyone may read; the integrity label cannot be read back here.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring sddl = text;
    LocalFree(text);
    LocalFree(descriptor);
    // WD is everyone, SY the system and AC all app container packages, entries of the labelled
    // template.
    EXPECT_NE(sddl.find(L";;;WD)"), std::wstring::npos);
    EXPECT_NE(sddl.find(L";;;SY)"), std::wstring::npos);
    EXPECT_NE(sddl.find(L";;;AC)"), std::wstring::npos);
    UnmapViewOfFile(view.data());
    CloseHandle(mapping);
}

TEST(WintabRingWin, SecondWriterIsRefused) {
    const WintabRingNamePair names = TestNames();
    WintabRing first(WindowsWintabRingSystem({names}));
    ASSERT_TRUE(first.Open());
    WintabRing second(WindowsWintabRingSystem({names}));
    // The second ring in the same process finds the writer event already there and stops.
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.Status(), "another process already owns the pen ring; not publishing");
}

// The single writer across processes: a second host process is refused while this one writes,
// and this one is refused while another holds the ring.
TEST(WintabRingWin, WriterInAnotherProcessIsRefusedAndRefuses) {
    const WintabRingNamePair names = TestNames();
    {
        WintabRing ring(WindowsWintabRingSystem({names}));
        ASSERT_TRUE(ring.Open());
        // The child is the writer tool on the same pair; it should exit with 1 and print the
        // refusal.
        ChildProcess second(BesideThisProgram(L"qs_ring_writer.exe"),
                            {L"--pair", names.ring, names.writer});
        EXPECT_EQ(second.WaitExit(20s), 1) << second.Text();
        EXPECT_TRUE(second.WaitForLine(
            "refused another process already owns the pen ring; not publishing", 5s))
            << second.Text();
    }
    const WintabRingNamePair other = TestNames();
    // This time the child holds the pair for 20 s after pushing three states.
    ChildProcess holder(
        BesideThisProgram(L"qs_ring_writer.exe"),
        {L"--pair", other.ring, other.writer, L"--push", L"3", L"--hold-ms", L"20000"});
    // Waiting for the child's open line ensures its event exists before this process tries.
    ASSERT_TRUE(holder.WaitForLine("open ", 20s)) << holder.Text();
    WintabRing ring(WindowsWintabRingSystem({other}));
    // The child's event makes this process the refused one.
    EXPECT_FALSE(ring.Open());
    EXPECT_EQ(ring.Status(), "another process already owns the pen ring; not publishing");
}

// A pair that cannot be created (as Global names are for a process without the privilege) gives
// way to the next.
TEST(WintabRingWin, FallsBackToTheNextPair) {
    const WintabRingNamePair local = TestNames();
    // Event creation in a namespace that does not exist fails, so OpenRing moves on to the local
    // pair.
    const WintabRingNamePair refused = TestNames(L"NoSuchNamespace\\");
    WintabRing ring(WindowsWintabRingSystem({refused, local}));
    ASSERT_TRUE(ring.Open()) << ring.Status();
    // rfind with position 0 tests that the status starts with the local name.
    EXPECT_EQ(ring.Status().rfind("Local\\QsRingTest-", 0), 0u) << ring.Status();
}

TEST(WintabRingWin, RefusesSmallerSectionUnderItsName) {
    const WintabRingNamePair names = TestNames();
    // A 4096-byte section already under the ring's name; CreateFileMappingW then returns that
    // section, and mapping the full ring size fails.
    HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                         names.ring.c_str());
    ASSERT_NE(squatter, nullptr);
    WintabRing ring(WindowsWintabRingSystem({names}));
    EXPECT_FALSE(ring.Open());
    EXPECT_EQ(ring.Status(), "MapViewOfFile failed (GetLastError=5)");
    ring.Push(Pen(1, 1)); // nothing to write into
    CloseHandle(squatter);
}

TEST(WintabRingWin, NextWriterAdoptsOrphanKeptByReader) {
    const WintabRingNamePair names = TestNames();
    // Held by pointer so the writer can be destroyed mid-test while the reader below keeps its
    // mapping.
    auto first = std::make_unique<WintabRing>(WindowsWintabRingSystem({names}));
    ASSERT_TRUE(first->Open());
    first->Attach();
    first->Configure(7, 4095);
    for (uint16_t i = 0; i < 3; ++i) first->Push(Pen(i, i));
    HANDLE holder = nullptr;
    const std::span<const uint8_t> view = MapForReading(holder, names.ring);
    ASSERT_FALSE(view.empty());
    // Destroying the writer closes its event, so the next writer is not refused, while the
    // reader's handle keeps the section and its contents alive.
    first.reset(); // the writer goes; the reader keeps the mapping

    WintabRing next(WindowsWintabRingSystem({names}));
    // The next writer finds the section already there and adopts it because its layout matches.
    ASSERT_TRUE(next.Open()) << next.Status();
    EXPECT_NE(next.Status().find(", adopted an orphaned ring"), std::string::npos);
    const wintab_ring::Header h = ReadRingHeader(view);
    // Three pushes kept, generation 2 from the first writer's configuration, configuration and
    // active flag cleared.
    EXPECT_EQ(h.writeIndex, 3u);
    EXPECT_EQ(h.configGeneration, 2u);
    EXPECT_EQ(h.active, 0u);
    EXPECT_EQ(h.pressureMax, 0u);
    UnmapViewOfFile(view.data());
    CloseHandle(holder);
}

TEST(WintabRingWin, ReaderInAnotherProcessSeesTheStates) {
    const WintabRingNamePair names = TestNames();
    WintabRing ring(WindowsWintabRingSystem({names}));
    ASSERT_TRUE(ring.Open());
    ring.Attach();
    ring.Configure(7, 4095);
    ring.Push(Pen(1000, 10));
    ring.Push(Pen(1001, 11));
    // The reader is asked for four states within 20 s, two more than have been written so far.
    ChildProcess reader(
        BesideThisProgram(L"qs_ring_reader.exe"),
        {L"--pair", names.ring, names.writer, L"--states", L"4", L"--wait-ms", L"20000"});
    ASSERT_TRUE(reader.Started());
    // The remaining two are pushed only after the reader printed the header, so it has to pick up
    // states written while it reads.
    ASSERT_TRUE(reader.WaitForLine("header ", 20s)) << reader.Text();
    ring.Push(Pen(1002, 12));
    ring.Push(Pen(1003, 13));
    EXPECT_EQ(reader.WaitExit(20s), 0) << reader.Text();
    EXPECT_TRUE(reader.WaitForLine("state index=3 ", 5s)); // the output may trail the exit
    const std::vector<std::string> lines = reader.Lines();
    ASSERT_GE(lines.size(), 6u) << reader.Text();
    EXPECT_EQ(lines[0],
              "ring " + std::string(names.ring.begin(), names.ring.end()) + " writer=present");
    // The header was read after two pushes, so writeIndex is 2 here though four states follow.
    EXPECT_EQ(lines[1], "header magic=0x54575351 version=1 slots=512 slotSize=40 axisMask=7 "
                        "pressureMax=4095 generation=2 active=1 writeIndex=2");
    // Each of slots 0 to 3 was written once, so every sequence is 2; y is x + 1 from Pen.
    EXPECT_EQ(lines[2], "state index=0 seq=2 time=1000 flags=3 type=0 x=10 y=11 pressure=100 "
                        "twist=0 tiltX=-5 tiltY=0");
    EXPECT_EQ(lines[5], "state index=3 seq=2 time=1003 flags=3 type=0 x=13 y=14 pressure=100 "
                        "twist=0 tiltX=-5 tiltY=0");
}

} // namespace
} // namespace quillspring
