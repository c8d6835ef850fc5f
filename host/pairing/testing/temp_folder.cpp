/*
 * Test helpers: a folder that lives exactly as long as its object, plus whole-file binary write
 * and read.
 */
#include "host/pairing/testing/temp_folder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillspring::testing {

TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    // The clock count plus a process-wide counter keeps names apart even when two folders are made
    // in the same tick.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("qs-pairing-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked after the write, so a failure to open and a failure to write
    // both throw.
    if (!out) throw std::runtime_error("cannot write a test file");
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace quillspring::testing
