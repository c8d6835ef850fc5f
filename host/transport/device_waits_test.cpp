/*
 * Tests the two waits the host makes on a device socket. AwaitSocketClientStart sends an advisory,
 * then waits for the client's first bytes or first opened record. HoldSocketWhileDriverDown keeps
 * a device connected while it dials a driver, then hands back the driver socket, with what the
 * device sent meanwhile in held. Both run over an in-memory channel pair whose host end times out
 * when idle. Seams record each receive time-out set, move a test clock by kDeviceWaitReadTimeoutMs
 * at each time-out, and report quit. Each test shapes the input from the device end, then reads
 * back what the host wrote there and checks the captured log.
 */
#include "host/transport/device_waits.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

#include "host/base/log.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::MakeMemoryChannelPair;
using testing::MemoryChannel;

// One 32-byte key serves both directions here, so a device-side sealer or opener built from it
// matches the host's opener and sender.
const std::vector<uint8_t> kKey(32, 0x42);
// The tests only compare these advisory bytes byte for byte, as sent in the clear or inside one
// sealed record.
const std::vector<uint8_t> kAdvisory = {0x1F, 0x01, 0x00, 0x00, 0x00, 0x01};

// Seals one record. EXPECT rather than ASSERT lets it return a value, and a failed seal still
// marks the test as failed.
std::vector<uint8_t> Seal(RecordSealer& sealer, std::vector<uint8_t> plaintext) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(sealer.Seal(plaintext, out));
    return out;
}

// Returns the plaintext of every record the bytes complete; bytes of an unfinished record stay
// inside the opener.
std::vector<uint8_t> Open(RecordOpener& opener, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(opener.Feed(bytes, out));
    return out;
}

// A device channel whose reads time out when nothing is there, and a clock that moves by the
// receive time-out at each time-out, as a socket with SO_RCVTIMEO would.
class DeviceWaitTest : public ::testing::Test {
protected:
    DeviceWaitTest() {
        auto pair = MakeMemoryChannelPair();
        host_ = std::move(pair.first);
        device_ = std::move(pair.second);
        // Reads on an empty host end then report a time-out, which last_read_failure turns into
        // clock movement.
        host_->SetTimeOutWhenIdle(true);
        // Collects every receive time-out the code sets, in order, for the timeouts_ checks.
        seams_.set_receive_timeout = [this](uint32_t ms) { timeouts_.push_back(ms); };
        // Each time-out moves the clock by one read time-out, so a window in ms ends after a fixed
        // number of empty reads. A shut-down host end is reported as a reset instead.
        seams_.last_read_failure = [this] {
            if (host_->shut_down()) return ReadFailure::Reset;
            now_ += kDeviceWaitReadTimeoutMs;
            return ReadFailure::TimedOut;
        };
        seams_.last_socket_error = [] { return 10054; };
        // Both seams read atomics, so a test can change quit_ or now_ between calls.
        seams_.quit = [this] { return quit_.load(); };
        seams_.now_ms = [this] { return now_.load(); };
    }

    std::unique_ptr<MemoryChannel> host_;
    std::unique_ptr<MemoryChannel> device_;
    DeviceWaitSeams seams_;
    std::vector<uint32_t> timeouts_;
    std::atomic<uint64_t> now_{1000};
    std::atomic<bool> quit_{false};
};

TEST_F(DeviceWaitTest, ClearClientStartsWithItsFirstBytes) {
    SealedDeviceSender sender(*host_, {}, false);
    RecordOpener opener({});
    // Five raw bytes with the sender's flag false, where the encrypted tests pass true: held gets
    // them exactly as written, not parsed as a record.
    ASSERT_TRUE(device_->Write(std::string_view("\x12\x0c\x00\x00\x00", 5)));
    std::vector<uint8_t> held;
    EXPECT_TRUE(AwaitSocketClientStart(*host_, sender, opener, false, kAdvisory, held, seams_));
    EXPECT_EQ(held, (std::vector<uint8_t>{0x12, 0x0c, 0, 0, 0}));
    EXPECT_EQ(device_->ReadExactly(kAdvisory.size()), kAdvisory); // the advisory came first
    // The wait set the receive time-out to 250 ms and then to 0 when it ended.
    EXPECT_EQ(timeouts_, (std::vector<uint32_t>{250, 0}));
}

TEST_F(DeviceWaitTest, EncryptedClientStartsWithItsFirstOpenedRecord) {
    SealedDeviceSender sender(*host_, kKey, true);
    RecordOpener opener(kKey);
    RecordSealer device_sealer(kKey);
    const std::vector<uint8_t> record = Seal(device_sealer, {1, 2, 3});
    // Split so that the record completes only at the second read.
    host_->SetMaxReadChunk(7);
    ASSERT_TRUE(device_->Write(record));
    std::vector<uint8_t> held;
    EXPECT_TRUE(AwaitSocketClientStart(*host_, sender, opener, true, kAdvisory, held, seams_));
    EXPECT_EQ(held, (std::vector<uint8_t>{1, 2, 3}));
    RecordOpener device_opener(kKey);
    // The advisory comes back as one sealed record: a 4-byte length, 6 advisory bytes and the
    // 16-byte tag, 26 bytes in all.
    const std::vector<uint8_t> advisory_record = device_->ReadExactly(4 + kAdvisory.size() + 16);
    EXPECT_EQ(Open(device_opener, advisory_record), kAdvisory);
}

// Each case prepares one kind of bad start on a fresh channel pair. It then expects the wait to
// fail, log exactly one line and hold nothing.
TEST_F(DeviceWaitTest, ClientStartFailures) {
    struct Case {
        const char* name;
        std::function<void(MemoryChannel& device)> act;
        const char* line;
    };
    // 0x0f is 15, one below the 16-byte minimum length, so the opener fails on the header alone.
    // 0x40 is 64 with only 3 body bytes behind it, so 7 bytes arrive but no record completes
    // within the window.
    const Case cases[] = {
        {"bad tag",
         [](MemoryChannel& device) {
             RecordSealer sealer(kKey);
             std::vector<uint8_t> record = Seal(sealer, {9, 9});
             // Flips one bit of the last tag byte, so the record no longer authenticates.
             record.back() ^= 1;
             (void)device.Write(record);
         },
         "[bridge] wifi: device->host auth/length failure before the session; dropping\n"},
        {"record length too short",
         [](MemoryChannel& device) { (void)device.Write(std::string_view("\x0f\0\0\0", 4)); },
         "[bridge] wifi: device->host auth/length failure before the session; dropping\n"},
        {"bytes but no record",
         [](MemoryChannel& device) { (void)device.Write(std::string_view("\x40\0\0\0abc", 7)); },
         "[bridge] wifi: client sent 7 B in 2000 ms but no record opened - wrong key or a "
         "clear-text client; dropping, display untouched\n"},
        {"closed", [](MemoryChannel& device) { device.CloseWrite(); },
         "[bridge] wifi: pairing check closed (FIN) - no session, display untouched\n"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh pair, because the cases close or corrupt the device end. The seam
        // lambdas capture this, so they read the new host_.
        auto pair = MakeMemoryChannelPair();
        pair.first->SetTimeOutWhenIdle(true);
        host_ = std::move(pair.first);
        device_ = std::move(pair.second);
        SealedDeviceSender sender(*host_, kKey, true);
        RecordOpener opener(kKey);
        c.act(*device_);
        // Capture starts after the device end is prepared, so only the wait's own lines are
        // compared.
        ScopedLogCapture log;
        std::vector<uint8_t> held;
        EXPECT_FALSE(AwaitSocketClientStart(*host_, sender, opener, true, kAdvisory, held, seams_))
            << c.name;
        EXPECT_EQ(log.Text(), c.line) << c.name;
        EXPECT_TRUE(held.empty());
    }
}

TEST_F(DeviceWaitTest, SilentClientStillStartsAfterTheWindow) {
    SealedDeviceSender sender(*host_, kKey, true);
    RecordOpener opener(kKey);
    std::vector<uint8_t> held;
    const uint64_t start = now_;
    ScopedLogCapture log;
    EXPECT_TRUE(AwaitSocketClientStart(*host_, sender, opener, true, kAdvisory, held, seams_));
    // The clock moved by at least the window, so the wait ran the window out before succeeding.
    EXPECT_GE(now_ - start, kClientStartWindowMs);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(log.Text(), "");
}

TEST_F(DeviceWaitTest, QuitDuringTheWindowEndsIt) {
    SealedDeviceSender sender(*host_, {}, false);
    RecordOpener opener({});
    // Set before the call, so the wait fails with no device input at all.
    quit_ = true;
    std::vector<uint8_t> held;
    EXPECT_FALSE(AwaitSocketClientStart(*host_, sender, opener, false, kAdvisory, held, seams_));
}

TEST_F(DeviceWaitTest, DeviceGoneBeforeTheAdvisory) {
    // The device end is shut before the sender is even made; the wait must fail and log that the
    // device left.
    device_->Shutdown();
    SealedDeviceSender sender(*host_, {}, false);
    RecordOpener opener({});
    ScopedLogCapture log;
    std::vector<uint8_t> held;
    EXPECT_FALSE(AwaitSocketClientStart(*host_, sender, opener, false, kAdvisory, held, seams_));
    EXPECT_EQ(log.Text(), "[bridge] wifi: device left before the session started\n");
}

// The driver's socket as the dial hands it out; counts its closing.
class DialledDriver final : public IStreamSocket {
public:
    explicit DialledDriver(int& closed) : closed_(closed) {}
    ~DialledDriver() override { Close(); }
    // Sends and receives fail and timeouts are ignored; the tests only check which object the hold
    // returns and whether it was closed.
    long Send(std::span<const uint8_t>) override { return -1; }
    long Receive(std::span<uint8_t>) override { return -1; }
    void SetReceiveTimeout(uint32_t) override {}
    void SetSendTimeout(uint32_t) override {}
    void Abort() override {}
    void Close() override {
        // std::exchange makes the count happen once, so an explicit Close followed by the
        // destructor still adds only one to closed_.
        if (!std::exchange(done_, true)) ++closed_;
    }

private:
    // Refers to the fixture's counter, which outlives every driver made in a test.
    int& closed_;
    bool done_ = false;
};

class HoldTest : public DeviceWaitTest {
protected:
    // Combines the fixture's device seams with a counting dial and fixed intro and status bytes
    // that the tests look for on the device end.
    DriverHoldSeams Hold() {
        DriverHoldSeams hold;
        hold.device = seams_;
        hold.dial = [this]() -> std::unique_ptr<IStreamSocket> {
            ++dials_;
            // No driver until driver_up_at_ is set and the clock has reached it. A value of 0
            // means the driver never comes up.
            if (!driver_up_at_ || now_ < driver_up_at_) return nullptr;
            auto driver = std::make_unique<DialledDriver>(closed_);
            // Kept raw so a test can check that the hold returned this very socket; the unique_ptr
            // owns it.
            dialled_ = driver.get();
            return driver;
        };
        hold.intro = {0xA0, 0xA1};
        hold.status_down = {0xD4};
        hold.status_back = {0xD0};
        return hold;
    }
    int dials_ = 0;
    int closed_ = 0;
    const IStreamSocket* dialled_ = nullptr;
    // Clock time from which dials succeed; 0 for never.
    uint64_t driver_up_at_ = 0;
};

TEST_F(HoldTest, AnnouncesEveryTwoSecondsAndReplaysWhatTheDeviceSent) {
    SealedDeviceSender sender(*host_, {}, false);
    RecordOpener opener({});
    // Driver up at 4100 ms: the dials at 0, 1000, 2000, 3000 and 4000 ms fail, and the one at 5000
    // ms succeeds. That makes the six dials checked below.
    driver_up_at_ = now_ + 4100;
    // 60000 bytes fit in what the hold keeps; the next test's 70000 do not.
    const std::vector<uint8_t> early(60000, 0x5A);
    ASSERT_TRUE(device_->Write(early));
    std::vector<uint8_t> held;
    const auto driver = HoldSocketWhileDriverDown(*host_, sender, opener, false, held, Hold());
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver.get(), dialled_);
    EXPECT_EQ(held, early);
    // Announced at 0, 2000 and 4000 ms; dialled at once and every 1000 ms; status 0 last.
    EXPECT_EQ(device_->ReadExactly(10),
              (std::vector<uint8_t>{0xA0, 0xA1, 0xD4, 0xA0, 0xA1, 0xD4, 0xA0, 0xA1, 0xD4, 0xD0}));
    EXPECT_EQ(dials_, 6);
    // No held session is left counted once the hold returns.
    EXPECT_EQ(HeldSocketSessions.load(), 0);
    EXPECT_EQ(timeouts_, (std::vector<uint32_t>{250, 0}));
}

TEST_F(HoldTest, EndsOnTooMuchHeldBytesAClosedDeviceOrQuit) {
    SealedDeviceSender sender(*host_, {}, false);
    RecordOpener opener({});
    {
        // More than the hold will keep, with the driver never up.
        ASSERT_TRUE(device_->Write(std::vector<uint8_t>(70000, 1)));
        ScopedLogCapture log;
        std::vector<uint8_t> held;
        EXPECT_EQ(HoldSocketWhileDriverDown(*host_, sender, opener, false, held, Hold()), nullptr);
        EXPECT_TRUE(log.Contains("pending buffer full (")) << log.Text();
    }
    {
        device_->CloseWrite();
        ScopedLogCapture log;
        std::vector<uint8_t> held;
        EXPECT_EQ(HoldSocketWhileDriverDown(*host_, sender, opener, false, held, Hold()), nullptr);
        EXPECT_EQ(log.Text(), "[bridge] wifi: driver-down hold: device closed the connection\n");
    }
    {
        // The device end is still closed here, yet the log stays empty: quit ends the hold without
        // a device-closed line.
        quit_ = true;
        ScopedLogCapture log;
        std::vector<uint8_t> held;
        EXPECT_EQ(HoldSocketWhileDriverDown(*host_, sender, opener, false, held, Hold()), nullptr);
        EXPECT_EQ(log.Text(), "");
    }
    EXPECT_EQ(HeldSocketSessions.load(), 0);
}

TEST_F(HoldTest, KeepsTheOpenedPlaintextOfSealedRecords) {
    SealedDeviceSender sender(*host_, kKey, true);
    RecordOpener opener(kKey);
    RecordSealer device_sealer(kKey);
    ASSERT_TRUE(device_->Write(Seal(device_sealer, {4, 5, 6})));
    // Driver up at 500 ms: the first dial fails and the next succeeds, so one intro and one down
    // status come before the back status.
    driver_up_at_ = now_ + 500;
    std::vector<uint8_t> held;
    const auto driver = HoldSocketWhileDriverDown(*host_, sender, opener, true, held, Hold());
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver.get(), dialled_);
    EXPECT_EQ(held, (std::vector<uint8_t>{4, 5, 6}));
    // Each record adds 4 header and 16 tag bytes. Plaintexts of 2, 1 and 1 bytes make 22 + 21 + 21
    // = 64 bytes.
    RecordOpener device_opener(kKey);
    // intro, DriverStatus 4, DriverStatus 0: three records.
    EXPECT_EQ(Open(device_opener, device_->ReadExactly(3 * 20 + 4)),
              (std::vector<uint8_t>{0xA0, 0xA1, 0xD4, 0xD0}));
}

TEST_F(HoldTest, DropsTheDeviceOnARecordThatFailsToOpen) {
    SealedDeviceSender sender(*host_, kKey, true);
    RecordOpener opener(kKey);
    RecordSealer device_sealer(kKey);
    std::vector<uint8_t> bad = Seal(device_sealer, {7});
    // With a 1-byte plaintext, index 5 is the first tag byte (4 header, 1 ciphertext, 16 tag), so
    // the record fails to authenticate.
    bad[5] ^= 0x80;
    ASSERT_TRUE(device_->Write(bad));
    ScopedLogCapture log;
    std::vector<uint8_t> held;
    EXPECT_EQ(HoldSocketWhileDriverDown(*host_, sender, opener, true, held, Hold()), nullptr);
    EXPECT_EQ(log.Text(),
              "[bridge] wifi: driver-down hold: device->host auth/length failure; dropping\n");
    EXPECT_EQ(held.size(), 0u) << "nothing of a stream that failed is kept";
}

TEST_F(HoldTest, DriverBackButDeviceGoneClosesTheDriverSocket) {
    RecordOpener opener({});
    driver_up_at_ = now_ + 1000;
    DriverHoldSeams hold = Hold();
    int sends = 0;
    // The third write (DriverStatus 0) fails.
    class FailingThird final : public IByteChannel {
    public:
        explicit FailingThird(IByteChannel& inner, int& sends) : inner_(inner), sends_(sends) {}
        int Read(uint8_t* b, size_t n) override { return inner_.Read(b, n); }
        bool Write(const uint8_t* d, size_t n) override {
            // Counts every call. ++sends_ < 3 passes the first two to the inner channel and
            // refuses the third and any later one without writing.
            return ++sends_ < 3 && inner_.Write(d, n);
        }
        void Shutdown() override { inner_.Shutdown(); }

    private:
        IByteChannel& inner_;
        int& sends_;
    } failing(*host_, sends);
    SealedDeviceSender failing_sender(failing, {}, false);
    std::vector<uint8_t> held;
    EXPECT_EQ(HoldSocketWhileDriverDown(failing, failing_sender, opener, false, held, hold),
              nullptr);
    // The driver socket dialled for a device that could not be told is closed exactly once.
    EXPECT_EQ(closed_, 1);
}

} // namespace
} // namespace quillspring
