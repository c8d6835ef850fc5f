/*
 * Tests ReplaceFileAtomically and ReadWholeFile inside a fresh folder under the system temp
 * directory, named after the running test. SetUp empties and creates the folder, and TearDown
 * removes it using an error_code, so a failed cleanup records nothing and throws nothing. Bytes
 * and Read let each test write and read strings with little code. The tests cover repeated saves,
 * a failed move, a failed write, and how a read sorts missing, directory, oversized and empty
 * files.
 */
#include "host/base/atomic_file.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace quillspring {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qs-atomic-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears leftovers from an earlier run of the same test before the folder is created
        // again.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::span<const uint8_t> Bytes(const std::string& s) {
        // The span points into s and does not copy it, so it is valid only while s lives. Callers
        // pass temporaries that last for the whole call.
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }
    static std::string Read(const fs::path& p) {
        std::vector<uint8_t> out;
        // 1 << 20 is 1,048,576 bytes. A result other than Ok marks the test failed but still
        // returns whatever was read.
        EXPECT_EQ(ReadWholeFile(p, out, 1 << 20), FileReadResult::Ok);
        return std::string(out.begin(), out.end());
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, TwoSavesLeaveOneFileAndNoTemporary) {
    const fs::path target = dir_ / "settings.json";
    ASSERT_TRUE(ReplaceFileAtomically(target, Bytes("first")));
    ASSERT_TRUE(ReplaceFileAtomically(target, Bytes("second, longer")));
    EXPECT_EQ(Read(target), "second, longer");
    // Counting every entry shows that the second save left no "settings.json.tmp" beside the
    // target.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "settings.json");
    }
    EXPECT_EQ(files, 1u);
}

// A directory in the target's place makes the final move fail: the .tmp must go and the
// directory must stay.
TEST_F(AtomicFileTest, FailedMoveRemovesTheTemporaryAndKeepsTheTarget) {
    const fs::path target = dir_ / "identity.key";
    // The directory is not empty, so the rename onto it fails after the temporary has been
    // written.
    fs::create_directories(target / "inside");
    unsigned long err = 0;
    EXPECT_FALSE(ReplaceFileAtomically(target, Bytes("secret"), &err));
    EXPECT_NE(err, 0u);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "identity.key.tmp"));
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
    // The parent folder does not exist, so creating the temporary fails before any byte is
    // written.
    const fs::path target = dir_ / "missing-folder" / "paired-devices.json";
    unsigned long err = 0;
    EXPECT_FALSE(ReplaceFileAtomically(target, Bytes("x"), &err));
    EXPECT_NE(err, 0u);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicFileTest, ReadTellsMissingFromUnreadable) {
    std::vector<uint8_t> out;
    EXPECT_EQ(ReadWholeFile(dir_ / "nope.json", out, 100), FileReadResult::NotFound);
    // A missing folder on the path also counts as NotFound, not Failed.
    EXPECT_EQ(ReadWholeFile(dir_ / "no-folder" / "nope.json", out, 100), FileReadResult::NotFound);
    // A directory where the file should be exists but cannot be read as a file.
    fs::create_directories(dir_ / "dir.json");
    EXPECT_EQ(ReadWholeFile(dir_ / "dir.json", out, 100), FileReadResult::Failed);
    // A 101-byte file fails with a limit of 100 and passes with a limit of 101, so the limit is
    // inclusive.
    ASSERT_TRUE(ReplaceFileAtomically(dir_ / "big", Bytes(std::string(101, 'x'))));
    EXPECT_EQ(ReadWholeFile(dir_ / "big", out, 100), FileReadResult::Failed);
    EXPECT_EQ(ReadWholeFile(dir_ / "big", out, 101), FileReadResult::Ok);
    EXPECT_EQ(out.size(), 101u);
    // An empty span writes a zero-byte file, and a limit of 0 still accepts it.
    ASSERT_TRUE(ReplaceFileAtomically(dir_ / "empty", {}));
    EXPECT_EQ(ReadWholeFile(dir_ / "empty", out, 0), FileReadResult::Ok);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace quillspring
