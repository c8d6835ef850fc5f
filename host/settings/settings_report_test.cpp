// The --print-settings report: origins found by the probe records, and its exact text.
#include <gtest/gtest.h>
#include <map>

#include "host/settings/host_settings.h"
#include "host/settings/settings_test_folder.h"

namespace quillspring {
namespace {

class SettingsReport : public SettingsTestFolder {
protected:
    // The map is copied into the reader. A missing name and an empty value both report the
    // variable as unset, and value is overwritten on every call.
    EnvReader Env(std::map<std::string, std::string> values) {
        return [values](const char* name, std::string& value) {
            auto it = values.find(name);
            value = it == values.end() ? "" : it->second;
            return !value.empty();
        };
    }
    std::filesystem::path Path() const { return dir() / "settings.json"; }
};

// File, environment and argv all take part here. Argv "--tray --no-tray" overrides the file's tray
// with false, QUILLSPRING_AUDIO=0 overrides the file's audio, and the wifiOnly implication undoes
// "--no-wifi". Seven rows get an origin other than default (tray, wifi, wifiOnly, audio, wifiPort,
// language, connectNotice), which leaves 17 of 24.
TEST_F(SettingsReport, NamesTheLayerOfEveryKey) {
    Write("settings.json", R"({"tray": true, "audio": true, "language": "de-DE"})");
    const std::vector<std::string> args{"--tray",    "--no-tray",        "--wifi-only",
                                        "--no-wifi", "--connect-notice", "off"};
    const ResolvedHostSettings r = ResolveHostSettings(
        Path(), args, Env({{"QUILLSPRING_AUDIO", "0"}, {"QUILLSPRING_WIFI_PORT", "9001"}}));
    EXPECT_TRUE(r.file_opened);
    EXPECT_EQ(r.file_error, "");
    const std::string expected =
        "[bridge] settings: resolved configuration\n"
        "  file: " +
        PathToUtf8(Path()) +
        " (loaded)\n"
        "  precedence: defaults -> settings.json -> QUILLSPRING_* -> argv\n"
        "\n"
        "  key               value    from\n"
        "  ----------------  -------  ------------------------\n"
        "  tray              false    argv --no-tray\n"
        "  wifi              true     implied by wifiOnly\n"
        "  wifiOnly          true     argv --wifi-only\n"
        "  usbmux            false    default\n"
        "  pairing           false    default\n"
        "  pairRequired      false    default\n"
        "  stylus            true     default\n"
        "  penHid            true     default\n"
        "  wintab            true     default\n"
        "  wintabMode        false    default\n"
        "  wintabAuto        true     default\n"
        "  penGeom           true     default\n"
        "  injectTarget      true     default\n"
        "  macro             true     default\n"
        "  commitRes         true     default\n"
        "  reposition        true     default\n"
        "  keepAwake         true     default\n"
        "  keepDisplayAwake  false    default\n"
        "  audio             false    env QUILLSPRING_AUDIO\n"
        "  updateCheck       true     default\n"
        "  wifiPort          9001     env QUILLSPRING_WIFI_PORT\n"
        "  injectDisplay     \"\"       default\n"
        "  language          \"de-DE\"  settings.json\n"
        "  connectNotice     \"off\"    argv --connect-notice\n"
        "\n"
        "  17 of 24 keys are at their compiled-in defaults; the rest are listed above\n";
    // Compares the whole text, so any change to padding, column widths or wording breaks this
    // test. The value column is 7 wide because of "de-DE" in quotes.
    EXPECT_EQ(FormatSettingsReport(r), expected);
}

TEST_F(SettingsReport, AllDefaultsWithoutAFile) {
    // No file is written, so the read reports Absent and every key keeps its default origin.
    const ResolvedHostSettings r = ResolveHostSettings(Path(), {}, Env({}));
    EXPECT_FALSE(r.file_opened);
    const std::string text = FormatSettingsReport(r);
    EXPECT_NE(text.find("  file: " + PathToUtf8(Path()) + " (not present)\n"), std::string::npos);
    // Without "de-DE" the widest value is "wifi" in quotes, so the value column shrinks to 6.
    EXPECT_NE(text.find("\n  key               value   from\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  connectNotice     \"wifi\"  default\n"), std::string::npos) << text;
    const std::string last = "\n\n  all 24 keys are at their compiled-in defaults\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(SettingsReport, MalformedFileIsIgnoredAsAWhole) {
    // The object itself is well formed, but the trailing x makes the whole file ignored, so tray
    // stays at its default even though the text sets it.
    Write("settings.json", R"({"tray": true, "audio": true} x)");
    const ResolvedHostSettings r =
        ResolveHostSettings(Path(), std::vector<std::string>{"--pair-required"}, Env({}));
    // file_opened stays true because the bytes were read; only their content was refused.
    EXPECT_TRUE(r.file_opened);
    EXPECT_FALSE(r.settings.tray);
    const std::string text = FormatSettingsReport(r);
    EXPECT_NE(text.find(" (IGNORED: trailing content after the settings object)\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  tray              false   default\n"), std::string::npos) << text;
    // The implication is still reported with the file ignored, since it comes from argv alone.
    EXPECT_NE(text.find("\n  pairing           true    implied by pairRequired\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  pairRequired      true    argv --pair-required\n"), std::string::npos);
}

TEST_F(SettingsReport, UnreadableFileIsReportedNotTakenForAbsent) {
    // A folder at the file's path is expected to make the read fail rather than report the file
    // missing. The report must then say IGNORED instead of not present.
    std::filesystem::create_directories(Path());
    const ResolvedHostSettings r = ResolveHostSettings(Path(), {}, Env({}));
    EXPECT_FALSE(r.file_opened);
    EXPECT_NE(FormatSettingsReport(r).find(" (IGNORED: the file could not be read (err="),
              std::string::npos);
}

// A switch set to its default by a layer still counts for that layer; texts are shown escaped;
// a text switch's detail is the switch itself, and a later layer hides an earlier one.
TEST_F(SettingsReport, DetailsAndValues) {
    // The environment gives language fr-FR and argv gives x\ty. Argv applies last and wins, and
    // its tab is shown escaped.
    Write("settings.json", R"({"wifi": true, "injectDisplay": "a\"b"})");
    // --wifi-port consumes bad and refuses it, so --macro is still read as a switch and the port
    // stays at its default.
    const std::vector<std::string> args{"--language", "x\ty", "--wifi-port", "bad", "--macro"};
    const ResolvedHostSettings r =
        ResolveHostSettings(Path(), args, Env({{"QUILLSPRING_LANGUAGE", "fr-FR"}}));
    std::map<std::string, SettingOriginRow> rows;
    for (const SettingOriginRow& row : r.rows) rows[row.key] = row;
    // Checks that the row list holds one row per key before the map lookups below.
    ASSERT_EQ(r.rows.size(), kSettingKeyCount);
    EXPECT_EQ(rows["wifi"].origin, SettingOrigin::SettingsFile);
    EXPECT_EQ(rows["injectDisplay"].value, "\"a\\\"b\"");
    EXPECT_EQ(rows["language"].origin, SettingOrigin::CommandLine);
    EXPECT_EQ(rows["language"].detail, "--language");
    EXPECT_EQ(rows["language"].value, "\"x\\ty\"");
    EXPECT_EQ(rows["macro"].origin, SettingOrigin::CommandLine); // on by default, still argv
    EXPECT_EQ(rows["macro"].detail, "--macro");
    EXPECT_EQ(rows["wifiPort"].origin, SettingOrigin::Default); // "bad" was not accepted
}

} // namespace
} // namespace quillspring
