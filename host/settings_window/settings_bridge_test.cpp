/*
 * Tests the settings page's message dispatch, device-alias cap, snapshot JSON and settings rules
 * by calling the bridge's pure functions directly. RecordingHooks turns every hook call into one
 * text line, so a dispatch can be checked against a single expected string, and ScopedLogCapture
 * collects what was logged. The snapshot tests compare the exact JSON with golden files under
 * QS_SETTINGS_TESTDATA, which setting QS_UPDATE_GOLDEN rewrites. The last tests cover applying a
 * settings document, resetting to defaults and the wait after toggling the Wintab slot.
 */
#include "host/settings_window/settings_bridge.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Every hook records its call as one line.
struct RecordingHooks {
    // Hook calls in the order they happened; tests compare the whole vector, so an extra or
    // missing call fails.
    std::vector<std::string> calls;
    // What the copySupport hook returns, so a test can check that a failed copy still gives a
    // false acknowledgement.
    bool copy_result = true;

    // Every lambda captures this, so the recorder must outlive the hooks it makes; sets made by
    // repeated calls all write into the same calls vector.
    SettingsWindowHooks Make() {
        SettingsWindowHooks h;
        // The comma operator records the call first and then returns "{}" as the snapshot.
        h.snapshot = [this] { return calls.push_back("snapshot"), std::string("{}"); };
        h.applyDocument = [this](const std::string& d) { calls.push_back("applyDocument " + d); };
        h.setAutostart = [this](bool on) {
            calls.push_back(on ? "setAutostart 1" : "setAutostart 0");
        };
        h.setWintabSlot = [this](bool on) {
            calls.push_back(on ? "setWintabSlot 1" : "setWintabSlot 0");
        };
        h.openLink = [this](const std::string& k) { calls.push_back("openLink " + k); };
        h.makePrivate = [this] { calls.push_back("makePrivate"); };
        h.forgetDevice = [this](const std::string& f) { calls.push_back("forgetDevice " + f); };
        // Fingerprint and name are joined by "|", so an empty name still shows as "fp|".
        h.setDeviceAlias = [this](const std::string& f, const std::string& n) {
            calls.push_back("setDeviceAlias " + f + "|" + n);
        };
        h.openSettingsFile = [this] { calls.push_back("openSettingsFile"); };
        h.openLog = [this] { calls.push_back("openLog"); };
        h.copySupport = [this] { return calls.push_back("copySupport"), copy_result; };
        h.openDisplays = [this] { calls.push_back("openDisplays"); };
        h.restart = [this] { calls.push_back("restart"); };
        h.resetDefaults = [this] { calls.push_back("resetDefaults"); };
        return h;
    }
};

// One dispatch expectation: the message, the single call line it should produce (empty when no
// hook should run), and whether a snapshot push should follow.
struct DispatchCase {
    std::string message;
    std::string call; // "" : no hook
    bool push;
};

class PageMessages : public testing::TestWithParam<DispatchCase> {};

// A message reaches at most one hook, only "C" yields a copy acknowledgement, and every message
// not tagged "E" logs nothing.
TEST_P(PageMessages, ReachTheirHookAndSayWhatFollows) {
    const DispatchCase& c = GetParam();
    RecordingHooks recorder;
    PageErrorBudget errors;
    ScopedLogCapture log;
    const PageMessageOutcome outcome = DispatchPageMessageTo(recorder.Make(), c.message, errors);
    EXPECT_EQ(recorder.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    EXPECT_EQ(outcome.push_snapshot, c.push);
    // copy_ack must be set exactly when the message is "C", whatever the hook returns.
    EXPECT_EQ(outcome.copy_ack.has_value(), c.message == "C");
    // "E" messages are logged by design, so the empty-log check is skipped for them.
    if (c.message[0] != 'E') {
        EXPECT_EQ(log.Text(), "");
    }
}

// The cases show the rules: "A" and "W" switch on only for an exact "1" ("A1x" and "Woff" give 0);
// "R" splits at the first tab, so "Rfp\tTablet\tA" gives fingerprint "fp" and name "Tablet\tA",
// while a missing tab calls nothing but still asks for a push; "S" applies the document without a
// push; unknown, lowercase, blank, control and non-ASCII tags do nothing.
INSTANTIATE_TEST_SUITE_P(
    EveryTag, PageMessages,
    testing::Values(
        DispatchCase{"A1", "setAutostart 1", true}, DispatchCase{"A0", "setAutostart 0", true},
        DispatchCase{"A1x", "setAutostart 0", true}, DispatchCase{"C", "copySupport", false},
        DispatchCase{"D", "openDisplays", false}, DispatchCase{"Eoops @1:2", "", false},
        DispatchCase{"Fabc-_12", "forgetDevice abc-_12", true}, DispatchCase{"L", "openLog", false},
        DispatchCase{"N", "makePrivate", false}, DispatchCase{"O", "openSettingsFile", false},
        DispatchCase{"Rfp\tTablet\tA", "setDeviceAlias fp|Tablet\tA", true},
        DispatchCase{"Rfp\t", "setDeviceAlias fp|", true},
        DispatchCase{"Rfp-without-tab", "", true},
        DispatchCase{"S{\"wifi\":false}", "applyDocument {\"wifi\":false}", false},
        DispatchCase{"Uprivacy", "openLink privacy", false},
        DispatchCase{"W1", "setWintabSlot 1", true}, DispatchCase{"Woff", "setWintabSlot 0", true},
        DispatchCase{"X", "restart", false}, DispatchCase{"Z", "resetDefaults", true},
        DispatchCase{" ", "", false}, DispatchCase{"a1", "", false}, DispatchCase{"Q", "", false},
        DispatchCase{"\xC3\xA9", "", false}, DispatchCase{"\x01", "", false}));

// An empty message does nothing, and a hooks object with every member empty neither fails nor logs
// for any tag.
TEST(PageMessagesEdges, EmptyMessagesAndEmptyHooksDoNothing) {
    PageErrorBudget errors;
    RecordingHooks recorder;
    EXPECT_FALSE(DispatchPageMessageTo(recorder.Make(), "", errors).push_snapshot);
    EXPECT_TRUE(recorder.calls.empty());
    // Default-constructed: every hook is empty.
    const SettingsWindowHooks none;
    ScopedLogCapture log;
    // One message per tag whose hook takes an argument or pushes; each must pass quietly through
    // the empty hooks.
    for (const char* m : {"A1", "D", "F1", "R1\tx", "S{}", "W1", "X", "Z"}) {
        (void)DispatchPageMessageTo(none, m, errors);
    }
    // With no copySupport hook the page still gets an answer, a false one.
    EXPECT_EQ(DispatchPageMessageTo(none, "C", errors).copy_ack, std::optional<bool>(false));
    recorder.copy_result = false;
    EXPECT_EQ(DispatchPageMessageTo(recorder.Make(), "C", errors).copy_ack,
              std::optional<bool>(false));
    EXPECT_EQ(log.Text(), "");
}

// Page error text is logged on one line with control bytes replaced, cut to 200 characters, and
// only up to kMaxLoggedPageErrors messages per budget, followed by one note that more were
// dropped.
TEST(PageMessagesEdges, PageErrorsAreLoggedSafelyAndCapped) {
    PageErrorBudget errors;
    const SettingsWindowHooks none;
    ScopedLogCapture log;
    (void)DispatchPageMessageTo(none, "Ebad\n[pair] forged line\x1b[31m @3:4", errors);
    // Both the newline and the escape byte become "?", so the page's text cannot start a log line
    // of its own or carry terminal codes.
    EXPECT_EQ(log.Text(), "[settings] page error: bad?[pair] forged line?[31m @3:4\n");
    (void)DispatchPageMessageTo(none, "E" + std::string(5000, 'x'), errors);
    // 5000 characters arrive, 200 are logged.
    EXPECT_NE(log.Text().find("page error: " + std::string(200, 'x') + "\n"), std::string::npos);
    // The budget counts across calls: the two errors above plus these 100 still give exactly
    // kMaxLoggedPageErrors lines.
    for (int i = 0; i < 100; ++i) (void)DispatchPageMessageTo(none, "Emissing string X", errors);
    const std::string text = log.Text();
    size_t lines = 0;
    // at is advanced past each match so the next search finds the following line.
    for (size_t at = 0; (at = text.find("page error:", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(kMaxLoggedPageErrors));
    EXPECT_NE(text.find("[settings] further page errors not logged\n"), std::string::npos);
}

// The cap counts characters, not bytes: 64 of them whether each takes one byte or four, and a
// trailing incomplete sequence is dropped whole.
TEST(DeviceAlias, IsCutToWhatThePageAllowsAtACharacterBoundary) {
    EXPECT_EQ(CapDeviceAlias("Tablet"), "Tablet");
    EXPECT_EQ(CapDeviceAlias(std::string(5 * 1024 * 1024, 'a')), std::string(64, 'a'));
    std::string wide;
    for (int i = 0; i < 70; ++i) wide += "\xF0\x9F\x96\x8A"; // 4 bytes each
    // 70 four-byte characters cut to 64 give 64 × 4 = 256 bytes.
    EXPECT_EQ(CapDeviceAlias(wide).size(), 256u);            // 64 characters, 256 bytes
    EXPECT_EQ(CapDeviceAlias("ab\xE2\x82"), "ab");           // a cut sequence goes whole
    // 63 'a' plus the two-byte "é" make 64 characters, so "é" stays and "z", the 65th, goes.
    EXPECT_EQ(CapDeviceAlias(std::string(63, 'a') + "é" + "z"), std::string(63, 'a') + "é");
}

// --- Snapshot ---

SettingsSnapshotInput FullInput() {
    // The full input carries text the snapshot must escape: a fingerprint with a quote and angle
    // brackets, a label with markup, and network names with a quote, a backslash, a control byte
    // and a closing script tag.
    SettingsSnapshotInput in;
    in.settings.wifi = false;
    in.settings.wifiPort = 27190;
    in.settings.injectDisplay = "\\\\.\\DISPLAY2";
    in.settings.language = "de-DE";
    in.languages = {{"de-DE", "Deutsch"}, {"en-US", "English"}, {"ja-JP", "日本語"}};
    PairedDevice tablet;
    tablet.fp = "Qm9va3NfYW5kX3BlbnM";
    tablet.label = "Galaxy Tab S9";
    tablet.alias = "Studio tablet";
    tablet.kind = "android";
    tablet.last_seen = 1765000000;
    PairedDevice bare;
    bare.fp = "\"><b>x";
    // An unknown kind gives an empty "os" value, as the naming test checks.
    bare.kind = "toaster";
    PairedDevice hostile;
    hostile.fp = "aG9zdGlsZQ";
    hostile.label = "<img src=x onerror=chrome.webview.postMessage('X')>";
    hostile.kind = "ipad";
    hostile.last_seen = 1764990000;
    in.paired = {tablet, bare, hostile};
    in.serving = true;
    in.autostart = true;
    in.wintab_slot = true;
    in.about = {"QuillSpring",
                "1.0.17",
                "QuillSpring",
                "© 2026 QuillSpring. All rights reserved.",
                "support@quillspring.app",
                {{"site", "Website", "https://quillspring.app/"},
                 {"privacy", "Privacy", "https://quillspring.app/privacy"},
                 {"help", "Help", "https://quillspring.app/help"},
                 {"feedback", "Send feedback", "mailto:support@quillspring.app"}}};
    in.public_networks = {"Caf\xC3\xA9 \"Free\" \\ Wi-Fi\x01", "</script><img src=x>"};
    in.cpu_cause = "portable";
    return in;
}

// Only a language list is set; everything else keeps its default, which gives the fallback values
// checked below.
SettingsSnapshotInput MinimalInput() {
    SettingsSnapshotInput in;
    in.languages = {{"en-US", "English"}};
    return in;
}

// A missing file reads as an empty string, so the comparison fails and names the path.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// QS_UPDATE_GOLDEN=1 rewrites the files after a deliberate change of the contract.
void ExpectGolden(const std::string& name, const std::string& json) {
    const std::string path = std::string(QS_SETTINGS_TESTDATA) + "/" + name;
    // Only the variable's presence matters; after a rewrite the comparison below reads back what
    // was just written and passes.
    if (std::getenv("QS_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << json << "\n";
    EXPECT_EQ(json + "\n", ReadFile(path)) << path;
}

TEST(SettingsSnapshot, MatchesTheGoldenTextsThePageIsTestedWith) {
    ExpectGolden("snapshot_full.json", BuildSettingsSnapshotJson(FullInput()));
    ExpectGolden("snapshot_minimal.json", BuildSettingsSnapshotJson(MinimalInput()));
}

// Each fragment is searched for from where the previous one was found, so the members must appear
// in this order; an unset Wintab status is written as null, a false one as false.
TEST(SettingsSnapshot, WritesTheMembersInOrderAndTheFallbackValues) {
    const std::string json = BuildSettingsSnapshotJson(MinimalInput());
    const char* order[] = {"{\"settings\":{", ",\"startup\":{", ",\"languages\":[",
                           "],\"paired\":[],\"serving\":false,\"autostart\":false,"
                           "\"wintabSlot\":null,\"about\":{",
                           "\"links\":[]},\"network\":{\"publicNetworks\":[]},"
                           "\"encoder\":{\"cpuCause\":\"\"}}"};
    size_t at = 0;
    for (const char* part : order) {
        const size_t found = json.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found;
    }
    SettingsSnapshotInput off = MinimalInput();
    off.wintab_slot = false;
    EXPECT_NE(BuildSettingsSnapshotJson(off).find("\"wintabSlot\":false"), std::string::npos);
}

// The name falls back from alias to label to fingerprint; "android" is shown as "Android", and an
// unknown kind and a missing last-seen time give "" and 0.
TEST(SettingsSnapshot, NamesEachDeviceByAliasLabelOrFingerprint) {
    const std::string json = BuildSettingsSnapshotJson(FullInput());
    EXPECT_NE(json.find("\"alias\":\"Studio tablet\",\"name\":\"Studio tablet\",\"os\":\"Android\""
                        ",\"lastSeen\":1765000000"),
              std::string::npos);
    EXPECT_NE(json.find("\"fingerprint\":\"\\\"><b>x\",\"label\":\"\",\"alias\":\"\","
                        "\"name\":\"\\\"><b>x\",\"os\":\"\",\"lastSeen\":0"),
              std::string::npos);
    EXPECT_NE(json.find("\"Caf\xC3\xA9 \\\"Free\\\" \\\\ Wi-Fi\\u0001\""), std::string::npos);
}

// --- The hooks' rules ---

TEST(SettingsDocument, AppliesChangesKeepsTheRestAndRefusesBadDocuments) {
    // ApplySettingsDocumentTo returns the changed settings, or nothing when the document changes
    // nothing or cannot be read; keys the document leaves out keep their live values.
    HostSettings live;
    live.tray = true;
    ScopedLogCapture log;
    // The live settings' own serialization changes nothing, so no new settings come back.
    EXPECT_FALSE(ApplySettingsDocumentTo(live, SerializeSettingsJson(live)));
    // A value live already has is not a change either.
    EXPECT_FALSE(ApplySettingsDocumentTo(live, "{\"wifi\":true}"));
    const std::optional<HostSettings> next =
        ApplySettingsDocumentTo(live, "{\"wifi\":false,\"wifiPort\":27190}");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->wifi);
    EXPECT_EQ(next->wifiPort, 27190);
    // tray is not in the document, so it keeps the live value.
    EXPECT_TRUE(next->tray);
    EXPECT_EQ(log.Text(), "");
    // A truncated document is refused and logged.
    EXPECT_FALSE(ApplySettingsDocumentTo(live, "{\"wifi\":fals"));
    EXPECT_NE(log.Text().find("[bridge] settings window: ignored a bad document ("),
              std::string::npos);
}

// Reset returns default settings with the live tray value kept, and nothing when live is already
// at the defaults apart from the tray.
TEST(SettingsDocument, ResetKeepsTheTrayAndChangesNothingAtTheDefaults) {
    HostSettings live;
    live.tray = true;
    EXPECT_FALSE(ResetDefaultsOf(live));
    live.stylus = false;
    live.language = "fr-FR";
    const std::optional<HostSettings> reset = ResetDefaultsOf(live);
    ASSERT_TRUE(reset);
    HostSettings expected;
    expected.tray = true;
    EXPECT_TRUE(SettingsEqual(*reset, expected));
}

// PollWintabSlot asks for the new state, then sleeps 100 ms before each status read, stops once
// the status matches the request, gives up after 20 reads, and returns the number of reads; a
// refused request reads nothing.
TEST(WintabSlotWait, StopsWhenTheStatusFollowsAndGivesUpAfterTwentyReads) {
    int sleeps = 0;
    const auto sleep = [&sleeps](int ms) {
        EXPECT_EQ(ms, 100);
        ++sleeps;
    };
    int reads = 0;
    // Two unreadable statuses, then "on" from the third read.
    const auto on_third = [&reads]() -> std::optional<std::string> {
        return ++reads >= 3 ? std::optional<std::string>("on") : std::nullopt;
    };
    EXPECT_EQ(PollWintabSlot(
                  true, [](bool) { return true; }, on_third, sleep),
              3);
    EXPECT_EQ(sleeps, 3);
    reads = 0;
    // The comma operator counts the read and returns "on", which never matches a request for off.
    const auto stays_on = [&reads]() -> std::optional<std::string> { return ++reads, "on"; };
    EXPECT_EQ(PollWintabSlot(
                  false, [](bool) { return true; }, stays_on, sleep),
              20);
    EXPECT_EQ(reads, 20);
    reads = 0;
    EXPECT_EQ(PollWintabSlot(
                  true, [](bool) { return false; }, stays_on, sleep),
              0);
    EXPECT_EQ(reads, 0);
}

} // namespace
} // namespace quillspring
