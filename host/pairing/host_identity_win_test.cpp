// identity.key held open by another program, under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/log.h"
#include "host/pairing/host_identity.h"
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

} // namespace
} // namespace quillspring
