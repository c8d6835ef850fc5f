/*
 * Checks the portable report formatter and its rules against fixed inputs. It covers whole-report
 * texts for format 1, value sanitising, FILETIME formatting, log-line selection and secret hiding,
 * the Windows version text, device filtering and the service state. Two helpers build numbered
 * logs and count line feeds, which the log tests use to check how many lines a selection kept. The
 * log tests also run thousands of seeded random byte strings through the selectors to check that
 * any input gives bounded output ending in a line feed.
 */
#include "host/support/support_report.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace quillspring {
namespace {

std::string NumberedLines(int count, const char* end = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + end;
    return text;
}

// Counts line feeds only, so a last line without one is not counted; selections are checked to end
// in a line feed, so for them this equals their line count.
int CountLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// The multi-line value shows how sanitising works: each line feed becomes a blank, so "{\n  "
// reads "{" plus three blanks, and the blank from the final line feed is trimmed. An empty value
// reads "(none)" and the empty adapter text adds no line. A log block shows its limit before its
// text, its note in parentheses when the text is empty, or "(empty)" when the note is empty too.
TEST(SupportReport, FormatsSectionsAndLogBlocks) {
    const std::vector<SupportSection> sections = {
        {"app", {{"version", "1.0.17.0"}, {"current", "{\n  \"tray\": true\n}\n"}}},
        {"service", {{"QuillSpringKeeper", ""}}},
    };
    const std::vector<SupportLogEntry> logs = {
        {"host", "a\nb\n", 400, ""},
        {"host, notable lines", "", 200, "no notable lines"},
        {"service", "", 150, ""},
    };
    const std::string app_block =
        FormatAppBlock("QuillSpring", "1.0.17", 0, "Windows 10.0.19045.0 (x64)", "");
    EXPECT_EQ(FormatSupportReport("QuillSpring", app_block, sections, logs),
              "QuillSpring support report (format 1)\n"
              "\xE2\x80\x94\n"
              "App: QuillSpring 1.0.17 (build 0)\n"
              "Windows 10.0.19045.0 (x64)\n"
              "\n[app]\n"
              "version: 1.0.17.0\n"
              "current: {   \"tray\": true }\n"
              "\n[service]\n"
              "QuillSpringKeeper: (none)\n"
              "\n[log: host]\n"
              "(last 400 lines at most)\n"
              "a\nb\n"
              "\n[log: host, notable lines]\n"
              "(no notable lines)\n"
              "\n[log: service]\n"
              "(empty)\n");
}

// The whole of format 1 from fixed values: every key, in order, with its fixed texts.
TEST(SupportReport, ComposesTheWholeReportFromPlainValues) {
    SupportReportInput in;
    in.windows_text = "Windows 10.0.22631.2861 (23H2, Windows 11 Pro, x64)";
    in.adapter_text = "Wine Adapter";
    in.executable = "C:\\Program Files\\QuillSpring\\quillspring_host.exe";
    in.installed_copy = true;
    in.tray_mode = true;
    in.ui_language_tag = "de-DE";
    in.language_setting = "de-DE";
    in.start_at_sign_in = false;
    in.log_file = "C:\\Users\\p\\AppData\\Local\\QuillSpringHost\\quillspring-bridge.log";
    in.now = 133537247990000000ull; // 2024-02-29T23:59:59Z
    // The log is 5000 bytes and reads "4 KB": 5000 / 1024 is 4.88, rounded down.
    in.log_written = std::make_pair(133537247990000000ull, uint64_t{5000});
    in.process_uptime_min = 12;
    in.system_sections = {{"os", {{"version", in.windows_text}}},
                          {"service", {{"QuillSpringKeeper", "not installed"}}}};
    // State 4 reads "waiting for the display driver"; HostStateName gives "unknown" outside its
    // range.
    in.usb_bridge_state = 4;
    in.usb_device = "Pixel 8";
    in.usb_session_open = true;
    // An open USB session with an empty version reads "not reported (level 0)".
    in.usb_version = "";
    in.bytes_sent = 123456;
    in.last_stream_encoder = "hardware";
    in.wifi_enabled = true;
    in.wifi_listening_port = 27190;
    in.wifi_sessions = 2;
    in.held_sessions = 1;
    // A session with an empty name reads "(unnamed)" both in the session list and in the device
    // versions line, and its empty version reads "not reported (level 0)".
    in.sessions = {{"Galaxy Tab", "3.2.0 (level 7)"}, {"", ""}};
    // With the usbmux tier on and its service unreachable, the line reads "on" followed by the
    // missing-app note.
    in.usbmux_on = true;
    in.usbmux_unreachable = true;
    in.identity_loaded = true;
    in.encryption_required = true;
    in.paired_devices = 3;
    in.public_networks = 1;
    in.advisory_flags = 2;
    in.wintab_slot = std::make_pair(std::string("taken"), std::string("Wacom"));
    in.settings_file = "C:\\Users\\p\\AppData\\Local\\QuillSpringHost\\settings.json";
    in.restart_pending = true;
    in.settings_json = "{\n  \"wifiPort\": 27191\n}\n";
    // Only the logs given appear, since ComposeSupportReport adds no log block of its own; a note
    // from reading is shown in parentheses.
    in.logs = {{"service", "", 150, "not found"}};

    // System sections come between [app] and [host state], in their given order. An empty cpu
    // encoder cause reads "n/a", and the settings JSON is flattened by the same sanitising as any
    // other value.
    EXPECT_EQ(ComposeSupportReport(in),
              "QuillSpring support report (format 1)\n"
              "\xE2\x80\x94\n"
              "App: QuillSpring 1.0.17 (build 0)\n"
              "Windows 10.0.22631.2861 (23H2, Windows 11 Pro, x64)\n"
              "Wine Adapter\n"
              "\n[app]\n"
              "version: 1.0.17.0\n"
              "executable: C:\\Program Files\\QuillSpring\\quillspring_host.exe\n"
              "installed copy: yes\n"
              "tray mode: yes\n"
              "ui language: de-DE (picked: de-DE)\n"
              "start at sign-in: no\n"
              "log file: C:\\Users\\p\\AppData\\Local\\QuillSpringHost\\quillspring-bridge.log\n"
              "report made: 2024-02-29T23:59:59Z\n"
              "log last written: 2024-02-29T23:59:59Z, 4 KB\n"
              "process uptime: 12 min\n"
              "\n[os]\n"
              "version: Windows 10.0.22631.2861 (23H2, Windows 11 Pro, x64)\n"
              "\n[service]\n"
              "QuillSpringKeeper: not installed\n"
              "\n[host state]\n"
              "usb bridge: waiting for the display driver\n"
              "usb device: Pixel 8\n"
              "usb session open: yes\n"
              "bytes sent (usb): 123456\n"
              "encoder (last stream): hardware\n"
              "cpu encoder cause: n/a\n"
              "wifi enabled: yes\n"
              "wifi listening: yes, port 27190\n"
              "wifi sessions: 2 (Galaxy Tab, (unnamed))\n"
              "wifi sessions holding (driver down): 1\n"
              "iphone over usb: on, Apple Devices app missing\n"
              "pairing: on, required\n"
              "paired devices: 3\n"
              "public networks (firewall blocks wifi): 1\n"
              "advisory flags: 2\n"
              "wintab slot: taken (Wacom)\n"
              "usb device version: not reported (level 0)\n"
              "wifi device versions: Galaxy Tab: 3.2.0 (level 7), (unnamed): not reported "
              "(level 0)\n"
              "\n[settings]\n"
              "file: C:\\Users\\p\\AppData\\Local\\QuillSpringHost\\settings.json\n"
              "file unreadable at start: no\n"
              "restart pending: yes\n"
              "current: {   \"wifiPort\": 27191 }\n"
              "\n[log: service]\n"
              "(not found)\n");
}

// A default input shows every fallback text: zero or empty values read as idle states rather than
// dropping their line. The only exception is the log write line, which is absent when log_written
// is unset. An empty language setting reads "(follows Windows)", and a FILETIME of 0 is the start
// of its scale.
TEST(SupportReport, HostStateFallbacksOfAnIdleProcess) {
    SupportReportInput in;
    in.ui_language_tag = "en-US";
    in.now = 0;
    const std::string report = ComposeSupportReport(in);
    for (const char* line : {
             "ui language: en-US (follows Windows)\n",
             "report made: 1601-01-01T00:00:00Z\n",
             "usb bridge: searching (no USB device)\n",
             "usb device: none\n",
             "encoder (last stream): no stream since start\n",
             "wifi listening: no\n",
             "wifi sessions: 0\n",
             "iphone over usb: off\n",
             "pairing: off\n",
             "paired devices: 0\n",
             "public networks (firewall blocks wifi): unknown\n",
             "wintab slot: no service\n",
             "usb device version: no session\n",
             "wifi device versions: no session\n",
             "log file: (none)\n",
         }) {
        // Each expected line is searched for with its line feed, so a longer value on that key
        // would not match.
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(report.find("log last written"), std::string::npos);
}

// Only line breaks become blanks, and only trailing blanks are trimmed: "\r\n" gives two blanks, a
// leading blank and a trailing tab stay, and an all-blank value reads "(none)".
TEST(SupportReport, SanitizesValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "(none)"}, {"   ", "(none)"},  {"a\r\nb", "a  b"},
        {"a  \n", "a"}, {" lead", " lead"}, {"tab\t", "tab\t"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SanitizeReportValue(in), out) << in;
}

// Ticks are 100 ns, so one second is 10,000,000 ticks. 116444736000000000 is the Unix epoch, and
// one second less checks that the day, month and year carry downward.
TEST(SupportReport, FormatsUtcTimes) {
    EXPECT_EQ(FormatIsoUtc(0), "1601-01-01T00:00:00Z");
    EXPECT_EQ(FormatIsoUtc(133537247990000000ull), "2024-02-29T23:59:59Z");
    EXPECT_EQ(FormatIsoUtc(116444736000000000ull), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatIsoUtc(116444735990000000ull), "1969-12-31T23:59:59Z");
    // HostStateName is checked on both sides of its range.
    EXPECT_STREQ(HostStateName(2), "streaming");
    EXPECT_STREQ(HostStateName(5), "unknown");
    EXPECT_STREQ(HostStateName(-1), "unknown");
}

// The 401-line case drops exactly the first line, so the window is counted from the end.
TEST(SupportLogs, LastLinesKeepsTheWindowsEnd) {
    EXPECT_EQ(LastLines(NumberedLines(400), 400, false), NumberedLines(400));
    const std::string last = LastLines(NumberedLines(401), 400, false);
    EXPECT_EQ(CountLines(last), 400);
    EXPECT_EQ(last.substr(0, 7), "line 2\n");
    // A window that starts inside a line never shows that line's end.
    EXPECT_EQ(LastLines("ne 7\nline 8\nline 9", 400, true), "line 8\nline 9\n");
    EXPECT_EQ(LastLines("no line feed at all", 400, true), "");
    // The tray log is written in text mode.
    EXPECT_EQ(LastLines(NumberedLines(3, "\r\n"), 2, false), "line 2\nline 3\n");
    // Empty text and a limit of 0 both give an empty string, not a lone line feed.
    EXPECT_EQ(LastLines("", 400, false), "");
    EXPECT_EQ(LastLines("a\n", 0, false), "");
}

// The first line ends in "\r\n" and the others in "\n". Once carriage returns go, all three
// "connect failed" lines are equal, and the quiet lines between them do not break the count, which
// gives one line with "  (x3)".
TEST(SupportLogs, NotableLinesCountRepeats) {
    const std::string log = "[usb] connect failed\r\n"
                            "quiet line\n"
                            "[usb] connect failed\n"
                            "another quiet line\n"
                            "[usb] connect failed\n"
                            "display Mode 1920x1080\n"
                            "the model is fine\n"
                            "[pair] NEW DEVICE\n";
    // Notability is judged per line: "display Mode" counts while "the model is fine" does not.
    EXPECT_EQ(FilterNotableLines(log, 200, false), "[usb] connect failed  (x3)\n"
                                                   "display Mode 1920x1080\n"
                                                   "[pair] NEW DEVICE\n");
    // A limit of 1 keeps the newest notable line, not the first.
    EXPECT_EQ(FilterNotableLines(log, 1, false), "[pair] NEW DEVICE\n");
    // In a mid-file window the partial first line is dropped before filtering, even though "d
    // failed" would be notable.
    EXPECT_EQ(FilterNotableLines("d failed\n[x] error\n", 10, true), "[x] error\n");
    EXPECT_EQ(FilterNotableLines(log, 0, false), "");
    EXPECT_TRUE(IsNotableLine("TIMED OUT waiting"));
    EXPECT_FALSE(IsNotableLine("the model is fine"));
}

// The console's pairing address carries the run's pre-shared key after "#k=".
TEST(SupportLogs, HidesThePairingKey) {
    // The key ends at the first blank, so " def" after it stays, and a "#k=" outside a pairing URI
    // is hidden too.
    EXPECT_EQ(HideLogSecrets("[bridge] wifi: pairing URI = qs://10.0.0.2:27185#k=QWxhZGRp\n"
                             "next #k=abc def\n"),
              "[bridge] wifi: pairing URI = qs://10.0.0.2:27185#k=(hidden)\n"
              "next #k=(hidden) def\n");
    // MakeLogEntry hides secrets itself, so a block built from a raw tail needs no separate
    // HideLogSecrets call.
    const LogTail tail{"[bridge] wifi: pairing URI = qs://h:1#k=secret\n", false, ""};
    const SupportLogEntry entry =
        MakeLogEntry("host", tail, LogSelection::NotableLines, 200, "no notable lines");
    EXPECT_EQ(entry.text.find("secret"), std::string::npos);
    EXPECT_NE(entry.text.find("#k=(hidden)"), std::string::npos);
}

// The first case has a reading note, which is kept over "empty". The second has readable text but
// no notable line, so the empty note is used. The third has text, so its note stays empty, its
// carriage returns are gone and its limit is copied.
TEST(SupportLogs, AReadingNoteWinsOverTheEmptyNote) {
    EXPECT_EQ(
        MakeLogEntry("service", {"", false, "not found"}, LogSelection::LastLines, 150, "empty")
            .note,
        "not found");
    EXPECT_EQ(MakeLogEntry("host, notable lines", {"quiet\n", false, ""},
                           LogSelection::NotableLines, 200, "no notable lines")
                  .note,
              "no notable lines");
    const SupportLogEntry full =
        MakeLogEntry("host", {"a\r\nb\r\n", false, ""}, LogSelection::LastLines, 400, "empty");
    EXPECT_EQ(full.text, "a\nb\n");
    EXPECT_EQ(full.note, "");
    EXPECT_EQ(full.line_limit, 400u);
}

// Log files are outside input: any bytes give bounded, well-formed selections.
TEST(SupportLogs, ArbitraryBytesGiveBoundedSelections) {
    // A fixed seed makes any failing round reproducible.
    std::mt19937 random(20240229);
    // The count of 20 takes the literal's 19 characters plus its terminating NUL, and another NUL
    // and a 0xFF byte follow. The bytes thus mix line breaks, the key marker and notable words
    // with bytes that are not text.
    const std::string alphabet = std::string("\n\r\n#k= error Mode x", 20) + '\0' + '\xFF';
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 200, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        // Limits from 0 to 4 and both window starts are drawn each round, so the zero-limit and
        // mid-file paths run often.
        const size_t n = random() % 5;
        const bool mid = random() % 2 == 0;
        for (const std::string& selected :
             {LastLines(text, n, mid), FilterNotableLines(text, n, mid)}) {
            EXPECT_LE(static_cast<size_t>(CountLines(selected)), n);
            if (!selected.empty()) {
                EXPECT_EQ(selected.back(), '\n');
            }
        }
        // Only LastLines is checked for leftover carriage returns.
        EXPECT_EQ(LastLines(text, n, mid).find('\r'), std::string::npos);
        const std::string hidden = HideLogSecrets(text);
        // Every "#k=" left in the output must be followed by "(hidden)"; 11 is the length of
        // "#k=(hidden)", and restarting the search at at + 1 visits each occurrence.
        for (size_t at = hidden.find("#k="); at != std::string::npos;
             at = hidden.find("#k=", at + 1)) {
            EXPECT_EQ(hidden.compare(at, 11, "#k=(hidden)"), 0) << hidden;
        }
    }
}

// The product is renamed only from build 22000 on, so 21999 keeps "Windows 10 Pro". ReleaseId
// stands in for an empty DisplayVersion, and empty version texts and products drop out of the
// parentheses. A product not starting with "Windows 10" is kept as it is.
TEST(SupportSystem, ComposesTheWindowsVersion) {
    struct Case {
        WindowsVersionValues values;
        const char* text;
    };
    const Case cases[] = {
        {{10, 0, 22000, 1, "21H2", "", "Windows 10 Pro", "x64"},
         "Windows 10.0.22000.1 (21H2, Windows 11 Pro, x64)"},
        {{10, 0, 21999, 0, "", "2009", "Windows 10 Pro", "x64"},
         "Windows 10.0.21999.0 (2009, Windows 10 Pro, x64)"},
        {{10, 0, 22631, 0, "", "", "Windows 10 Home", "arm64"},
         "Windows 10.0.22631.0 (Windows 11 Home, arm64)"},
        {{10, 0, 18362, 0, "", "", "Microsoft Windows 7", "x64"},
         "Windows 10.0.18362.0 (Microsoft Windows 7, x64)"},
        {{0, 0, 0, 0, "", "", "", "x86"}, "Windows 0.0.0.0 (x86)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ComposeWindowsVersion(c.values), c.text);

    // A known native machine decides over the processor architecture even when they disagree; a
    // machine it has no name for reads "unknown".
    EXPECT_EQ(ArchitectureName(uint16_t{0x014C}, 9), "x86");
    EXPECT_EQ(ArchitectureName(uint16_t{0x8664}, 0), "x64");
    EXPECT_EQ(ArchitectureName(uint16_t{0xAA64}, 9), "arm64");
    EXPECT_EQ(ArchitectureName(uint16_t{0x01C4}, 9), "unknown");
    // Without a native machine, processor architecture 9 reads x64, 12 arm64 and 0 x86.
    EXPECT_EQ(ArchitectureName(std::nullopt, 9), "x64");
    EXPECT_EQ(ArchitectureName(std::nullopt, 12), "arm64");
    EXPECT_EQ(ArchitectureName(std::nullopt, 0), "x86");
}

TEST(SupportSystem, DescribesDevicesAndTheService) {
    // Not found reads "not present"; 0x0008 alone reads "started"; with 0x0400 added and problem
    // 28 it reads the problem code; 0 reads its raw value as eight hex digits.
    EXPECT_EQ(DevNodeStatusText(false, 0, 0), "not present");
    EXPECT_EQ(DevNodeStatusText(true, 0x0400 | 0x0008, 28), "problem code 28");
    EXPECT_EQ(DevNodeStatusText(true, 0x0008, 0), "started");
    EXPECT_EQ(DevNodeStatusText(true, 0, 0), "not started (status 0x00000000)");

    // The first device matches nothing and is dropped. The others are kept through the product
    // name in the name, the product name in upper case in the hardware id, and the maker's name as
    // provider in another case with more words after it.
    const std::vector<DeviceValues> devices = {
        {"Wine Adapter", "PCI\\VEN_10DE", "", "", "started"},
        {"QuillSpring Screen", "ROOT\\QSSCREEN", "Mossgrove", "1.2.3.4", "started"},
        {"Pen", "HID\\QUILLSPRINGNIB", "", "", "not present"},
        {"Other", "", "MOSSGROVE Labs", "", "started"},
    };
    SupportSection kept{"quillspring devices", {}};
    AddDevicePairs(kept, devices, true);
    ASSERT_EQ(kept.pairs.size(), 3u);
    // Kept devices are numbered from 1 in their given order; an empty driver version, provider or
    // hardware id leaves its part out of the " | " separated value.
    EXPECT_EQ(kept.pairs[0].first, "device 1");
    EXPECT_EQ(kept.pairs[0].second,
              "QuillSpring Screen | started | driver 1.2.3.4 (Mossgrove) | ROOT\\QSSCREEN");
    EXPECT_EQ(kept.pairs[1].second, "Pen | not present | HID\\QUILLSPRINGNIB");
    EXPECT_EQ(kept.pairs[2].second, "Other | started");

    SupportSection none{"quillspring devices", {}};
    // When filtering drops every device, one "devices" pair stands in; unfiltered and with no
    // devices at all, the pair reads "none".
    AddDevicePairs(none, std::span(devices).first(1), true);
    ASSERT_EQ(none.pairs.size(), 1u);
    EXPECT_EQ(none.pairs[0], std::make_pair(std::string("devices"),
                                            std::string("none found (driver not installed?)")));
    SupportSection empty{"gpu", {}};
    AddDevicePairs(empty, {}, false);
    EXPECT_EQ(empty.pairs[0].second, "none");

    struct Case {
        ServiceStateValues values;
        const char* text;
    };
    // Only open error 1060 reads "not installed"; other errors are shown by number, and state or
    // start type values without a word are shown as numbers.
    const Case services[] = {
        {{false, false, 0, {}, 0, {}}, "unknown (no access to the service manager)"},
        {{true, false, 1060, {}, 0, {}}, "not installed"},
        {{true, false, 5, {}, 0, {}}, "unknown (error 5)"},
        {{true, true, 0, 4u, 0, 2u}, "running, automatic"},
        {{true, true, 0, 1u, 1067, 3u}, "stopped (exit 1067), manual"},
        {{true, true, 0, 2u, 0, 4u}, "starting, DISABLED"},
        {{true, true, 0, 7u, 0, 0u}, "state 7, start type 0"},
        {{true, true, 0, {}, 0, {}}, "unknown"},
    };
    for (const Case& c : services) EXPECT_EQ(ServiceStateText(c.values), c.text);

    // Equal write times keep the first log; only a strictly newer second log wins.
    EXPECT_FALSE(PreferSecondLog(5, 5));
    EXPECT_TRUE(PreferSecondLog(4, 5));
    EXPECT_FALSE(PreferSecondLog(6, 0));
}

} // namespace
} // namespace quillspring
