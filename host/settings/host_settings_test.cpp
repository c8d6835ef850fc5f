/*
 * Tests the settings code declared in host_settings.h: the settings.json parser and writer, the
 * bool, port and notice value rules, each layer function, the key tables, record equality and the
 * choice of data folder. Most tests are tables of cases, each run against one function. Many loop
 * over SwitchKeyRows() and use its member pointers to flip fields, so a new row is covered without
 * a new case. With() builds each expected record from the defaults, and the round-trip test uses a
 * fixed seed so that any failure repeats.
 */
#include "host/settings/host_settings.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace quillspring {
namespace {

using Edit = std::function<void(HostSettings&)>;

// Returns the default record with the edit applied. A null edit leaves the defaults unchanged, so
// an empty `{}` in a case table means "nothing changes".
HostSettings With(const Edit& edit) {
    HostSettings s;
    if (edit) edit(s);
    return s;
}

// One parser case. A non-empty error means the parse must fail and return the base unchanged, and
// `expected` is then not consulted.
struct ParseCase {
    const char* name;
    std::string text;
    std::string error; // empty: parses cleanly
    Edit expected;     // applied to the defaults; ignored when an error is expected
};

TEST(ParseSettingsJson, FollowsTheDialect) {
    const ParseCase cases[] = {
        {"empty object with white space and BOM", "\xEF\xBB\xBF \r\n\t{ }\n\t ", "", {}},
        {"switches true and false", R"({"tray": true, "wifi": false})", "",
         [](HostSettings& s) {
             s.tray = true;
             s.wifi = false;
         }},
        {"audio quoted yes", R"({"audio": "yes"})", "", [](HostSettings& s) { s.audio = true; }},
        {"audio bare 0 after 1", R"({"audio": 1, "audio": 0})", "",
         [](HostSettings& s) { s.audio = false; }},
        {"quoted false is off", R"({"stylus": "false"})", "",
         [](HostSettings& s) { s.stylus = false; }},
        {"bare null counts as on", R"({"audio": null})", "",
         [](HostSettings& s) { s.audio = true; }},
        {"port number", R"({"wifiPort": 8080})", "", [](HostSettings& s) { s.wifiPort = 8080; }},
        {"quoted port", R"({"wifiPort": "8081"})", "", [](HostSettings& s) { s.wifiPort = 8081; }},
        {"quoted port with space and sign", R"({"wifiPort": " +80"})", "",
         [](HostSettings& s) { s.wifiPort = 80; }},
        {"port 0 ignored", R"({"wifiPort": 0})", "", {}},
        {"port 70000 ignored", R"({"wifiPort": 70000})", "", {}},
        {"port 12a ignored", R"({"wifiPort": "12a"})", "", {}},
        {"bare language ignored", R"({"language": de-DE})", "", {}},
        {"quoted language applied", R"({"language": "de-DE"})", "",
         [](HostSettings& s) { s.language = "de-DE"; }},
        {"connectNotice valid", R"({"connectNotice": "always"})", "",
         [](HostSettings& s) { s.connectNotice = "always"; }},
        {"connectNotice unknown ignored", R"({"connectNotice": "never"})", "", {}},
        {"connectNotice bare ignored", R"({"connectNotice": off})", "", {}},
        {"unknown key read and ignored", R"({"future": "x\"y", "macro": false})", "",
         [](HostSettings& s) { s.macro = false; }},
        {"last value wins", R"({"tray": true, "tray": false, "tray": "1"})", "",
         [](HostSettings& s) { s.tray = true; }},
        {"escapes", R"({"injectDisplay": "a\nb\tc\\d\"e\/f\bg\u0041\u00e9h"})", "",
         [](HostSettings& s) { s.injectDisplay = "a\nb\tc\\d\"e/fbgAh"; }},
        {"raw UTF-8 kept", "{\"injectDisplay\": \"\xE2\x80\x94\xE6\x97\xA5\"}", "",
         [](HostSettings& s) { s.injectDisplay = "\xE2\x80\x94\xE6\x97\xA5"; }},

        {"empty text", "", "settings file is not a JSON object", {}},
        {"array", "[]", "settings file is not a JSON object", {}},
        {"object then more", R"({} x)", "trailing content after the settings object", {}},
        {"two objects", R"({}{})", "trailing content after the settings object", {}},
        {"members without comma",
         R"({"tray": true "wifi": false})",
         "trailing content after the settings object",
         {}},
        // Not a case the file format names: the report says what is wrong.
        {"missing close",
         R"({"tray": true)",
         "settings object not closed: \"}\" missing at the end",
         {}},
        {"missing close after a quoted value",
         "{\"language\": \"de\" \n",
         "settings object not closed: \"}\" missing at the end",
         {}},
        {"trailing comma", R"({"tray": true,})", "malformed key near offset 14", {}},
        {"bare key", R"({tray: true})", "malformed key near offset 1", {}},
        {"key without colon", R"({"tray" true})", "malformed key near offset 8", {}},
        {"BOM counts in the offset", "\xEF\xBB\xBF{,}", "malformed key near offset 4", {}},
        {"unterminated key", R"({"tray)", "malformed key near offset 1", {}},
        {"nested object", R"({"tray": {"a": 1}})", "malformed value for \"tray\"", {}},
        {"nested array", R"({"x": [1]})", "malformed value for \"x\"", {}},
        {"empty value", R"({"tray": })", "malformed value for \"tray\"", {}},
        {"value at end", R"({"tray":)", "malformed value for \"tray\"", {}},
        {"unterminated value", R"({"language": "de)", "malformed value for \"language\"", {}},
        {"short \\u at the end", R"({"language": "\u12)", "malformed value for \"language\"", {}},
        {"\\u with non-hex digits",
         R"({"language": "\u12G4"})",
         "malformed value for \"language\"",
         {}},
        // Text that is not UTF-8 would reach the log and the console byte for byte.
        {"Latin-1 byte in a text value",
         "{\"injectDisplay\": \"B\xFCro\"}",
         "malformed value for \"injectDisplay\"",
         {}},
        {"stray continuation byte",
         "{\"language\": \"de\x80\"}",
         "malformed value for \"language\"",
         {}},
        {"sequence cut at the end of the value",
         "{\"language\": \"de\xE6\x97\"}",
         "malformed value for \"language\"",
         {}},
        {"overlong slash", "{\"language\": \"\xC0\xAF\"}", "malformed value for \"language\"", {}},
        {"overlong three bytes",
         "{\"language\": \"\xE0\x80\xAF\"}",
         "malformed value for \"language\"",
         {}},
        {"surrogate",
         "{\"injectDisplay\": \"\xED\xA0\x80\"}",
         "malformed value for \"injectDisplay\"",
         {}},
        {"above U+10FFFF",
         "{\"injectDisplay\": \"\xF4\x90\x80\x80\"}",
         "malformed value for \"injectDisplay\"",
         {}},
        {"invalid connectNotice bytes",
         "{\"connectNotice\": \"\xFFwifi\"}",
         "malformed value for \"connectNotice\"",
         {}},
        {"invalid bytes in an unknown key's value",
         "{\"future\": \"\xFE\"}",
         "malformed value for \"future\"",
         {}},
        {"invalid bytes in a bare value",
         "{\"tray\": tr\xFFue}",
         "malformed value for \"tray\"",
         {}},
        {"invalid bytes in a key",
         "{\"tr\xFF"
         "ay\": true}",
         "malformed key near offset 1",
         {}},
        {"a control byte in a key is escaped in the message",
         "{\"a\nb\": {}}",
         "malformed value for \"a\\nb\"",
         {}},
        {"four-byte character kept", "{\"injectDisplay\": \"\xF0\x9F\x96\x8A\"}", "",
         [](HostSettings& s) { s.injectDisplay = "\xF0\x9F\x96\x8A"; }},
    };
    // A base that differs from the defaults, so "nothing applied" is visible.
    HostSettings base;
    // Each kind of key has one field moved off its default: a switch, the port and a text. For
    // example, "port 0 ignored" must leave 1234 here, not the compiled-in 27185.
    base.keepDisplayAwake = true;
    base.wifiPort = 1234;
    base.language = "ja-JP";
    for (const ParseCase& c : cases) {
        // Preset to a non-empty value, so a clean parse must clear `error` itself for the
        // comparison with "" to pass.
        std::string error = "stale";
        const HostSettings got = ParseSettingsJson(c.text, base, error);
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.error.empty()) {
            // A failed parse must give back exactly the base, even when members before the fault
            // were well-formed.
            EXPECT_TRUE(SettingsEqual(got, base)) << c.name << ": all or nothing";
            continue;
        }
        // The edit goes on top of the base, not the defaults, so the three base values must
        // survive every case that does not name them. On a mismatch the serialized result is
        // printed.
        HostSettings expected = base;
        if (c.expected) c.expected(expected);
        EXPECT_TRUE(SettingsEqual(got, expected)) << c.name << "\n" << SerializeSettingsJson(got);
    }
}

// A connectNotice that is dropped is told, escaped and cut short; nothing else is, and a file that
// is not used tells nothing.
TEST(ParseSettingsJson, TellsADroppedConnectNotice) {
    // Expected `ignored` lines per file. The two long cases show the cut: the raw value is kept to
    // 40 bytes ("a", newline, "b" and 37 x's), then escaped and followed by "...". In the second
    // case, 39 x's plus the two-byte é make 41 bytes; the cut backs off to 39 rather than split
    // the character. "unused file" fails on its trailing comma, so nothing is told.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> ignored;
    } cases[] = {
        {"valid", R"({"connectNotice": "off"})", {}},
        {"unknown word",
         R"({"connectNotice": "never"})",
         {"connectNotice \"never\" is not \"wifi\", \"always\" or \"off\" - ignored"}},
        {"unquoted",
         R"({"connectNotice": off})",
         {"connectNotice (unquoted) \"off\" is not \"wifi\", \"always\" or \"off\" - ignored"}},
        {"control bytes and a long value",
         "{\"connectNotice\": \"a\\nb" + std::string(40, 'x') + "\"}",
         {"connectNotice \"a\\nb" + std::string(37, 'x') +
          "...\" is not \"wifi\", \"always\" or \"off\" - ignored"}},
        {"never cut inside a character",
         "{\"connectNotice\": \"" + std::string(39, 'x') + "\xC3\xA9\"}",
         {"connectNotice \"" + std::string(39, 'x') +
          "...\" is not \"wifi\", \"always\" or \"off\" - ignored"}},
        {"unused file", R"({"connectNotice": "never",})", {}},
        {"other dropped values are not told", R"({"wifiPort": 0, "language": de})", {}},
    };
    // `ignored` starts empty for each case and the parsed record is discarded; only the told lines
    // are compared.
    for (const auto& c : cases) {
        std::string error;
        std::vector<std::string> ignored;
        (void)ParseSettingsJson(c.text, HostSettings{}, error, &ignored);
        EXPECT_EQ(ignored, c.ignored) << c.name;
    }
}

// Three valid members come before the trailing comma; the error points at the closing brace after
// it, and none of the three may be applied.
TEST(ParseSettingsJson, AnErrorAfterGoodMembersAppliesNothing) {
    std::string error;
    const HostSettings got =
        ParseSettingsJson(R"({"tray": true, "wifiPort": 9000, "language": "fr-FR",} )", {}, error);
    EXPECT_EQ(error, "malformed key near offset 53");
    EXPECT_TRUE(SettingsEqual(got, HostSettings{}));
}

// Checks the writer's layout: the opening brace, the first two keys in table order with two-space
// indent, and the tail from updateCheck through the three text keys.
TEST(SerializeSettingsJson, WritesEveryKeyInTableOrder) {
    HostSettings s;
    s.tray = true;
    s.wifiPort = 9000;
    s.language = "de-DE";
    const std::string text = SerializeSettingsJson(s);
    // 32 bytes: "{\n" is 2, the tray line with its comma and newline is 16, and the wifi line
    // without its comma is 14.
    EXPECT_EQ(text.substr(0, 32), "{\n  \"tray\": true,\n  \"wifi\": true");
    EXPECT_NE(
        text.find("  \"updateCheck\": true,\n  \"wifiPort\": 9000,\n  \"injectDisplay\": \"\",\n"
                  "  \"language\": \"de-DE\",\n  \"connectNotice\": \"wifi\"\n}\n"),
        std::string::npos)
        << text;
    // One line for the opening brace, 24 key lines and one for the closing brace, each ending in a
    // newline: 26.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26);
}

TEST(JsonEscape, EscapesControlBytesAndLeavesTheRest) {
    EXPECT_EQ(JsonEscape("a\tb\nc\rd\"e\\f"), "a\\tb\\nc\\rd\\\"e\\\\f");
    EXPECT_EQ(JsonEscape(std::string("\x01\x1f\x7f", 3)), "\\u0001\\u001f\x7f");
    EXPECT_EQ(JsonEscape(std::string("\0", 1)), "\\u0000");
    EXPECT_EQ(JsonEscape("\xE6\x97\xA5"), "\xE6\x97\xA5");
}

// Any record survives a write and a read, whatever characters its texts hold (texts are UTF-8).
TEST(SerializeSettingsJson, RoundTripsThroughTheParser) {
    // A fixed seed, so a failing round is the same on every run.
    std::mt19937 random(20240517);
    std::vector<std::string> alphabet = {"\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x96\x8A",
                                         std::string(1, '\0')};
    // Single bytes the writer must escape or that look like JSON structure or escape text ("u0a").
    // NUL is added separately above, because a string built from a char literal stops at the first
    // NUL.
    for (char c : std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f ,:{}[]u0aZ")) {
        alphabet.push_back(std::string(1, c));
    }
    auto random_text = [&] {
        std::string text;
        // 0 to 11 characters drawn from the alphabet, so a text may be empty or several bytes per
        // character.
        const size_t length = random() % 12;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 300; ++round) {
        HostSettings s;
        // Each switch is set at random through its own row, so rows added later are round-tripped
        // too.
        for (const SettingKeyRow& row : SwitchKeyRows()) s.*row.field = random() % 2;
        // Ranges from 1 to 65535; 0 is never drawn, since the parser would drop it and break
        // equality.
        s.wifiPort = static_cast<uint16_t>(1 + random() % 65535);
        s.injectDisplay = random_text();
        s.language = random_text();
        // Cycles through the three valid words only; any other word would be dropped on reading.
        s.connectNotice = round % 3 == 0 ? "off" : round % 3 == 1 ? "always" : "wifi";
        std::string error;
        // The defaults serve as the base; every key is written, so none of the base should show
        // through.
        const HostSettings back = ParseSettingsJson(SerializeSettingsJson(s), {}, error);
        ASSERT_EQ(error, "");
        ASSERT_TRUE(SettingsEqual(back, s)) << SerializeSettingsJson(s);
    }
}

// Only a leading '0' or empty text is off, so "0yes" is off while "false" and "no" are on.
TEST(ParseValues, BoolPortAndNoticeRules) {
    EXPECT_FALSE(ParseBoolText(""));
    EXPECT_FALSE(ParseBoolText("0"));
    EXPECT_FALSE(ParseBoolText("0yes"));
    EXPECT_TRUE(ParseBoolText("false"));
    EXPECT_TRUE(ParseBoolText("no"));
    EXPECT_TRUE(ParseBoolText("1"));

    // An expected value of -1 means rejected. Leading white space, a plus sign and leading zeros
    // are accepted ("00080" gives 80). Trailing white space, a minus sign (even "-0", which is 0
    // and below the range) and digits past 65535 are rejected.
    const std::pair<const char*, int> ports[] = {
        {"1", 1},
        {"65535", 65535},
        {" \t+27185", 27185},
        {"0", -1},
        {"65536", -1},
        {"-80", -1},
        {"", -1},
        {"+", -1},
        {"80 ", -1},
        {"8o", -1},
        {"99999999999999999999999", -1},
        {"00080", 80},
        {"-0", -1},
    };
    for (const auto& [text, expected] : ports) {
        // Preset to 7 so that a rejected text can be shown to leave the output untouched.
        uint16_t port = 7;
        const bool ok = ParsePortText(text, port);
        EXPECT_EQ(ok, expected >= 0) << '"' << text << '"';
        EXPECT_EQ(port, ok ? expected : 7) << '"' << text << '"';
    }

    for (const char* valid : {"wifi", "always", "off"}) EXPECT_TRUE(IsValidConnectNotice(valid));
    // The words are matched exactly, with no case folding and no trimming.
    for (const char* invalid : {"", "WiFi", "on", "always "})
        EXPECT_FALSE(IsValidConnectNotice(invalid));
}

// One command-line case; only ApplySettingsArgv runs, so no implication is applied to `expected`.
struct ArgvCase {
    const char* name;
    std::vector<std::string> args;
    Edit expected; // applied to the defaults, before implications
};

// A switch that takes a value always consumes the next argument. "abc" is eaten and dropped as a
// port while "--tray" after it still applies. "--tray" given to --inject-display or
// --connect-notice becomes, or fails as, that value and never sets tray. Only exact "--name" or
// "--no-name" tokens count, so "--tray=1" is skipped.
TEST(ApplySettingsArgv, ConsumesValuesAndLetsLaterArgumentsWin) {
    const ArgvCase cases[] = {
        {"bad port consumed",
         {"--wifi-port", "abc", "--tray"},
         [](HostSettings& s) { s.tray = true; }},
        {"port at the end ignored",
         {"--tray", "--wifi-port"},
         [](HostSettings& s) { s.tray = true; }},
        {"port applied", {"--wifi-port", "9000"}, [](HostSettings& s) { s.wifiPort = 9000; }},
        {"later wins", {"--tray", "--no-tray"}, {}},
        {"text takes the next argument whatever it is",
         {"--inject-display", "--tray"},
         [](HostSettings& s) { s.injectDisplay = "--tray"; }},
        {"language unchanged",
         {"--language", "pt-BR"},
         [](HostSettings& s) { s.language = "pt-BR"; }},
        {"bad notice consumed", {"--connect-notice", "--tray"}, {}},
        {"good notice",
         {"--connect-notice", "off"},
         [](HostSettings& s) { s.connectNotice = "off"; }},
        {"non-switches skipped",
         {"tray", "-tray", "--tray=1", "--print-settings", "--wait-pid=5"},
         {}},
        {"every switch name",
         {"--no-wifi", "--wifi-only", "--usbmux", "--pair", "--pair-required", "--no-stylus",
          "--no-pen-hid", "--no-wintab", "--wintab-mode", "--no-wintab-auto", "--no-pen-geom",
          "--no-inject-target", "--no-macro", "--no-commit-res", "--no-reposition",
          "--no-keep-awake", "--keep-display-awake", "--audio", "--no-update-check"},
         [](HostSettings& s) {
             // The list names all 19 switches other than tray, each set against its default, so
             // the expected record is every default inverted with tray put back. It keeps wifi off
             // beside wifiOnly, because implications are not applied here.
             for (const SettingKeyRow& row : SwitchKeyRows()) s.*row.field = !(s.*row.field);
             s.tray = false;
         }},
    };
    for (const ArgvCase& c : cases) {
        // Starts from the defaults; the layer must change only what its arguments name.
        const HostSettings got = ApplySettingsArgv({}, c.args);
        EXPECT_TRUE(SettingsEqual(got, With(c.expected))) << c.name << "\n"
                                                          << SerializeSettingsJson(got);
    }
}

// The port 70000 and the notice "sometimes" fail their rules and are dropped. The tray row has no
// variable, so its entry here is never read.
TEST(ApplySettingsEnvironment, ReadsOnlyTheKeysThatHaveAVariable) {
    const std::map<std::string, std::string> env{
        {"QUILLSPRING_AUDIO", "false"}, // anything but a leading 0 is on
        {"QUILLSPRING_STYLUS", "0"},
        {"QUILLSPRING_WIFI_PORT", "70000"},
        {"QUILLSPRING_LANGUAGE", "ko-KR"},
        {"QUILLSPRING_CONNECT_NOTICE", "sometimes"},
        {"QUILLSPRING_TRAY", "1"}, // no such variable
        {"QUILLSPRING_INJECT_DISPLAY", "\\\\.\\DISPLAY2"},
    };
    // Answers the way EnvReader requires: false for a name that is absent or mapped to an empty
    // value.
    const EnvReader reader = [&](const char* name, std::string& value) {
        auto it = env.find(name);
        value = it == env.end() ? "" : it->second;
        return !value.empty();
    };
    const HostSettings got = ApplySettingsEnvironment({}, reader);
    EXPECT_TRUE(SettingsEqual(got, With([](HostSettings& s) {
                                  s.audio = true;
                                  s.stylus = false;
                                  s.language = "ko-KR";
                                  s.injectDisplay = "\\\\.\\DISPLAY2";
                              })));
    // A null reader reads no variable and leaves the record as it came.
    EXPECT_TRUE(SettingsEqual(ApplySettingsEnvironment({}, nullptr), HostSettings{}));
}

// wifiOnly forces wifi on even over an explicit false, and pairRequired forces pairing on. The
// defaults have both implying switches off, so the pass changes nothing there.
TEST(ApplySettingsImplications, WifiOnlyAndPairRequiredForceTheirBase) {
    HostSettings s;
    s.wifi = false;
    s.wifiOnly = true;
    s.pairRequired = true;
    const HostSettings got = ApplySettingsImplications(s);
    EXPECT_TRUE(got.wifi);
    EXPECT_TRUE(got.pairing);
    EXPECT_TRUE(SettingsEqual(ApplySettingsImplications({}), HostSettings{}));
}

// Every key is reachable in every layer it should be, and names are unique: the table is the
// single source, so a row with a typo or a duplicate shows up here.
TEST(SettingKeyTables, AreConsistent) {
    // Duplicate names fail the insert. Switch names of the port and text rows share the set with
    // the boolean ones, so a clash across tables is caught too.
    std::set<std::string> keys, envs, switches;
    size_t count = 0;
    auto add = [&](const char* key, const char* env, const char* switch_name) {
        ++count;
        EXPECT_TRUE(keys.insert(key).second) << key;
        EXPECT_TRUE(switches.insert(switch_name).second) << switch_name;
        if (env) {
            EXPECT_TRUE(envs.insert(env).second) << env;
            EXPECT_EQ(std::string(env).rfind("QUILLSPRING_", 0), 0u) << env;
        }
    };
    for (const SettingKeyRow& row : SwitchKeyRows()) add(row.key, row.env, row.switch_name);
    add(WifiPortKeyRow().key, WifiPortKeyRow().env, WifiPortKeyRow().switch_name);
    for (const TextKeyRow& row : TextKeyRows()) add(row.key, row.env, row.switch_name);
    EXPECT_EQ(count, kSettingKeyCount);
    EXPECT_EQ(envs.size(), 18u); // the six start-up switches have no variable

    // Each switch row drives its own field, and only it, through file, argv and environment.
    for (const SettingKeyRow& row : SwitchKeyRows()) {
        // Each switch is set to the opposite of its default, so a layer that fails to reach it, or
        // reaches another field, leaves a visible difference.
        const HostSettings defaults;
        const bool flipped = !(defaults.*row.field);
        HostSettings expected = defaults;
        expected.*row.field = flipped;

        std::string error;
        // A one-member file with a bare true or false literal.
        const std::string file =
            std::string("{\"") + row.key + "\": " + (flipped ? "true" : "false") + "}";
        EXPECT_TRUE(SettingsEqual(ParseSettingsJson(file, defaults, error), expected)) << row.key;

        // "--name" turns a switch on and "--no-name" turns it off, matching the flipped value.
        const std::string arg = std::string(flipped ? "--" : "--no-") + row.switch_name;
        EXPECT_TRUE(
            SettingsEqual(ApplySettingsArgv(defaults, std::vector<std::string>{arg}), expected))
            << arg;

        // Rows with a null variable name are skipped; for the others, the reader answers only this
        // row's variable.
        if (row.env) {
            const EnvReader reader = [&](const char* name, std::string& value) {
                value = std::string(name) == row.env ? (flipped ? "1" : "0") : "";
                return !value.empty();
            };
            EXPECT_TRUE(SettingsEqual(ApplySettingsEnvironment(defaults, reader), expected))
                << row.env;
        }
    }
}

// Each field is changed alone (switch inverted, text extended by "x", port moved from 27185 to 1),
// and every such change must make the records unequal.
TEST(SettingsEqual, ComparesEveryKey) {
    const HostSettings base;
    EXPECT_TRUE(SettingsEqual(base, base));
    for (const SettingKeyRow& row : SwitchKeyRows()) {
        HostSettings other = base;
        other.*row.field = !(other.*row.field);
        EXPECT_FALSE(SettingsEqual(base, other)) << row.key;
    }
    for (const TextKeyRow& row : TextKeyRows()) {
        HostSettings other = base;
        (other.*row.field) += "x";
        EXPECT_FALSE(SettingsEqual(base, other)) << row.key;
    }
    HostSettings other = base;
    other.wifiPort = 1;
    EXPECT_FALSE(SettingsEqual(base, other));
}

// ChooseHostDataDirectory prefers the environment value and asks the shell only when that value is
// empty. When both are empty, or no shell function is given, it returns an empty path rather than
// a folder at a root.
TEST(DataFolder, StaysInsideTheUsersProfile) {
    const std::filesystem::path env("profile");
    EXPECT_EQ(ChooseHostDataDirectory(env, [] { return std::filesystem::path("shell"); }),
              env / "QuillSpringHost");
    EXPECT_EQ(ChooseHostDataDirectory({}, [] { return std::filesystem::path("shell"); }),
              std::filesystem::path("shell") / "QuillSpringHost");
    // Neither source: no data folder at all rather than one at the drive root.
    EXPECT_TRUE(ChooseHostDataDirectory({}, [] { return std::filesystem::path(); }).empty());
    EXPECT_TRUE(ChooseHostDataDirectory({}, {}).empty());

    // With no folder the result is the bare relative name, so callers must check for an empty
    // folder before using it.
    EXPECT_EQ(SettingsPathInFolder({}), std::filesystem::path("settings.json"));
    EXPECT_EQ(SettingsPathInFolder("data"), std::filesystem::path("data") / "settings.json");
    // A folder with a trailing separator gains no second separator.
    EXPECT_EQ(PathToUtf8(SettingsPathInFolder("data/")), "data/settings.json");
}

} // namespace
} // namespace quillspring
