/*
 * Tests LoadOrCreateHostSeed and HostIdentitySlot against a temporary folder with the real random
 * source. Each test gets its own TempFolder, and log capture checks the exact messages. Failures
 * are forced by placing directories where files are expected, so that reading or copying those
 * paths fails instead of reporting them missing.
 */
#include "host/pairing/host_identity.h"

#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"
#include "host/pairing/pairing_crypto.h"
#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/temp_folder.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// data() names a subfolder that is not created up front, so the first load also goes through
// folder creation.
class HostIdentityTest : public ::testing::Test {
protected:
    std::filesystem::path data() const { return dir_.path() / "QuillSpringHost"; }
    std::filesystem::path key_file() const { return data() / kIdentityFileName; }

    testing::TempFolder dir_;
    std::array<uint8_t, 32> seed_{};
};

// The second call must read the file back rather than make a new seed, so both seeds match.
TEST_F(HostIdentityTest, AMissingFileGetsANewIdentityThatLaterRunsRead) {
    ASSERT_TRUE(LoadOrCreateHostSeed(data(), seed_, FillRandom));
    const std::string stored = ReadFile(key_file());
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(std::string(seed_.begin(), seed_.end()), stored);

    std::array<uint8_t, 32> again{};
    ASSERT_TRUE(LoadOrCreateHostSeed(data(), again, FillRandom));
    EXPECT_EQ(again, seed_);
}

// The old bytes are kept as identity.key.bad before the new identity goes over them (a second
// damaged file replaces the first copy).
TEST_F(HostIdentityTest, AFileOfTheWrongSizeIsKeptAsBadAndReplaced) {
    // Sizes cover empty, short, one byte short, one byte long and double. Each pass uses a
    // different fill letter, so the .bad check tells the passes apart, and seed_ is overwritten
    // each time.
    for (size_t size : {size_t{0}, size_t{16}, size_t{31}, size_t{33}, size_t{64}}) {
        std::filesystem::create_directories(data());
        const std::string old_bytes(size, static_cast<char>('a' + size % 26));
        WriteFile(key_file(), old_bytes);
        ScopedLogCapture log;
        ASSERT_TRUE(LoadOrCreateHostSeed(data(), seed_, FillRandom)) << size;
        EXPECT_EQ(ReadFile(key_file()), std::string(seed_.begin(), seed_.end())) << size;
        EXPECT_EQ(ReadFile(data() / "identity.key.bad"), old_bytes) << size;
        EXPECT_TRUE(log.Contains("[pair] identity.key holds " + std::to_string(size) +
                                 " bytes, not 32 - making a new host identity (the old file is "
                                 "kept as identity.key.bad)"))
            << log.Text();
    }
}

// Without a copy of the old bytes nothing is written over them: this run goes without pairing.
TEST_F(HostIdentityTest, AWrongSizeFileThatCannotBeKeptIsLeftAndTheLoadFails) {
    // A non-empty directory at identity.key.bad makes the copy fail, so the original 16 bytes must
    // survive.
    std::filesystem::create_directories(data() / "identity.key.bad" / "inside");
    WriteFile(key_file(), std::string(16, 'k'));
    ScopedLogCapture log;
    HostIdentitySlot slot;
    EXPECT_FALSE(slot.Load(data(), false, FillRandom));
    EXPECT_EQ(slot.Get(), nullptr);
    EXPECT_EQ(ReadFile(key_file()), std::string(16, 'k'));
    EXPECT_TRUE(log.Contains("[pair] identity.key holds 16 bytes, not 32, and cannot be kept as "
                             "identity.key.bad (err="))
        << log.Text();
    // The two messages must be adjacent: the failed copy first, then the slot's general failure.
    EXPECT_TRUE(log.Contains("- leaving it as it is\n[pair] FAILED to load the host identity - "
                             "pairing disabled\n"))
        << log.Text();
}

// An identity that exists but cannot be read is never replaced: every paired device knows it.
TEST_F(HostIdentityTest, AnUnreadableFileIsLeftAloneAndTheLoadFails) {
    // A directory named identity.key makes the read fail rather than report NotFound, so nothing
    // may be created over it.
    std::filesystem::create_directories(key_file() / "inside");
    ScopedLogCapture log;
    EXPECT_FALSE(LoadOrCreateHostSeed(data(), seed_, FillRandom));
    EXPECT_TRUE(log.Contains("[pair] cannot read identity.key"));
    EXPECT_TRUE(std::filesystem::is_directory(key_file() / "inside"));
}

TEST_F(HostIdentityTest, AFailingRandomSourceCreatesNothing) {
    ScopedLogCapture log;
    // The random source fails before anything is written, so no file may exist afterwards.
    EXPECT_FALSE(LoadOrCreateHostSeed(data(), seed_, [](std::span<uint8_t>) { return false; }));
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    EXPECT_TRUE(log.Contains("[pair] random source failed - no new host identity"));
}

// The device list holds the same device twice, and the snapshot still counts 2. Four threads race
// Load, and the exact log text (one line) shows that only one of them built the identity.
TEST_F(HostIdentityTest, TheSlotPublishesOneIdentityWithItsStore) {
    std::array<uint8_t, 32> seed;
    seed.fill(7);
    std::filesystem::create_directories(data());
    WriteFile(key_file(), std::string(seed.begin(), seed.end()));
    PairedDevice d;
    d.pk.fill(3);
    d.fp = KeyFingerprint(d.pk);
    WriteFile(data() / kPairedDevicesFileName, SerializePairedDevices({d, d}));

    HostIdentitySlot slot;
    EXPECT_EQ(slot.Get(), nullptr);
    ScopedLogCapture log;
    std::vector<std::thread> loaders;
    for (int i = 0; i < 4; ++i) {
        loaders.emplace_back([&] { EXPECT_TRUE(slot.Load(data(), true, FillRandom)); });
    }
    for (auto& t : loaders) t.join();

    const HostIdentity* identity = slot.Get();
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->seed(), seed);
    EXPECT_EQ(identity->fingerprint(), KeyFingerprint(Ed25519PublicKeyFromSeed(seed)));
    EXPECT_EQ(identity->store().Snapshot().size(), 2u);
    EXPECT_EQ(log.Text(), "[pair] host identity " + identity->fingerprint() +
                              " - 2 paired device(s) (encRequired)\n")
        << "loaded and logged once";
}

// An empty path logs the data-folder message and then the general failure, and publishes nothing.
TEST_F(HostIdentityTest, WithoutADataFolderThereIsNoIdentity) {
    HostIdentitySlot slot;
    ScopedLogCapture log;
    EXPECT_FALSE(slot.Load({}, false, FillRandom));
    EXPECT_EQ(log.Text(), "[pair] the host has no data folder for identity.key\n"
                          "[pair] FAILED to load the host identity - pairing disabled\n");
    EXPECT_EQ(slot.Get(), nullptr);
}

// A directory at identity.key makes the first load fail. Once it is removed, the same slot loads a
// new identity, so a failure is not remembered. The store is empty because no device list exists.
TEST_F(HostIdentityTest, AFailedLoadPublishesNothingAndIsTriedAgain) {
    std::filesystem::create_directories(key_file() / "inside");
    HostIdentitySlot slot;
    {
        ScopedLogCapture log;
        EXPECT_FALSE(slot.Load(data(), false, FillRandom));
        EXPECT_TRUE(log.Contains("[pair] FAILED to load the host identity - pairing disabled\n"));
    }
    EXPECT_EQ(slot.Get(), nullptr);

    std::filesystem::remove_all(key_file());
    ScopedLogCapture log;
    EXPECT_TRUE(slot.Load(data(), false, FillRandom));
    ASSERT_NE(slot.Get(), nullptr);
    EXPECT_TRUE(log.Contains(" - 0 paired device(s)\n"));
}

} // namespace
} // namespace quillspring
