// The pen driver on the simulated HID framework, as the HID class drives it: device add, the
// descriptor requests, reads that wait for writes, many readers and writers at once, removal.
#include <hidport.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "common/hid_pen_report.h"
#include "common/testing/test_child_win.h"
#include "drivers/pen/pen_report_descriptor.h"
#include "platform/umdf_hid/hid_simulation.h"

namespace quillspring::pen {
namespace {

using hidsim::HidCall;
using hidsim::HidSimulation;
using hidsim::IoctlResult;
using hidsim::SentIoctl;

// What the host writes: the output report 2 with x and y telling the writes apart.
std::vector<uint8_t> HostReport(uint8_t switches, uint16_t x, uint16_t y) {
    // Takes the 14-byte input form and overwrites its id with the output id, so the driver sees 14
    // bytes starting with 2 and strips that byte. Pressure 100, tilts -5 and 5 and twist 7 stay
    // fixed; only switches, x and y vary.
    HidPenReportBytes bytes = EncodeHidPenReport(BuildHidPenReport(switches, x, y, 100, -5, 5, 7));
    bytes[0] = kHidPenOutputReportId;
    return {bytes.begin(), bytes.end()};
}

class PenDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_.LoadDriver(FxDriverEntryUm), STATUS_SUCCESS);
        ASSERT_EQ(sim_.AddDevice(), STATUS_SUCCESS);
    }

    // The report id travels as the output buffer size, whose low byte the driver reads as the id.
    // Waits for the result.
    IoctlResult Write(const std::vector<uint8_t>& report, size_t reportId = kHidPenOutputReportId) {
        return sim_.SendIoctl(IOCTL_UMDF_HID_SET_OUTPUT_REPORT, report, reportId).result.get();
    }
    // Returns without waiting so a test can leave reads parked. The default size fits exactly one
    // report.
    SentIoctl Read(size_t size = kHidPenReportSize) {
        return sim_.SendIoctl(IOCTL_HID_READ_REPORT, {}, size);
    }

    HidSimulation sim_;
};

// The detail of each framework call the simulation recorded, in the order made.
std::vector<std::string> FrameworkCalls(HidSimulation& sim) {
    std::vector<std::string> calls;
    for (const iddsim::SimEvent& e : sim.Events().OfKind(iddsim::SimEventKind::FrameworkCall)) {
        calls.push_back(e.detail);
    }
    return calls;
}

// The filter is set before the device exists, and the lock is created before either queue. The
// default parallel queue comes before the manual read queue; the add callback is listed last,
// after the calls it made.
TEST_F(PenDriverTest, AddsAFilterDeviceWithItsLockAndQueuesInOrder) {
    EXPECT_EQ(FrameworkCalls(sim_),
              (std::vector<std::string>{
                  "WdfFdoInitSetFilter",
                  "WdfDeviceCreate filter, context DEVICE_CONTEXT, execution inherited, "
                  "synchronisation inherited",
                  "WdfSpinLockCreate, parent the device",
                  "WdfIoQueueCreate default parallel, power default, presented unlimited",
                  "WdfIoQueueCreate manual, power default",
                  "EvtDriverDeviceAdd",
              }));
    // Removal must pass the simulation's rule checks as well.
    sim_.RemoveDevice();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

// A fresh simulation per call, so each injected failure is the only one. Device add must return
// the injected status unchanged.
TEST(PenDriverDeviceAdd, ReturnsTheFirstFailure) {
    for (HidCall call :
         {HidCall::WdfDeviceCreate, HidCall::WdfSpinLockCreate, HidCall::WdfIoQueueCreate}) {
        HidSimulation sim;
        ASSERT_EQ(sim.LoadDriver(FxDriverEntryUm), STATUS_SUCCESS);
        sim.FailCall(call, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sim.AddDevice(), STATUS_INSUFFICIENT_RESOURCES) << static_cast<int>(call);
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }
}

TEST_F(PenDriverTest, AnswersTheDescriptorRequestsByteForByte) {
    IoctlResult result = sim_.SendIoctl(IOCTL_HID_GET_DEVICE_DESCRIPTOR, {}, 64).result.get();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The HID descriptor: length 9, type 0x21, version 0x0100, country 0, one descriptor of type
    // 0x22 with length 0x0099, i.e. 153. That length is the report descriptor's size asked for
    // next.
    EXPECT_EQ(result.output,
              (std::vector<uint8_t>{0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x99, 0x00}));

    // A buffer of exactly 153 bytes is enough; 152 below is refused.
    result = sim_.SendIoctl(IOCTL_HID_GET_REPORT_DESCRIPTOR, {}, 153).result.get();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.output.size(), 153u);
    EXPECT_TRUE(
        std::equal(result.output.begin(), result.output.end(), kPenReportDescriptor.begin()));

    result = sim_.SendIoctl(IOCTL_HID_GET_DEVICE_ATTRIBUTES, {}, 32).result.get();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<uint8_t> attributes(32, 0);
    // Size 0x20 = 32 as a ULONG, then vendor, product and version as little-endian USHORTs; the
    // remaining reserved bytes are zero.
    const uint8_t head[] = {0x20, 0, 0, 0, 0x4E, 0x0B, 0x01, 0x00, 0x00, 0x02};
    std::copy(std::begin(head), std::end(head), attributes.begin());
    EXPECT_EQ(result.output, attributes);

    // Too small a buffer, and a request the driver does not know.
    EXPECT_EQ(sim_.SendIoctl(IOCTL_HID_GET_REPORT_DESCRIPTOR, {}, 152).result.get().status,
              STATUS_INVALID_BUFFER_SIZE);
    // Any control code the driver does not handle falls to STATUS_NOT_IMPLEMENTED.
    EXPECT_EQ(sim_.SendIoctl(IOCTL_UMDF_HID_GET_INPUT_REPORT, {}, 14).result.get().status,
              STATUS_NOT_IMPLEMENTED);
    sim_.RemoveDevice();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

TEST_F(PenDriverTest, ReadsWaitingBeforeWritesGetTheWritesInOrder) {
    std::vector<SentIoctl> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(Read());
        // Waiting for idle before the next read fixes the order in which reads park. The first
        // write then goes to reads[0], the second to reads[1], and the third to reads[2].
        sim_.WaitIdle(); // parked one after the other
    }
    EXPECT_EQ(sim_.ParkedRequests(), 3u);
    for (uint16_t x = 1; x <= 3; ++x) {
        const IoctlResult write = Write(HostReport(0x11, x, 9));
        EXPECT_EQ(write.status, STATUS_SUCCESS);
        // A write reports the size of its input buffer, 14 here.
        EXPECT_EQ(write.information, kHidPenReportSize);
    }
    for (uint16_t x = 1; x <= 3; ++x) {
        const IoctlResult read = reads[x - 1].result.get();
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        // The input report: id 1, the host's bytes after its id.
        EXPECT_EQ(DecodeHidPenReport(read.output), BuildHidPenReport(0x11, x, 9, 100, -5, 5, 7));
    }
    sim_.RemoveDevice();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

TEST_F(PenDriverTest, RefusesBadWritesAndLosesAReportToATooSmallRead) {
    // Report id 1 (an output buffer of one byte) and 12 bytes: refused, nothing queued.
    EXPECT_EQ(Write(HostReport(0x11, 1, 1), 1).status, STATUS_INVALID_PARAMETER);
    // Dropping two bytes from 14 leaves 12: not longer than 13 and fewer than 13, so too short.
    std::vector<uint8_t> twelve = HostReport(0x11, 1, 1);
    twelve.erase(twelve.begin(), twelve.begin() + 2);
    EXPECT_EQ(Write(twelve).status, STATUS_INVALID_BUFFER_SIZE);
    // The write path through IOCTL_HID_WRITE_REPORT too.
    EXPECT_EQ(sim_.SendIoctl(IOCTL_HID_WRITE_REPORT, HostReport(0x10, 2, 2), 2).result.get().status,
              STATUS_SUCCESS);
    // Queued: the small read takes it and fails; the next read finds nothing and waits.
    EXPECT_EQ(Read(8).result.get().status, STATUS_INVALID_BUFFER_SIZE);
    // The small read emptied the queue, so this read parks.
    SentIoctl waiting = Read();
    sim_.WaitIdle();
    EXPECT_EQ(sim_.ParkedRequests(), 1u);
    // A cancelled read (the HID class closing) leaves the next write for the next read.
    EXPECT_TRUE(sim_.Cancel(waiting.request));
    EXPECT_EQ(waiting.result.get().status, STATUS_CANCELLED);
    EXPECT_EQ(Write(HostReport(0x10, 3, 3)).status, STATUS_SUCCESS);
    // The write after the cancel found no parked read and was queued, so this read takes it at
    // once.
    const IoctlResult read = Read().result.get();
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    // x is 3, so this is the later write, not the one lost to the small read.
    EXPECT_EQ(DecodeHidPenReport(read.output)->x, 3);
    sim_.RemoveDevice();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

// Each injected failure hits only the call named. The read cannot park and completes with the
// forward's status. The write stops before converting anything.
TEST_F(PenDriverTest, AReadThatCannotParkFailsWithTheForwardsStatus) {
    sim_.FailCall(HidCall::WdfRequestForwardToIoQueue, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Read().result.get().status, STATUS_INSUFFICIENT_RESOURCES);
    sim_.FailCall(HidCall::WdfRequestRetrieveInputMemory, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Write(HostReport(0x10, 1, 1)).status, STATUS_INSUFFICIENT_RESOURCES);
    sim_.RemoveDevice();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

// Four hosts write while four readers keep reads pending, as the HID class does. No write may
// overrun the 64-report queue (a token per undelivered report), so every report must arrive
// exactly once, and each reader must see each writer's reports in the order written.
TEST_F(PenDriverTest, ParallelWritersAndReadersDeliverEveryReportOnce) {
    // 4 writers × 250 reports = 1000 reports to deliver.
    constexpr uint16_t kWriters = 4, kReaders = 4, kPerWriter = 250;
    // A writer takes a token before each write and a reader gives one back per report it receives,
    // so at most 64 reports are ever undelivered.
    std::counting_semaphore<64> room(64);
    std::mutex mutex;
    std::condition_variable allIn;
    std::map<std::pair<uint16_t, uint16_t>, int> received; // (writer, sequence) -> times
    std::vector<std::string> readerFaults;
    size_t delivered = 0;

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            // Per reader, the last sequence seen from each writer; writer is y and sequence is x.
            std::map<uint16_t, int> lastSeen;
            for (;;) {
                const IoctlResult read = Read().result.get();
                // Removal cancels the parked reads, which is how each reader ends.
                if (read.status == STATUS_CANCELLED) return;
                std::optional<HidPenReport> report = DecodeHidPenReport(read.output);
                std::lock_guard<std::mutex> lock(mutex);
                if (read.status != STATUS_SUCCESS || !report) {
                    readerFaults.push_back("read failed");
                    return;
                }
                auto last = lastSeen.find(report->y);
                if (last != lastSeen.end() && last->second >= report->x)
                    readerFaults.push_back("out of order");
                lastSeen[report->y] = report->x;
                ++received[{report->y, report->x}];
                ++delivered;
                // The token comes back only after the report is counted, keeping undelivered
                // reports within 64.
                room.release();
                allIn.notify_all();
            }
        });
    }
    std::vector<std::thread> writers;
    std::atomic<int> failedWrites{0};
    for (uint16_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (uint16_t x = 0; x < kPerWriter; ++x) {
                room.acquire();
                // The switch byte alternates between 0x10 and 0x11 with the sequence's parity.
                if (Write(HostReport(x % 2 ? 0x11 : 0x10, x, w)).status != STATUS_SUCCESS)
                    ++failedWrites;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 30 seconds for all 1000 reports; readers notify after each one.
        EXPECT_TRUE(allIn.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return delivered == kWriters * kPerWriter; }));
    }
    // The readers' last reads are parked: removal cancels them.
    sim_.RemoveDevice();
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(readerFaults, std::vector<std::string>{});
    // 1000 distinct (writer, sequence) pairs, each seen once, means nothing was lost or
    // duplicated.
    EXPECT_EQ(received.size(), size_t{kWriters} * kPerWriter);
    EXPECT_TRUE(
        std::all_of(received.begin(), received.end(), [](const auto& e) { return e.second == 1; }));
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

// Loads the built DLL beside the test program. Only the framework's entry is exported, not
// DriverEntry. Driving the attributes request through that entry shows the DLL works as loaded.
TEST(PenDriverDll, ExportsOnlyTheFrameworkEntryAndRunsAsLoaded) {
    const std::wstring dll = quillspring::testing::BesideThisProgram(L"QuillSpringNib.dll");
    const HMODULE module = LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr) << "err=" << GetLastError();
    const auto entry = reinterpret_cast<PFN_FX_DRIVER_ENTRY_UM>(
        reinterpret_cast<void*>(GetProcAddress(module, "FxDriverEntryUm")));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(GetProcAddress(module, "DriverEntry"), nullptr);
    {
        HidSimulation sim;
        ASSERT_EQ(sim.LoadDriver(entry), STATUS_SUCCESS);
        ASSERT_EQ(sim.AddDevice(), STATUS_SUCCESS);
        const IoctlResult result =
            sim.SendIoctl(IOCTL_HID_GET_DEVICE_ATTRIBUTES, {}, 32).result.get();
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 32u);
        sim.RemoveDevice();
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }
    // The simulation's scope has closed and its device is removed before the driver's module is
    // unloaded.
    FreeLibrary(module);
}

} // namespace
} // namespace quillspring::pen
