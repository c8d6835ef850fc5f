// A fresh folder per test for the settings tests that touch files.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillspring {

// Each test gets its own folder under the system temp directory. The folder is named from the
// suite and test names, so no two tests share files.
class SettingsTestFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("qs-settings-") + info->test_suite_name() + "-" + info->name());
        // An earlier run that ended badly may have left this folder behind, so it is cleared
        // before it is recreated empty. These overloads throw std::filesystem::filesystem_error on
        // failure.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a file that is still held open from throwing out of
        // teardown. Anything left behind is removed by the next SetUp.
        std::filesystem::remove_all(dir_, ec);
    }

    const std::filesystem::path& dir() const { return dir_; }

    void Write(const std::string& name, const std::string& text) const {
        // Binary mode writes the text byte for byte, with no newline translation. The temporary
        // stream flushes and closes at the end of the statement.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    static std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator gives no fixed order, so the names are sorted and tests can compare
        // them with a fixed vector.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path dir_;
};

} // namespace quillspring
