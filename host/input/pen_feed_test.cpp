/*
 * Tests PenFeed and FindPenFeedCollection against fakes. FakeSystem hands out a PenFeedSystem
 * whose lambdas capture the fake through this, so the fake must outlive the feed. A test changes
 * the fake's fields between calls and reads back every call in order, the bytes written and the
 * last error. The collection cases build one path per interface and answer each system question
 * from a per-path table.
 */
#include "host/input/pen_feed.h"

#include <gtest/gtest.h>
#include <map>

namespace quillspring {
namespace {

// A system whose collection and control device answer as each test says, and that records every
// call.
struct FakeSystem {
    // The handles that find_collection and open_control_device return; kNoPenFeed makes that probe
    // fail.
    PenFeedHandle collection = kNoPenFeed;
    PenFeedHandle control = kNoPenFeed;
    bool writeOk = true;
    // Starts at 1000 so the first probe is not at tick 0; tests advance it by hand to cross the
    // probe interval.
    uint32_t tick = 1000;
    uint32_t lastError = 0;
    std::vector<std::string> calls;
    // Bytes of every write and ioctl in order, for comparison with EncodeHidPenReport.
    std::vector<std::vector<uint8_t>> written;

    PenFeedSystem Record() {
        PenFeedSystem s;
        s.find_collection = [this] {
            calls.push_back("find");
            return collection;
        };
        s.open_control_device = [this] {
            calls.push_back("control");
            return control;
        };
        s.write = [this](PenFeedHandle h, std::span<const uint8_t> bytes) {
            calls.push_back("write " + std::to_string(h));
            written.emplace_back(bytes.begin(), bytes.end());
            // Distinct errors for write (232), ioctl (31) and close (6) let tests see whose error
            // the feed leaves behind.
            if (!writeOk) lastError = 232;
            return writeOk;
        };
        s.ioctl = [this](PenFeedHandle h, uint32_t code, std::span<const uint8_t> bytes) {
            calls.push_back("ioctl " + std::to_string(h) + " " + std::to_string(code));
            written.emplace_back(bytes.begin(), bytes.end());
            if (!writeOk) lastError = 31;
            return writeOk;
        };
        s.close = [this](PenFeedHandle h) {
            calls.push_back("close " + std::to_string(h));
            lastError = 6; // closing disturbs the thread's last error, as CloseHandle may
        };
        s.last_error = [this] { return lastError; };
        s.set_last_error = [this](uint32_t e) { lastError = e; };
        s.tick_ms = [this] { return tick; };
        return s;
    }
};

const HidPenReport kReport = BuildHidPenReport(0x11, 1, 2, 3, -4, 5, 6);

TEST(PenFeed, PrefersTheCollectionAndWritesOutputReportTwo) {
    FakeSystem fake;
    fake.collection = 7;
    PenFeed feed(fake.Record());
    EXPECT_STREQ(feed.Name(), "none");
    ASSERT_TRUE(feed.Open());
    EXPECT_EQ(feed.Mode(), PenFeedMode::Collection);
    EXPECT_STREQ(feed.Name(), "UMDF feed collection");
    EXPECT_TRUE(feed.Open()); // already open: no new probe
    ASSERT_TRUE(feed.Submit(kReport));
    HidPenReportBytes expected = EncodeHidPenReport(kReport);
    // Byte 0 is the report id that the collection path overwrites with 2; the rest must match the
    // encoding.
    expected[0] = 2;
    EXPECT_EQ(fake.written.at(0), std::vector<uint8_t>(expected.begin(), expected.end()));
    // The second Open made no call, since the feed was already open.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"find", "write 7"}));
}

TEST(PenFeed, FallsBackToTheControlDeviceWithReportOneUnchanged) {
    FakeSystem fake;
    fake.control = 9;
    PenFeed feed(fake.Record());
    ASSERT_TRUE(feed.Open());
    EXPECT_STREQ(feed.Name(), "\\\\.\\QuillSpringPen");
    ASSERT_TRUE(feed.Submit(kReport));
    const HidPenReportBytes expected = EncodeHidPenReport(kReport);
    EXPECT_EQ(fake.written.at(0), std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"find", "control",
                                                    "ioctl 9 " + std::to_string(0x8A2B2000)}));
}

TEST(PenFeed, ProbesAtMostEveryFiveSecondsUnlessReset) {
    FakeSystem fake;
    PenFeed feed(fake.Record());
    EXPECT_FALSE(feed.Open());
    fake.tick += 4999;
    EXPECT_FALSE(feed.Open());
    // 4999 ms after the first probe is still inside the interval, so only the first probe's find
    // and control calls are recorded.
    EXPECT_EQ(fake.calls.size(), 2u); // the first probe only
    fake.tick += 1;
    EXPECT_FALSE(feed.Open());
    // At exactly 5000 ms the interval has passed, and both find and control are tried again.
    EXPECT_EQ(fake.calls.size(), 4u);
    feed.ResetProbe();
    fake.collection = 3;
    // ResetProbe zeroes the probe tick, so Open probes at once and finds the collection.
    EXPECT_TRUE(feed.Open());
    // The tick counter wrapping does not hold the probe back for 49 days.
    FakeSystem wrap;
    wrap.tick = 0xFFFFFF00u;
    PenFeed wrapped(wrap.Record());
    EXPECT_FALSE(wrapped.Open());
    wrap.tick = 0x2000;
    EXPECT_FALSE(wrapped.Open());
    // 0x2000 - 0xFFFFFF00 wraps to 0x2100, 8448 ms, past the interval, so the second Open probes
    // again.
    EXPECT_EQ(wrap.calls.size(), 4u);
}

TEST(PenFeed, AFailedWriteClosesTheFeedAndKeepsTheWritesError) {
    FakeSystem fake;
    fake.collection = 7;
    PenFeed feed(fake.Record());
    ASSERT_TRUE(feed.Open());
    fake.writeOk = false;
    EXPECT_FALSE(feed.Submit(kReport));
    // Submit restored the write's 232 after Close set 6.
    EXPECT_EQ(fake.lastError, 232u); // not the close's
    EXPECT_EQ(feed.Mode(), PenFeedMode::None);
    // A closed feed refuses Submit without calling the system, as the call list at the end shows.
    EXPECT_FALSE(feed.Submit(kReport));
    // Closed within the probe interval: no reopen until the caller resets the probe.
    EXPECT_FALSE(feed.Open());
    feed.ResetProbe();
    fake.writeOk = true;
    EXPECT_TRUE(feed.Open());
    // The probe tick stays at 1000 from the first Open, so without ResetProbe the reopen would
    // have been refused.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"find", "write 7", "close 7", "find"}));
}

// A list of HID interfaces, each with what the qualifier and the parent check say of it.
struct Interface {
    // What qualifies, is_pen_driver and open_for_write answer for this interface's path.
    bool qualifies;
    bool ours;
    bool opens;
};

// A chosen of nullopt means FindPenFeedCollection must return kNoPenFeed.
struct CollectionCase {
    const char* name;
    std::vector<Interface> interfaces;
    std::optional<size_t> chosen; // index into interfaces
};
void PrintTo(const CollectionCase& c, std::ostream* os) {
    *os << c.name;
}

class FindPenFeedCollectionTest : public testing::TestWithParam<CollectionCase> {};

TEST_P(FindPenFeedCollectionTest, ChoosesTheDriversCollectionFirst) {
    const CollectionCase& c = GetParam();
    PenCollectionSystem system;
    std::vector<std::wstring> paths;
    std::map<std::wstring, Interface> byPath;
    for (size_t i = 0; i < c.interfaces.size(); ++i) {
        // Each index gets a unique path; open_for_write returns 100 plus the index, so the
        // returned handle names the chosen interface.
        paths.push_back(L"\\\\?\\hid#" + std::to_wstring(i));
        byPath[paths.back()] = c.interfaces[i];
    }
    system.list_interfaces = [&] { return std::optional(paths); };
    system.qualifies = [&](const std::wstring& p) { return byPath[p].qualifies; };
    system.is_pen_driver = [&](const std::wstring& p) { return byPath[p].ours; };
    system.open_for_write = [&](const std::wstring& p) -> PenFeedHandle {
        if (!byPath[p].opens) return kNoPenFeed;
        return 100 +
               static_cast<PenFeedHandle>(std::find(paths.begin(), paths.end(), p) - paths.begin());
    };
    EXPECT_EQ(FindPenFeedCollection(system), c.chosen ? 100 + *c.chosen : kNoPenFeed);
}

// OursLast: index 0 becomes the fallback, index 1 does not qualify and index 2 is the driver's and
// opens, giving 102. FallbackWillNotOpen: index 0 stays the fallback although it will not open,
// index 1 is never taken, so nothing is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindPenFeedCollectionTest,
    testing::Values(
        CollectionCase{"Empty", {}, std::nullopt},
        CollectionCase{
            "OursLast", {{true, false, true}, {false, true, true}, {true, true, true}}, 2},
        CollectionCase{"OursFirst", {{true, true, true}, {true, false, true}}, 0},
        CollectionCase{
            "OtherOnly", {{false, false, true}, {true, false, true}, {true, false, true}}, 1},
        // Ours cannot be opened for writing: the search goes on and the fallback is taken.
        CollectionCase{"OursWillNotOpen", {{true, false, true}, {true, true, false}}, 0},
        CollectionCase{
            "FallbackWillNotOpen", {{true, false, false}, {true, false, true}}, std::nullopt},
        CollectionCase{"NoneQualifies", {{false, true, true}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindPenFeedCollection, AFailedListFindsNothing) {
    PenCollectionSystem system;
    system.list_interfaces = [] { return std::optional<std::vector<std::wstring>>(); };
    EXPECT_EQ(FindPenFeedCollection(system), kNoPenFeed);
}

TEST(IsPenDriverParentId, MatchesTheEnumeratorPrefixInAnyCase) {
    EXPECT_TRUE(IsPenDriverParentId(L"SWD\\QUILLSPRINGPEN\\QuillSpringPen"));
    EXPECT_TRUE(IsPenDriverParentId(L"swd\\quillspringpen\\"));
    // Without the trailing backslash the id is shorter than the prefix.
    EXPECT_FALSE(IsPenDriverParentId(L"SWD\\QUILLSPRINGPEN"));
    EXPECT_FALSE(IsPenDriverParentId(L"SWD\\QUILLSPRINGSCREEN\\x"));
    // Only the SWD enumerator matches, whatever follows it.
    EXPECT_FALSE(IsPenDriverParentId(L"ROOT\\QUILLSPRINGPEN\\0000"));
    EXPECT_FALSE(IsPenDriverParentId(L""));
}

} // namespace
} // namespace quillspring
