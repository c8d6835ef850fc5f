// The fake phone reproduces what WinUSB does to a reader; the session and relay tests build on it,
// so its failure modes are pinned here.
#include "host/usb/testing/fake_phone.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "common/usb_accessory_ids.h"
#include "host/usb/accessory_transport.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;
using testing::FakePhoneConfig;
using testing::ManualClock;

// The pipes the reads and writes below use; 0x81 has the IN direction bit set.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;

// A fake phone in accessory mode with its accessory interface already open. phone is declared
// before usb, so it is built first and destroyed after the interface.
struct Accessory {
    Accessory() : phone(Config()), usb(OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid)) {}
    static FakePhoneConfig Config() {
        FakePhoneConfig config;
        config.accessory = true;
        return config;
    }
    // The result of a read that blocks until `wake` (run once it blocks) ends it.
    template <typename Wake> uint32_t BlockedReadEndedBy(Wake wake) {
        uint32_t err = 0;
        std::thread reader([&] {
            std::vector<uint8_t> got;
            err = Read(got);
        });
        // Waits until the fake reports the read as blocked, so wake() ends a read that is already
        // pending instead of racing its start.
        EXPECT_TRUE(phone.WaitForBlockedRead(5s));
        wake();
        reader.join();
        return err;
    }
    uint32_t Read(std::vector<uint8_t>& out, size_t capacity = 64) {
        // Sizes the buffer to capacity so ReadPipe takes the span size as its limit, then trims it
        // to the bytes received.
        out.assign(capacity, 0);
        uint32_t got = 0;
        const uint32_t err = usb->ReadPipe(kIn, out, got);
        out.resize(got);
        return err;
    }

    FakePhone phone;
    std::unique_ptr<IUsbInterface> usb;
};

TEST(FakePhone, TimedReadsMoveTheVirtualClock) {
    Accessory a;
    ManualClock clock(0);
    // With a ManualClock attached, timed reads advance virtual time instead of sleeping.
    a.phone.AttachClock(&clock);
    a.usb->SetPipePolicy(kIn, UsbPipePolicy::TransferTimeoutMs, 250);
    std::vector<uint8_t> got;

    // Nothing is due, so the read uses its full 250 ms: the clock goes from 0 to 250.
    EXPECT_EQ(a.Read(got), kUsbErrorTimeout);
    EXPECT_EQ(clock.Now(), 250u);
    a.phone.Send({1, 2}, 350); // due within the next read's time-out
    a.phone.Send({3}, 1000);   // due later
    // Data due at 350 falls within this read's window of 250 to 500, so the read returns at 350
    // instead of timing out.
    EXPECT_EQ(a.Read(got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(clock.Now(), 350u);
    EXPECT_EQ(a.Read(got), kUsbErrorTimeout);
    // The byte due at 1000 lies beyond 350 + 250, so this read times out at 600.
    EXPECT_EQ(clock.Now(), 600u);
    // Without a time-out a read waits (virtually) for what is due.
    a.usb->SetPipePolicy(kIn, UsbPipePolicy::TransferTimeoutMs, 0);
    EXPECT_EQ(a.Read(got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{3}));
    // With no time-out, the clock jumps straight to the due time of 1000.
    EXPECT_EQ(clock.Now(), 1000u);
}

TEST(FakePhone, ReadsTakeWhatFitsAndNeverJoinTwoSends) {
    Accessory a;
    a.phone.Send({1, 2, 3, 4, 5, 6, 7});
    a.phone.Send({8});
    std::vector<uint8_t> got;
    // A capacity of 3 splits the seven-byte send into 3, 3 and 1; the next read gets only {8},
    // never 7 and 8 together.
    EXPECT_EQ(a.Read(got, 3), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(a.Read(got, 3), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(a.Read(got, 3), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{7}));
    EXPECT_EQ(a.Read(got, 3), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{8}));
}

TEST(FakePhone, RealTimeOutWithoutAClock) {
    Accessory a;
    a.usb->SetPipePolicy(kIn, UsbPipePolicy::TransferTimeoutMs, 20);
    std::vector<uint8_t> got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a.Read(got), kUsbErrorTimeout);
    // Without a clock, the time-out is a real wait of at least 20 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(FakePhone, AbortEndsABlockedReadAndLaterReadsWork) {
    Accessory a;
    EXPECT_EQ(a.BlockedReadEndedBy([&] { EXPECT_EQ(a.usb->AbortPipe(kIn), 0u); }),
              kUsbErrorAborted);

    a.phone.Send({9});
    std::vector<uint8_t> got;
    EXPECT_EQ(a.Read(got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{9}));
}

TEST(FakePhone, PipeDiesAfterWhatWasSent) {
    Accessory a;
    a.phone.Send({1});
    a.phone.KillInPipe();
    std::vector<uint8_t> got;
    EXPECT_EQ(a.Read(got), 0u);
    // After the queued byte is read, each later read here fails with the same error.
    EXPECT_EQ(a.Read(got), kUsbErrorGenFailure);
    EXPECT_EQ(a.Read(got), kUsbErrorGenFailure);
}

TEST(FakePhone, UnplugEndsEverythingAndPlugInComesBackClaimed) {
    Accessory a;
    // Unplug ends the blocked read with kUsbErrorBadCommand, not with the abort error.
    EXPECT_EQ(a.BlockedReadEndedBy([&] { a.phone.Unplug(); }), kUsbErrorBadCommand);
    uint32_t written = 0;
    const uint8_t byte = 1;
    EXPECT_EQ(a.usb->WritePipe(kOut, {&byte, 1}, written), kUsbErrorBadCommand);
    EXPECT_TRUE(a.phone.FindInterfacePath(kAoaAccessoryInterfaceGuid).empty());
    EXPECT_TRUE(a.phone.FindInterfacePath(kAoaHandshakeInterfaceGuid).empty());

    a.phone.PlugIn();
    EXPECT_FALSE(a.phone.FindInterfacePath(kAoaHandshakeInterfaceGuid).empty());
    // The old interface stays dead.
    EXPECT_EQ(a.usb->WritePipe(kOut, {&byte, 1}, written), kUsbErrorBadCommand);
}

TEST(FakePhone, WritesAreRecordedOrFailAsTold) {
    Accessory a;
    const std::vector<uint8_t> bytes{1, 2, 3};
    uint32_t written = 0;
    EXPECT_EQ(a.usb->WritePipe(kOut, bytes, written), 0u);
    EXPECT_EQ(written, 3u);
    a.phone.FailOut(kUsbErrorTimeout);
    EXPECT_EQ(a.usb->WritePipe(kOut, bytes, written), kUsbErrorTimeout);
    // A failed write reports 0 bytes written, and Received holds only the first write's bytes.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(a.phone.Received(), bytes);
}

} // namespace
} // namespace quillspring
