/*
 * Round trips of the marker through a fresh folder under the system temp directory, removed after
 * each test. MarkerBytes reads the raw file, so line endings can be checked byte for byte.
 */
#include "host/update/update_marker.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>

namespace quillspring {
namespace {

class AnnouncedMarker : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps separate runs from sharing a folder.
        dir_ = std::filesystem::temp_directory_path() /
               ("qs-update-marker-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string MarkerBytes() const {
        std::ifstream in(dir_ / "update-announced.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
};

TEST_F(AnnouncedMarker, WritesOneLineAndReadsItBack) {
    EXPECT_EQ(ReadAnnouncedVersion(dir_), "");
    WriteAnnouncedVersion(dir_, "1.2.3");
    EXPECT_EQ(MarkerBytes(), "1.2.3\n"); // LF only, also on Windows
    EXPECT_EQ(ReadAnnouncedVersion(dir_), "1.2.3");
    WriteAnnouncedVersion(dir_, "1.3");
    EXPECT_EQ(MarkerBytes(), "1.3\n");
    EXPECT_EQ(ReadAnnouncedVersion(dir_), "1.3");
}

TEST_F(AnnouncedMarker, ToleratesCrLfAndRefusesGarbage) {
    std::ofstream(dir_ / "update-announced.txt", std::ios::binary) << "1.4\r\n";
    EXPECT_EQ(ReadAnnouncedVersion(dir_), "1.4");
    // The reader keeps 256 of the 5000 digits with no full stop among them; that part exceeds
    // 999999, so the result is "".
    std::ofstream(dir_ / "update-announced.txt", std::ios::binary) << std::string(5000, '7');
    EXPECT_EQ(ReadAnnouncedVersion(dir_), "");
}

TEST_F(AnnouncedMarker, NoDataFolderMeansNoMarker) {
    const auto before = std::filesystem::current_path();
    // Working inside the test folder means any write to a relative path lands there, which the
    // emptiness check at the end would catch.
    std::filesystem::current_path(dir_);
    WriteAnnouncedVersion({}, "1.2.3");
    EXPECT_EQ(ReadAnnouncedVersion({}), "");
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

} // namespace
} // namespace quillspring
