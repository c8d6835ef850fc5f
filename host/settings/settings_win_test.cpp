// The Windows side of the settings: wide environment reads, the data folder, and a settings file
// that another program holds open.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/settings/host_settings.h"
#include "host/settings/settings_test_folder.h"

namespace quillspring {
namespace {

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t old[32768];
        const DWORD got = GetEnvironmentVariableW(name, old, 32768);
        had_ = got > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        if (had_) old_.assign(old, got);
        SetEnvironmentVariableW(name, value);
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

private:
    const wchar_t* name_;
    bool had_ = false;
    std::wstring old_;
};

TEST(SettingsEnvironment, ReadsValuesOutsideTheAnsiCodePage) {
    ScopedEnv language(L"QUILLSPRING_LANGUAGE", L"\u65e5\u672c-\u00e9");
    std::string value;
    ASSERT_TRUE(GetEnvValue("QUILLSPRING_LANGUAGE", value));
    EXPECT_EQ(value, "\xE6\x97\xA5\xE6\x9C\xAC-\xC3\xA9");

    ScopedEnv empty(L"QUILLSPRING_TEST_EMPTY", L"");
    EXPECT_FALSE(GetEnvValue("QUILLSPRING_TEST_EMPTY", value));
    EXPECT_FALSE(GetEnvValue("QUILLSPRING_TEST_NEVER_SET", value));

    std::wstring long_value(3000, L'x');
    ScopedEnv big(L"QUILLSPRING_INJECT_DISPLAY", long_value.c_str());
    ASSERT_TRUE(GetEnvValue("QUILLSPRING_INJECT_DISPLAY", value));
    EXPECT_EQ(value, std::string(3000, 'x'));
}

TEST(SettingsEnvironment, DataFolderFollowsLocalAppDataOrTheShell) {
    {
        ScopedEnv local(L"LOCALAPPDATA", L"C:\\Users\\J\u00f6rg \u4e2d\\AppData\\Local");
        EXPECT_EQ(HostDataDirectory().wstring(),
                  L"C:\\Users\\J\u00f6rg \u4e2d\\AppData\\Local\\QuillSpringHost");
        EXPECT_EQ(SettingsFilePath().wstring(),
                  L"C:\\Users\\J\u00f6rg \u4e2d\\AppData\\Local\\QuillSpringHost\\settings.json");
    }
    {
        ScopedEnv local(L"LOCALAPPDATA", nullptr);
        const std::wstring folder = HostDataDirectory().wstring();
        // The shell's folder inside the profile, never a folder at the root of a drive.
        ASSERT_GT(folder.size(), 20u) << PathToUtf8(folder);
        EXPECT_EQ(folder.substr(folder.size() - 16), L"\\QuillSpringHost");
        EXPECT_NE(folder.substr(1), L":\\QuillSpringHost");
    }
}

using SettingsHeldOpen = SettingsTestFolder;

TEST_F(SettingsHeldOpen, FileOpenedWithoutSharingIsAnErrorNotAbsent) {
    Write("settings.json", R"({"tray": true})");
    const std::wstring path = (dir() / "settings.json").wstring();
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HostSettings s;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(dir() / "settings.json", s, error));
    EXPECT_EQ(error, "the file could not be read (err=32)"); // sharing violation
    CloseHandle(held);
    EXPECT_TRUE(LoadSettingsFile(dir() / "settings.json", s, error));
    EXPECT_TRUE(s.tray);
}

// An editor holding the file open without delete sharing makes the final move fail: the old text
// stays and no temporary file is left behind.
TEST_F(SettingsHeldOpen, SaveThatCannotReplaceKeepsTheOldFile) {
    Write("settings.json", R"({"language": "ko-KR"})");
    const std::wstring path = (dir() / "settings.json").wstring();
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SaveSettingsFile(dir() / "settings.json", HostSettings{}));
    CloseHandle(held);
    EXPECT_EQ(FilesIn(dir()), std::vector<std::string>{"settings.json"});
    HostSettings s;
    std::string error;
    ASSERT_TRUE(LoadSettingsFile(dir() / "settings.json", s, error));
    EXPECT_EQ(s.language, "ko-KR");
}

} // namespace
} // namespace quillspring
