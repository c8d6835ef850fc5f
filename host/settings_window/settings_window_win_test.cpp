// The settings window on the stand-in browser (creation, the navigation lock, messages, Escape,
// reuse, the failures after the open), and on the real loader, which this machine lacks: the
// failure path the user sees, a message box and then settings.json.
#include "host/settings_window/settings_window_win.h"

#include <windows.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/i18n/ui_strings.h"
#include "host/settings_window/settings_bridge_win.h"
#include "host/shell/testing/recording_opener_win.h"
#include "host/startup/host_state.h"
#include "platform/webview2/testing/fake_webview2_win.h"

namespace quillspring {
namespace {

using webview2::FakeWebView2;

// Handles every message already queued for this thread without waiting, so work the window posted
// to itself, such as after Escape, runs before the test checks the result.
void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Creates the folder below the temp directory if needed and returns it; one name always gives the
// same path, which the creation test relies on when comparing the browser's data folder.
std::filesystem::path TestFolder(const char* name) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(folder);
    return folder;
}

// Holds one FakeWebView2, whose loader every window built from Deps() uses, and the records that
// the hooks and the failure callback append to.
class SettingsWindowTest : public ::testing::Test {
protected:
    // The page lambda rebuilds the page from the test executable's resources on each call, and
    // every browser_failed id lands in failures, so a test can see failures reported after a
    // successful open.
    SettingsWindowDeps Deps() {
        SettingsWindowDeps deps;
        deps.loader = fake.Loader();
        deps.module = GetModuleHandleW(nullptr);
        deps.data_folder = TestFolder("qs-settings-window");
        deps.page = [] { return BuildSettingsPage(GetModuleHandleW(nullptr)); };
        deps.browser_failed = [this](uint32_t id) { failures.push_back(id); };
        return deps;
    }
    SettingsWindowHooks Hooks() {
        SettingsWindowHooks hooks;
        // Each snapshot carries a counter that rises by one per call, so the posts show how many
        // snapshots went out and in what order: the first is {"n":1}, the next {"n":2}.
        hooks.snapshot = [this] { return "{\"n\":" + std::to_string(++snapshots) + "}"; };
        hooks.setAutostart = [this](bool on) { calls.push_back(on ? "A1" : "A0"); };
        // copySupport always reports success, which the page answers with an ack rather than a
        // snapshot.
        hooks.copySupport = [] { return true; };
        return hooks;
    }
    // Open, then the two creations and the first navigation, as the runtime would.
    void OpenAndLoad(SettingsWindow& window) {
        uint32_t error = 0;
        ASSERT_TRUE(window.Open(Hooks(), error));
        // Each Complete call runs the callback the window registered, so the window's own handling
        // of the environment and the controller runs inside these asserts.
        ASSERT_EQ(fake.CompleteEnvironment(), S_OK);
        ASSERT_EQ(fake.CompleteController(), S_OK);
        // Starts true, so the check below proves the window's handler wrote false instead of
        // leaving the flag untouched.
        bool cancelled = true;
        ASSERT_EQ(fake.RaiseNavigationStarting(L"data:text/html;base64,PGh0bWw+", &cancelled),
                  S_OK);
        EXPECT_FALSE(cancelled);
        // Completing the first navigation successfully makes the page ready; only after it are
        // snapshots posted.
        ASSERT_EQ(fake.RaiseNavigationCompleted(true, 0), S_OK);
    }

    FakeWebView2 fake;
    std::vector<uint32_t> failures;
    std::vector<std::string> calls;
    // Starts at zero, so the first snapshot reads {"n":1}.
    int snapshots = 0;
};

TEST_F(SettingsWindowTest, CreatesTheBrowserHandsOverThePageAndTalksToIt) {
    SettingsWindow window(Deps());
    uint32_t error = 0;
    ScopedLogCapture log;
    ASSERT_TRUE(window.Open(Hooks(), error));
    ASSERT_TRUE(IsWindow(window.window()));
    EXPECT_FALSE(IsWindowVisible(window.window())); // until the page is handed over
    ASSERT_EQ(fake.calls.data_folders.size(), 1u);
    // The browser's folder is the data folder from the deps with "webview2" appended.
    EXPECT_EQ(std::filesystem::path(fake.calls.data_folders[0]),
              TestFolder("qs-settings-window") / L"webview2");
    wchar_t class_name[64] = {};
    GetClassNameW(window.window(), class_name, 64);
    EXPECT_STREQ(class_name, kSettingsWindowClass);

    ASSERT_EQ(fake.CompleteEnvironment(), S_OK);
    ASSERT_EQ(fake.CompleteController(), S_OK);
    // The window becomes visible only once the controller has been completed.
    EXPECT_TRUE(IsWindowVisible(window.window()));
    // Each listed browser setting must be written exactly once and switched off.
    for (const char* name :
         {"AreDefaultContextMenusEnabled", "AreDevToolsEnabled", "IsStatusBarEnabled",
          "AreDefaultScriptDialogsEnabled", "IsZoomControlEnabled", "AreHostObjectsAllowed"}) {
        ASSERT_EQ(fake.calls.settings.count(name), 1u) << name;
        EXPECT_FALSE(fake.calls.settings[name]) << name;
    }
    ASSERT_EQ(fake.calls.navigations.size(), 1u);
    const std::wstring& page = fake.calls.navigations[0];
    // The page handed to the browser carries the written-in UI texts and no longer holds the
    // marker, so BuildSettingsPage replaced it.
    EXPECT_NE(page.find(L"window.QS_I18N={\"lang\":"), std::wstring::npos);
    EXPECT_NE(page.find(L"\"IDS_SETTINGS_TITLE\":"), std::wstring::npos);
    EXPECT_EQ(page.find(L"/*@QS_I18N@*/"), std::wstring::npos);
    EXPECT_TRUE(log.Contains("[settings] page "));
    EXPECT_FALSE(log.Contains("missing from the STRINGTABLE"));
    ASSERT_FALSE(fake.calls.bounds.empty());
    EXPECT_GT(fake.calls.bounds.back().right, 0);
    // The controller was made visible exactly once, with true.
    EXPECT_EQ(fake.calls.visible, std::vector<bool>{true});

    // Nothing is posted before the page is there; the first navigation passes.
    EXPECT_TRUE(fake.calls.posted_json.empty());
    bool cancelled = true;
    ASSERT_EQ(fake.RaiseNavigationStarting(L"data:text/html;base64,PGh0bWw+", &cancelled), S_OK);
    EXPECT_FALSE(cancelled);
    ASSERT_EQ(fake.RaiseNavigationCompleted(true, 0), S_OK);
    // Completing the first navigation posts one snapshot, which is the first call of the snapshot
    // hook.
    EXPECT_EQ(fake.calls.posted_json, std::vector<std::wstring>{L"{\"n\":1}"});
    ASSERT_EQ(fake.calls.scripts.size(), 1u);
    EXPECT_NE(fake.calls.scripts[0].find(L"nav button"), std::wstring::npos);
    // The JSON the script returns is logged verbatim after "[settings] dom ".
    fake.CompleteScripts(L"{\"rs\":\"complete\",\"nav\":7,\"len\":900}");
    EXPECT_TRUE(log.Contains("[settings] dom {\"rs\":\"complete\",\"nav\":7,\"len\":900}\n"));

    // A message reaches its hook and a snapshot follows; an object is ignored.
    ASSERT_EQ(fake.RaiseWebMessage(L"A1"), S_OK);
    // The "A1" message reaches setAutostart with true, and a second snapshot follows it.
    EXPECT_EQ(calls, std::vector<std::string>{"A1"});
    EXPECT_EQ(fake.calls.posted_json.back(), L"{\"n\":2}");
    // A non-string message produces no hook call and no post.
    ASSERT_EQ(fake.RaiseWebMessage(nullptr), S_OK);
    ASSERT_EQ(fake.RaiseWebMessage(L"C"), S_OK);
    EXPECT_EQ(fake.calls.posted_json.back(), L"{\"ack\":\"copy\",\"ok\":true}");
    // Three posts in all: two snapshots and the copy ack.
    EXPECT_EQ(fake.calls.posted_json.size(), 3u);
}

TEST_F(SettingsWindowTest, LocksTheBrowserToItsPage) {
    SettingsWindow window(Deps());
    OpenAndLoad(window);
    ScopedLogCapture log;
    bool cancelled = false;
    // The target carries a newline; the log shows it as '?', so a navigation target cannot split a
    // log line.
    ASSERT_EQ(fake.RaiseNavigationStarting(L"https://example.invalid/\nforged", &cancelled), S_OK);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(log.Contains("refused a navigation away from the page (https://example.invalid/?"
                             "forged)\n"));
    bool handled = false;
    // handled comes back true, so the new window is refused.
    ASSERT_EQ(fake.RaiseNewWindowRequested(&handled), S_OK);
    EXPECT_TRUE(handled);
    // A document other than the page's own cannot reach the hooks.
    fake.message_source = L"https://example.invalid/";
    // With the message source set to a foreign document, the hook is never reached and calls stays
    // empty.
    ASSERT_EQ(fake.RaiseWebMessage(L"A1"), S_OK);
    EXPECT_TRUE(calls.empty());
}

TEST_F(SettingsWindowTest, EscapeHidesAndTheNextOpenShowsTheSameBrowser) {
    SettingsWindow window(Deps());
    OpenAndLoad(window);
    bool handled = false;
    // Only a key-down of Escape (first argument 0) is handled; another key, or the key-up of
    // Escape, stays with the browser.
    ASSERT_EQ(fake.RaiseAcceleratorKey(0, 'A', &handled), S_OK);
    EXPECT_FALSE(handled);
    ASSERT_EQ(fake.RaiseAcceleratorKey(1, VK_ESCAPE, &handled), S_OK); // key-up
    EXPECT_FALSE(handled);
    ASSERT_EQ(fake.RaiseAcceleratorKey(0, VK_ESCAPE, &handled), S_OK);
    EXPECT_TRUE(handled);
    PumpMessages();
    EXPECT_FALSE(IsWindowVisible(window.window()));
    EXPECT_FALSE(fake.calls.visible.back());
    const HWND first = window.window();

    const size_t posted = fake.calls.posted_json.size();
    uint32_t error = 0;
    // The second open reuses the same window and controller (still one created) and shows it
    // again.
    ASSERT_TRUE(window.Open(Hooks(), error));
    EXPECT_EQ(window.window(), first);
    EXPECT_TRUE(IsWindowVisible(first));
    EXPECT_TRUE(fake.calls.visible.back());
    EXPECT_EQ(fake.calls.controllers_created, 1);
    // The open pushes one (its activation may push another).
    EXPECT_GE(fake.calls.posted_json.size(), posted + 1);
    // The reopen asks the browser to take focus again, not only on the first show.
    EXPECT_GE(fake.calls.move_focus, 2);

    const size_t shown = fake.calls.posted_json.size();
    // Activation pushes a snapshot; deactivation pushes none, so the count stays one above shown.
    SendMessageW(first, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(fake.calls.posted_json.size(), shown + 1);
    SendMessageW(first, WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_EQ(fake.calls.posted_json.size(), shown + 1);
    // These setting-change messages, one without a name and one naming the colour set, are only
    // sent; nothing is checked about them.
    SendMessageW(first, WM_SETTINGCHANGE, 0, 0);
    SendMessageW(first, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    // Close keeps the window alive and hidden, so the next open can reuse it.
    SendMessageW(first, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(first));
    EXPECT_FALSE(IsWindowVisible(first));
}

TEST_F(SettingsWindowTest, AnEnvironmentThatFailsAtOnceLeavesNoWindowAndTheNextOpenStartsOver) {
    // Environment creation fails at once, inside Open, with the file-not-found HRESULT, which the
    // log below shows as hr=0x80070002.
    fake.create_environment_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    SettingsWindow window(Deps());
    uint32_t error = 0;
    ScopedLogCapture log;
    EXPECT_FALSE(window.Open(Hooks(), error));
    EXPECT_EQ(error, kErrEnvironment);
    // A failed open leaves no window behind.
    EXPECT_EQ(window.window(), nullptr);
    EXPECT_TRUE(
        log.Contains("[settings] the WebView2 environment could not be created (hr=0x80070002)\n"));
    fake.create_environment_result = S_OK;
    // The second open succeeds and the log has no registration error, so the window class stays
    // registered after the failed open.
    ASSERT_TRUE(window.Open(Hooks(), error)); // the class stays registered
    EXPECT_TRUE(IsWindow(window.window()));
    EXPECT_FALSE(log.Contains("could not register"));
}

TEST_F(SettingsWindowTest, ABrowserThatFailsLaterIsHandledLikeOneThatFailedAtOnce) {
    SettingsWindow window(Deps());
    uint32_t error = 0;
    ASSERT_TRUE(window.Open(Hooks(), error));
    const HWND first = window.window();
    ASSERT_EQ(fake.CompleteEnvironment(), S_OK);
    ScopedLogCapture log;
    // The controller failing after a successful open is reported through browser_failed as
    // kErrEnvironment, and the window is destroyed.
    EXPECT_EQ(fake.CompleteController(E_ACCESSDENIED), E_ACCESSDENIED);
    EXPECT_TRUE(log.Contains("[settings] controller creation failed hr=0x80070005\n"));
    EXPECT_EQ(failures, std::vector<uint32_t>{kErrEnvironment});
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(window.window(), nullptr);

    // Starts over; then a crashed renderer reloads the page and a crashed browser fails again.
    OpenAndLoad(window);
    // Starting over requested the browser's folder a second time, so a whole new browser was
    // created.
    EXPECT_EQ(fake.calls.data_folders.size(), 2u);
    // Failure kind 1 only reloads the page (a second navigation); kind 0 fails the browser again,
    // closes it once and leaves no window.
    ASSERT_EQ(fake.RaiseProcessFailed(1), S_OK);
    EXPECT_EQ(fake.calls.navigations.size(), 2u);
    ASSERT_EQ(fake.RaiseProcessFailed(0), S_OK);
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_EQ(fake.calls.closed, 1);
    EXPECT_EQ(window.window(), nullptr);
}

TEST_F(SettingsWindowTest, EnvironmentCallbackFailureAndNoDataFolderFail) {
    SettingsWindow window(Deps());
    uint32_t error = 0;
    ASSERT_TRUE(window.Open(Hooks(), error));
    // The environment callback reporting E_FAIL after an open takes the same path as a later
    // controller failure.
    EXPECT_EQ(fake.CompleteEnvironment(E_FAIL), E_FAIL);
    EXPECT_EQ(failures, std::vector<uint32_t>{kErrEnvironment});
    EXPECT_EQ(window.window(), nullptr);

    SettingsWindowDeps deps = Deps();
    // With no data folder, Open fails with kErrEnvironment before any browser is started, as the
    // unchanged folder count shows.
    deps.data_folder.clear();
    SettingsWindow no_folder(std::move(deps));
    EXPECT_FALSE(no_folder.Open(Hooks(), error));
    EXPECT_EQ(error, kErrEnvironment);
    EXPECT_EQ(fake.calls.data_folders.size(), 1u); // no browser was started
}

TEST_F(SettingsWindowTest, ARuntimeThatAnswersNoVersionIsMissing) {
    // An empty version answer counts as a missing runtime, so Open fails with kErrRuntimeMissing
    // and creates no window.
    fake.version.clear();
    SettingsWindow window(Deps());
    uint32_t error = 0;
    EXPECT_FALSE(window.Open(Hooks(), error));
    EXPECT_EQ(error, kErrRuntimeMissing);
    EXPECT_EQ(window.window(), nullptr);
}

TEST(SettingsPageResource, IsThePageWithItsStringsAndUnderTheBrowsersLimit) {
    const HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kSettingsPageResource), RT_RCDATA);
    ASSERT_NE(found, nullptr);
    // The raw page resource must exist and stay below 2 MiB.
    EXPECT_LT(SizeofResource(module, found), 2u * 1024 * 1024);
    const std::string page = BuildSettingsPage(module);
    EXPECT_EQ(page.find("/*@QS_I18N@*/"), std::string::npos);
    EXPECT_NE(page.find("\"IDS_SET_NETBANNER_N_OTHER\":"), std::string::npos);
}

// This machine has no WebView2Loader.dll beside the program: the real failure path.
TEST(SettingsFallback, AMissingRuntimeShowsWhyThenOpensSettingsJson) {
    const std::filesystem::path data = TestFolder("qs-settings-fallback");
    // Pointing LOCALAPPDATA at a temp folder puts settings.json below it, in QuillSpringHost.
    SetEnvironmentVariableW(L"LOCALAPPDATA", data.wstring().c_str());
    std::vector<std::wstring> events;
    // Message box and program launch are replaced by recorders; run_program reports a started
    // process, so the fallback sees the editor start.
    SettingsBridgeServices services;
    services.message_box = [&events](HWND, const std::wstring& title, const std::wstring& text) {
        events.push_back(L"box " + title + L"|" + text);
    };
    services.tray.run_program = [&events](const std::wstring& line, ChildWindow) {
        events.push_back(L"run " + line);
        return ProcessStart{true, 1234, 0};
    };
    SetSettingsBridgeServices(std::move(services));

    (void)testing::TakeRecordedShellOpens();
    ScopedLogCapture log;
    // With no loader DLL beside the test, the real path logs the load failure, shows the box and
    // then opens the file.
    ShowSettingsWindow(nullptr, GetModuleHandleW(nullptr));
    // The editor: the file's association through the opener, else notepad.
    for (const std::wstring& target : testing::TakeRecordedShellOpens()) {
        events.push_back(L"open " + target);
    }
    EXPECT_TRUE(
        log.Contains("[settings] WebView2Loader.dll not found beside the program (err 126)"));
    EXPECT_TRUE(log.Contains("[settings] the WebView2 runtime is not installed (hr=0x8007007e)"));
    EXPECT_TRUE(log.Contains(
        "[bridge] settings window unavailable (IDS 1602) -- falling back to settings.json\n"));
    // Exactly two events: the box, then one program run or shell open that names settings.json.
    ASSERT_EQ(events.size(), 2u);
    // The box title is string 1600 (kSettingsTitleId), and its text is string 1601
    // (kSettingsFallbackTextId) formatted with the reason 1602 (kErrRuntimeMissing).
    EXPECT_EQ(events[0], L"box " + LoadUiString(1600) + L"|" +
                             FormatUiString(1601, std::vector<std::wstring>{LoadUiString(1602)}));
    EXPECT_NE(events[0].find(L"Opening settings.json instead."), std::wstring::npos);
    // Saved first, then shown in its editor.
    EXPECT_TRUE(std::filesystem::exists(data / L"QuillSpringHost" / L"settings.json"));
    EXPECT_NE(events[1].find(L"settings.json"), std::wstring::npos);
}

// The page's edits reach the live settings and settings.json through the host's own save.
TEST(SettingsBridgeHooks, DocumentsAndResetAreAppliedAndSaved) {
    const std::filesystem::path data = TestFolder("qs-settings-hooks");
    SetEnvironmentVariableW(L"LOCALAPPDATA", data.wstring().c_str());
    const std::filesystem::path file = data / L"QuillSpringHost" / L"settings.json";
    // Removed so the first apply can show that nothing was written.
    std::filesystem::remove(file);
    HostSettings live;
    live.tray = true;
    HostState().live_settings.Set(live);
    const auto read = [&file] {
        std::string text;
        std::string error;
        (void)ReadSettingsFileText(file, text, error);
        return text;
    };

    // A document equal to the live settings changes nothing, so no file is written.
    ApplySettingsDocument(SerializeSettingsJson(live)); // equal: nothing written
    EXPECT_FALSE(std::filesystem::exists(file));
    // A partial document changes only the fields it names, applies them to the live settings and
    // saves the file.
    ApplySettingsDocument("{\"wifi\":false,\"wifiPort\":27190}");
    EXPECT_FALSE(HostState().live_settings.Get(&HostSettings::wifi));
    EXPECT_NE(read().find("\"wifiPort\": 27190"), std::string::npos);
    // Malformed JSON is ignored: the live port stays 27190.
    ApplySettingsDocument("{\"wifi\":tru");
    EXPECT_EQ(HostState().live_settings.Get(&HostSettings::wifiPort), 27190);

    ScopedLogCapture log;
    // After the reset, the live settings equal the defaults with tray set, and the file holds
    // exactly their serialisation.
    PageResetDefaults();
    EXPECT_TRUE(log.Contains("[bridge] settings window: reset to defaults\n"));
    HostSettings expected;
    expected.tray = true;
    EXPECT_TRUE(SettingsEqual(HostState().live_settings.Snapshot(), expected));
    EXPECT_EQ(read(), SerializeSettingsJson(expected));
}

} // namespace
} // namespace quillspring
