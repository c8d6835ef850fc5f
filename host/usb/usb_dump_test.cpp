#include "host/usb/usb_dump.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillspring {
namespace {

// Its own folder: each case may run in a process of its own, at the same time as the others.
struct Folder {
    Folder()
        : path(std::filesystem::temp_directory_path() /
               ("qs-dump-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

TEST(UsbStreamDump, OnlyWithTheMarkerInTheGivenFolder) {
    Folder folder;
    EXPECT_EQ(UsbStreamDump::OpenIfMarked(folder.path, 5), nullptr);
    EXPECT_EQ(UsbStreamDump::OpenIfMarked({}, 5), nullptr);
    std::filesystem::create_directory(folder.path / "usbdump.on"); // not a file
    EXPECT_EQ(UsbStreamDump::OpenIfMarked(folder.path, 5), nullptr);
}

TEST(UsbStreamDump, StopsGrowingAfterTheWriteThatCrossesFourMebibytes) {
    Folder folder;
    std::ofstream(folder.path / "usbdump.on").put('1');
    const std::vector<uint8_t> chunk(300 * 1024, 0x5A);
    {
        const auto dump = UsbStreamDump::OpenIfMarked(folder.path, 77);
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(dump->path(), folder.path / "usbdump-77.bin");
        for (int i = 0; i < 20; ++i) dump->Write(chunk);
    }
    // 13 chunks stay under 4 MiB; the 14th crosses it and is kept whole.
    EXPECT_EQ(std::filesystem::file_size(folder.path / "usbdump-77.bin"), 14u * chunk.size());
}

} // namespace
} // namespace quillspring
