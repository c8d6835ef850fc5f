// identity.key and paired-devices.json held open by another program, under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/pairing/host_identity.h"
#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/temp_folder.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {
namespace {

// A backup or antivirus program that opens the file without sharing makes it unreadable for a
// while; the host must not make a new identity over it.
TEST(HostIdentityWin, AFileLockedByAnotherProgramIsNotReplaced) {
    testing::TempFolder dir;
    const auto file = dir.path() / kIdentityFileName;
    const std::string original(32, 'S');
    testing::WriteFile(file, original);

    HANDLE lock = CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    std::array<uint8_t, 32> seed{};
    {
        ScopedLogCapture log;
        EXPECT_FALSE(LoadOrCreateHostSeed(dir.path(), seed, FillRandom));
        EXPECT_TRUE(log.Contains("[pair] cannot read identity.key (err=32)"));
    }
    CloseHandle(lock);
    EXPECT_EQ(testing::ReadFile(file), original);

    ASSERT_TRUE(LoadOrCreateHostSeed(dir.path(), seed, FillRandom));
    EXPECT_EQ(std::string(seed.begin(), seed.end()), original);
}

// The list of approved devices, likewise: while it cannot be read this run starts with none, and
// nothing written in the run (a device the owner approves) goes over the list. It is not taken for
// damaged either: no .bad copy.
TEST(PairedDeviceStoreWin, AListLockedByAnotherProgramIsNeverWrittenOver) {
    testing::TempFolder dir;
    const auto file = dir.path() / kPairedDevicesFileName;
    PairedDevice approved;
    approved.pk.fill(0x5C);
    approved.fp = KeyFingerprint(approved.pk);
    approved.label = "Desk tablet";
    const std::string original = SerializePairedDevices({approved});
    testing::WriteFile(file, original);

    HANDLE lock = CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    {
        ScopedLogCapture log;
        auto store = PairedDeviceStore::OpenFile(dir.path());
        EXPECT_TRUE(store->Snapshot().empty());
        EXPECT_TRUE(log.Contains("[pair] cannot read paired-devices.json (err=32) - starting with "
                                 "no paired devices and leaving the file as it is\n"))
            << log.Text();
        std::array<uint8_t, 32> newcomer;
        newcomer.fill(0x6D);
        EXPECT_FALSE(store->Pin(newcomer, "Phone", 1, "", "").saved);
        EXPECT_EQ(store->Snapshot().size(), 1u) << "served for this run";
    }
    CloseHandle(lock);
    EXPECT_EQ(testing::ReadFile(file), original);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "paired-devices.json.bad"));
    EXPECT_EQ(PairedDeviceStore::OpenFile(dir.path())->Snapshot(),
              std::vector<PairedDevice>{approved});
}

} // namespace
} // namespace quillspring
