// settings.json on disk: loading, the layering over it, and the atomic save.
#include <gtest/gtest.h>

#include "host/settings/host_settings.h"
#include "host/settings/settings_test_folder.h"

namespace quillspring {
namespace {

using SettingsFile = SettingsTestFolder;

TEST_F(SettingsFile, MissingFileIsNoError) {
    HostSettings s;
    s.audio = true;
    std::string error = "stale";
    EXPECT_FALSE(LoadSettingsFile(dir() / "settings.json", s, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(s.audio);
    EXPECT_FALSE(LoadSettingsFile(dir() / "no-folder" / "settings.json", s, error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(LoadSettingsFile({}, s, error)); // no data folder
    EXPECT_EQ(error, "");
}

TEST_F(SettingsFile, MalformedFileLeavesTheSettingsUntouched) {
    Write("settings.json", R"({"tray": true, "audio": [1]})");
    HostSettings s;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(dir() / "settings.json", s, error));
    EXPECT_EQ(error, "malformed value for \"audio\"");
    EXPECT_FALSE(s.tray);
}

// Something that exists but cannot be read is not "missing": it must come back as an error, so
// that main keeps a copy and nothing saves defaults over it.
TEST_F(SettingsFile, UnreadableFileIsAnErrorNotAbsent) {
    std::filesystem::create_directories(dir() / "settings.json");
    HostSettings s;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(dir() / "settings.json", s, error));
    EXPECT_EQ(error.rfind("the file could not be read (err=", 0), 0u) << error;
    std::string text;
    EXPECT_EQ(ReadSettingsFileText(dir() / "settings.json", text, error),
              SettingsFileRead::Unreadable);
}

TEST_F(SettingsFile, LayersApplyInOrderWithImplicationsLast) {
    Write("settings.json",
          R"({"tray": true, "audio": true, "wifiPort": 9000, "wifi": false, "language": "de-DE"})");
    const EnvReader env = [](const char* name, std::string& value) {
        value = std::string(name) == "QUILLSPRING_AUDIO"       ? "0"
                : std::string(name) == "QUILLSPRING_WIFI_PORT" ? "9001"
                                                               : "";
        return !value.empty();
    };
    std::string error;
    const std::vector<std::string> args{"--wifi-port", "9002", "--wifi-only", "--no-tray"};
    const HostSettings s = LoadHostSettings(dir() / "settings.json", args, env, error);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(s.tray);        // argv over file
    EXPECT_FALSE(s.audio);       // environment over file
    EXPECT_EQ(s.wifiPort, 9002); // argv over environment over file
    EXPECT_EQ(s.language, "de-DE");
    EXPECT_TRUE(s.wifiOnly);
    EXPECT_TRUE(s.wifi); // implied by wifiOnly, over the file's false
}

TEST_F(SettingsFile, MalformedFileStillLetsTheOtherLayersApply) {
    Write("settings.json", R"({"tray": true} trailing)");
    std::string error;
    const HostSettings s =
        LoadHostSettings(dir() / "settings.json", std::vector<std::string>{"--audio"}, {}, error);
    EXPECT_EQ(error, "trailing content after the settings object");
    EXPECT_FALSE(s.tray);
    EXPECT_TRUE(s.audio);
}

TEST_F(SettingsFile, SaveCreatesTheFolderAndTwoSavesLeaveOneFile) {
    const std::filesystem::path path = dir() / "a" / "b" / "settings.json";
    HostSettings s;
    s.language = "zh-TW";
    ASSERT_TRUE(SaveSettingsFile(path, s));
    s.wifiPort = 4000;
    ASSERT_TRUE(SaveSettingsFile(path, s));
    EXPECT_EQ(FilesIn(path.parent_path()), std::vector<std::string>{"settings.json"});
    HostSettings loaded;
    std::string error;
    ASSERT_TRUE(LoadSettingsFile(path, loaded, error));
    EXPECT_TRUE(SettingsEqual(loaded, s));
}

TEST_F(SettingsFile, FailedSaveKeepsWhatWasThereAndRemovesTheTemporary) {
    // A folder in the file's place makes the final move fail.
    std::filesystem::create_directories(dir() / "settings.json" / "inside");
    EXPECT_FALSE(SaveSettingsFile(dir() / "settings.json", HostSettings{}));
    EXPECT_TRUE(std::filesystem::is_directory(dir() / "settings.json" / "inside"));
    EXPECT_EQ(FilesIn(dir()), std::vector<std::string>{"settings.json"});

    // A parent that is a file cannot be created as a folder.
    Write("blocker", "x");
    EXPECT_FALSE(SaveSettingsFile(dir() / "blocker" / "settings.json", HostSettings{}));
    EXPECT_FALSE(SaveSettingsFile({}, HostSettings{}));
}

} // namespace
} // namespace quillspring
