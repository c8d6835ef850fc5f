// The report on the real system under Wine: --support-report from the host program, the clipboard
// for real (also held by another thread), and the mail draft and the About links through a
// recording opener in place of the shell.
#include "host/support/support_report_win.h"

#include <windows.h>

#include <shellapi.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/test_child_win.h"
#include "common/ui_strings.h"
#include "host/base/log.h"
#include "host/base/version.h"
#include "host/settings/host_settings.h"
#include "host/shell/testing/recording_opener_win.h"
#include "host/startup/host_state.h"
#include "host/support/about_links_win.h"
#include "host/tray/tray_ids.h"
#include "host/tray/tray_window_win.h"

namespace quillspring {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so any CR the child wrote is still there for the checks. A file that cannot be
// opened gives an empty string.
std::string ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The clipboard's CF_UNICODETEXT as UTF-8; nullopt when it holds none.
std::optional<std::string> ClipboardText() {
    // The result is also nullopt when the clipboard cannot be opened, for example while another
    // thread holds it.
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> text;
    // GetClipboardData returns null when no text is there. The handle belongs to the clipboard, so
    // it is only locked and unlocked, never freed.
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = Utf16ToUtf8(wide);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// The current environment without QUILLSPRING_ variables, LOCALAPPDATA set: a wide block.
std::wstring ChildEnvironment(const fs::path& local_app_data) {
    std::wstring out;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of NUL-terminated "NAME=value" strings closed by an empty one. Each step
    // moves past a string and its NUL, and the loop stops at that empty string.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        const std::wstring entry(p);
        // These are case-insensitive prefix checks; 12 and 13 are the lengths of the two prefixes.
        // Every QUILLSPRING_ variable and the inherited LOCALAPPDATA are dropped.
        if (_wcsnicmp(entry.c_str(), L"QUILLSPRING_", 12) == 0) continue;
        if (_wcsnicmp(entry.c_str(), L"LOCALAPPDATA=", 13) == 0) continue;
        out += entry + L'\0';
    }
    FreeEnvironmentStringsW(block);
    // The child's LOCALAPPDATA points at the test's temporary folder. The test puts its
    // QuillSpringHost data folder there and expects the report to name files inside it.
    out += L"LOCALAPPDATA=" + local_app_data.wstring() + L'\0';
    // Each entry already ends in a NUL; this extra one closes the block.
    out += L'\0';
    return out;
}

// Runs the program with standard output going to a file; the exit code.
DWORD RunToFile(const fs::path& program, const std::wstring& args, const std::wstring& environment,
                const fs::path& output) {
    // CREATE_ALWAYS makes a fresh output file, so a rerun never sees an earlier report.
    HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    testing::TestChildStart start{program.wstring(),
                                  testing::QuoteArgument(program.wstring()) + L" " + args,
                                  environment.c_str()};
    // Standard output and standard error share the file, so error text from the child would also
    // be among the bytes the test checks.
    start.std_output = out;
    start.std_error = out;
    PROCESS_INFORMATION pi{};
    const bool started = testing::StartTestChild(start, pi);
    // This process's handle is closed right after the start attempt, whether or not the start
    // worked.
    CloseHandle(out);
    EXPECT_TRUE(started);
    // 999 marks a child that never started.
    if (!started) return 999;
    CloseHandle(pi.hThread);
    // 998 stays when the child does not finish within 60 s, or when its exit code cannot be read.
    // So only the child's own exit code can come back as 0.
    DWORD code = 998;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        // The child is ended with 997, but the function still returns 998 because the exit code is
        // not read on this path.
        TerminateProcess(pi.hProcess, 997);
    }
    CloseHandle(pi.hProcess);
    return code;
}

class TempFolder {
public:
    TempFolder() {
        // The process id plus a per-process counter gives each folder a distinct name within one
        // run and across runs at the same time.
        path_ = fs::temp_directory_path() / ("qs-support-" + std::to_string(GetCurrentProcessId()) +
                                             "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// --support-report from the host program: a data folder with settings.json and the tray log
// beside it (401 lines), the program in a folder of its own with no log beside it.
TEST(SupportReportProgram, PrintsTheReportBytesAndExitsZero) {
    TempFolder folder;
    // The program is copied into a folder of its own, so no log sits beside it and the data
    // folder's log is the only one the child can choose as its log file.
    const fs::path data = folder.path() / "QuillSpringHost";
    const fs::path bin = folder.path() / "bin";
    fs::create_directories(data);
    fs::create_directories(bin);
    fs::copy_file(testing::BesideThisProgram(L"quillspring_host.exe"),
                  bin / "quillspring_host.exe");
    std::ofstream(data / "settings.json", std::ios::binary) << "{\"wifiPort\": 27190}";
    {
        std::ofstream log(data / "quillspring-bridge.log", std::ios::binary);
        // The first line holds a pairing key, and the other 400 lines are numbered 2 to 401. Every
        // line ends in CRLF, so the tail window, the CR removal and the key masking can all be
        // checked exactly.
        log << "[bridge] wifi: pairing URI = qs://10.0.0.2:27185#k=SECRETKEY1234\r\n";
        for (int i = 2; i <= 401; ++i) log << "line " << i << "\r\n";
    }

    const fs::path output = folder.path() / "report.txt";
    // The child must exit with 0; RunToFile's 999 or 998 would fail this check.
    EXPECT_EQ(RunToFile(bin / "quillspring_host.exe", L"--support-report",
                        ChildEnvironment(folder.path()), output),
              0u);
    const std::string report = ReadFileBytes(output);

    // Neither the log's CRLFs nor standard output may put a CR anywhere in the bytes written.
    EXPECT_EQ(report.find('\r'), std::string::npos) << "the report's LFs were rewritten";
    // rfind(x, 0) can only match at position 0, so this is a starts-with check on the heading and
    // the first app line.
    EXPECT_EQ(report.rfind("QuillSpring support report (format 1)\n\xE2\x80\x94\n"
                           "App: QuillSpring " QS_VERSION_TEXT " (build 0)\nWindows ",
                           0),
              0u)
        << report;
    size_t at = 0;
    // Each search starts where the previous header was found, so a header that appears only
    // earlier fails. Every header begins with a newline, so none matches inside another.
    for (const char* section :
         {"\n[app]\n", "\n[os]\n", "\n[gpu]\n", "\n[quillspring devices]\n", "\n[monitors]\n",
          "\n[service]\n", "\n[host state]\n", "\n[settings]\n", "\n[log: host, notable lines]\n",
          "\n[log: host]\n", "\n[log: service]\n"}) {
        const size_t found = report.find(section, at);
        ASSERT_NE(found, std::string::npos) << section << " missing or out of order\n" << report;
        at = found;
    }
    // These lines are what a run outside tray mode, with no devices and no listener, must contain.
    const std::vector<std::string> lines = {
        "version: " QS_FILE_VERSION_TEXT "\n",
        "tray mode: no\n",
        "log file: " + PathToUtf8(data / "quillspring-bridge.log") + "\n",
        std::string("devices: none found (driver not installed?)\n"),
        std::string("wifi listening: no\n"),
        std::string("pairing: off\n"),
        "file: " + PathToUtf8(data / "settings.json") + "\n",
        std::string("restart pending: no\n"),
        std::string("monitor 1: \\\\.\\DISPLAY1 | "),
    };
    for (const std::string& line : lines) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    // The line from the "service" section, keyed by the service's name.
    EXPECT_NE(report.find("\nQuillSpringKeeper: "), std::string::npos);
    // The last 400 lines of the 401, without the one that held the key.
    const size_t host_block = report.find("\n[log: host]\n(last 400 lines at most)\nline 2\n");
    ASSERT_NE(host_block, std::string::npos) << report;
    EXPECT_NE(report.find("line 401\n\n[log: service]\n", host_block), std::string::npos);
    // The key never reaches the report, also not through the notable lines.
    EXPECT_EQ(report.find("SECRETKEY"), std::string::npos);
    // Only the key part of the URI becomes "(hidden)"; the rest of the line stays.
    EXPECT_NE(report.find("pairing URI = qs://10.0.0.2:27185#k=(hidden)\n"), std::string::npos);
    // "(not found)" is checked only on a machine without a service log.
    if (!fs::exists(ServiceLogPath())) {
        EXPECT_NE(report.find("\n[log: service]\n(not found)\n"), std::string::npos);
    }
}

TEST(SupportLogTail, ReadsOnlyTheWindow) {
    TempFolder folder;
    const fs::path path = folder.path() / "log.txt";
    std::ofstream(path, std::ios::binary) << "first line\nsecond\nthird\n";
    // With a 10-byte limit on this 24-byte file, the tail is the last 10 bytes, "ond\nthird\n".
    // That cuts inside "second", hence started_mid_file.
    LogTail tail = ReadLogTail(path, 10);
    EXPECT_EQ(tail.text, "ond\nthird\n");
    EXPECT_TRUE(tail.started_mid_file);
    // A limit larger than the file returns all of it and reports no mid-file start.
    tail = ReadLogTail(path, 1000);
    EXPECT_EQ(tail.text, "first line\nsecond\nthird\n");
    EXPECT_FALSE(tail.started_mid_file);
    // A missing file and a missing folder give the same note; an empty path gives a different one.
    EXPECT_EQ(ReadLogTail(folder.path() / "missing.log", 10).note, "not found");
    EXPECT_EQ(ReadLogTail(folder.path() / "no" / "such.log", 10).note, "not found");
    EXPECT_EQ(ReadLogTail({}, 10).note, "no log file");
    EXPECT_NE(FileLastWriteTime(path), 0u);
    EXPECT_EQ(FileLastWriteTime(folder.path() / "missing.log"), 0u);
}

TEST(SupportClipboard, CopiesTheTextForReal) {
    // The text mixes ASCII, non-ASCII UTF-8 and a newline, so the conversion to and from
    // CF_UNICODETEXT is exercised.
    const std::string text = "h\xC3\xA9llo \xE2\x80\x94 \xE4\xB8\xAD\nsecond line\n";
    const ClipboardCopyResult result = CopyTextToClipboard(nullptr, text);
    EXPECT_TRUE(result.copied);
    EXPECT_EQ(ClipboardOutcomeText(result), "copied to the clipboard");
    // The text read back through UTF-16 must equal the UTF-8 that was given.
    EXPECT_EQ(ClipboardText(), text);

    ScopedLogCapture log;
    // Empty sources, so the report uses each source's fallback text.
    ASSERT_TRUE(CopySupportReport(SupportReportSources{}));
    const std::optional<std::string> copied = ClipboardText();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->rfind("QuillSpring support report (format 1)\n", 0), 0u);
    // The logged byte count must equal the size of the text on the clipboard, so the log and the
    // copied report agree.
    EXPECT_TRUE(log.Contains("[support] report (" + std::to_string(copied->size()) +
                             " bytes) copied to the clipboard\n"))
        << log.Text();
}

// Another thread of this process holds the clipboard open, for a window of its own, until told to
// let go. (Wine lets a second opener with no window in while the holder has none either.)
class ClipboardHolder {
public:
    ClipboardHolder() {
        // The thread creates a message-only window, opens the clipboard for it, reports 1 or -1 in
        // state_ and then waits for release_. The same thread later closes the clipboard and
        // destroys the window.
        thread_ = std::thread([this] {
            HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
            const bool opened = window && OpenClipboard(window) != FALSE;
            std::unique_lock<std::mutex> lock(mutex_);
            state_ = opened ? 1 : -1;
            // notify_all wakes the constructor, which waits on this same condition variable for
            // state_ to leave 0.
            changed_.notify_all();
            changed_.wait(lock, [this] { return release_; });
            if (opened) CloseClipboard();
            if (window) DestroyWindow(window);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // The constructor returns only once the thread has reported, so holding() already gives
        // its final answer.
        changed_.wait(lock, [this] { return state_ != 0; });
    }
    ~ClipboardHolder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // release_ is set under the lock so the thread's wait cannot miss it. join then
            // returns only after the clipboard is closed.
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool holding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == 1;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // 0 until the thread reports; 1 when it opened the clipboard; -1 when the window or the open
    // failed.
    int state_ = 0;
    bool release_ = false;
    std::thread thread_;
};

TEST(SupportClipboard, ABusyClipboardIsNamedAsSuch) {
    // Known text goes on the clipboard first, so the last check can show that the failed copy left
    // it unchanged.
    ASSERT_TRUE(CopyTextToClipboard(nullptr, "before").copied);
    {
        ClipboardHolder holder;
        ASSERT_TRUE(holder.holding());
        ScopedLogCapture log;
        // While another thread holds the clipboard, the whole copy fails and the log names the
        // cause as busy.
        EXPECT_FALSE(CopySupportReport(SupportReportSources{}));
        EXPECT_TRUE(log.Contains(" bytes) NOT copied: clipboard busy\n")) << log.Text();
    }
    // After the holder's destructor has closed the clipboard, the earlier text is still there.
    EXPECT_EQ(ClipboardText(), "before");
    // A failed call's name and an error number are formatted as "<call> failed err=N"; the number
    // is only printed.
    EXPECT_EQ(ClipboardOutcomeText({false, "SetClipboardData", 1418}),
              "NOT copied: SetClipboardData failed err=1418");
}

// What reached the shell seam.
struct RecordingOpener {
    // 42 is above 32, which counts as success under the shell's convention; the tests set 31 for
    // failure.
    intptr_t answer = 42;
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();

    AddressOpener Opener() const {
        // The lambda copies the shared pointer, so every copy of the opener appends to the vector
        // the test reads.
        return [opened = opened, answer = answer](const std::string& url) {
            opened->push_back(url);
            return answer;
        };
    }
};

TEST(SupportMail, DraftsThroughTheSeamWithTheReportOnTheClipboard) {
    // The URL must start with the mailto address, the percent-encoded subject carrying the
    // version, and a body that opens with the describe text.
    const std::string start = std::string("mailto:") + kSupportMailAddress +
                              "?subject=QuillSpring%20" QS_VERSION_TEXT "%20%E2%80%94%20feedback"
                              "&body=" +
                              PercentEncode(Utf16ToUtf8(LoadUiString(kStrMailDescribe)));
    // 42 and 31 lie on either side of 32, so both the "opened" path and the "no mail app" path are
    // covered.
    for (const intptr_t answer : {intptr_t{42}, intptr_t{31}}) {
        RecordingOpener recorder;
        recorder.answer = answer;
        ScopedLogCapture log;
        EXPECT_EQ(DraftSupportMail(SystemMailDraftHooks(recorder.Opener()), kSupportMailAddress),
                  answer > 32);
        ASSERT_EQ(recorder.opened->size(), 1u);
        const std::string& url = (*recorder.opened)[0];
        EXPECT_EQ(url.rfind(start, 0), 0u) << url;
        EXPECT_NE(url.find(PercentEncode(Utf16ToUtf8(LoadUiString(kStrMailPasteReport)))),
                  std::string::npos);
        EXPECT_NE(url.find("App%3A%20QuillSpring%20"), std::string::npos) << url;
        EXPECT_LE(url.size(), kMaxMailtoLength);
        EXPECT_TRUE(log.Contains(answer > 32 ? "[support] mail draft: opened\n"
                                             : "[support] mail draft: no mail app answered\n"));
        // The report reaches the clipboard in both cases, whether or not a mail app answered.
        const std::optional<std::string> copied = ClipboardText();
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->rfind("QuillSpring support report (format 1)\n", 0), 0u);
    }
}

TEST(SupportMail, ABusyClipboardLeavesThePasteRequestOut) {
    RecordingOpener recorder;
    {
        ClipboardHolder holder;
        ASSERT_TRUE(holder.holding());
        (void)DraftSupportMail(SystemMailDraftHooks(recorder.Opener()), kSupportMailAddress);
    }
    ASSERT_EQ(recorder.opened->size(), 1u);
    // With the clipboard held elsewhere, the draft still goes to the opener once, but without the
    // request to paste the report.
    EXPECT_EQ(
        (*recorder.opened)[0].find(PercentEncode(Utf16ToUtf8(LoadUiString(kStrMailPasteReport)))),
        std::string::npos);
}

// A tray window whose balloon click may open the network window; for as long as it lives it is
// the process's tray window.
class ClickCountingTray {
public:
    ClickCountingTray() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillSpringSupportTrayTest";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"tray test", 0, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
        // While this object lives, the host state's tray window is this one, so balloons from the
        // code under test go to it.
        HostState().tray_window.store(window_);
    }
    ~ClickCountingTray() {
        // The host state is cleared before the window is destroyed.
        HostState().tray_window.store(nullptr);
        DestroyWindow(window_);
    }
    // SendMessageW runs the window procedure before it returns, so the click's effect is visible
    // on the next line.
    void ClickBalloon() { SendMessageW(window_, kTrayCallback, kTrayIconId, NIN_BALLOONUSERCLICK); }
    static int network_window_opened;

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // Built once, on first use. Only the network-window hook is set, and it counts its calls.
        static const TrayHooks hooks = [] {
            TrayHooks h;
            h.show_network_blocked_window = [] { ++network_window_opened; };
            return h;
        }();
        // Messages the tray handler answers return its result; all others go to DefWindowProcW.
        if (const auto result = TrayWindowMessage(hooks, window, message, wparam, lparam)) {
            return *result;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
    HWND window_ = nullptr;
};
// A process-wide count; only the balloon test reads it.
int ClickCountingTray::network_window_opened = 0;

// A click on the mail draft's balloon must not run the action of the balloon shown before it.
TEST(SupportMail, TheMailBalloonDropsAnEarlierBalloonsClick) {
    ClickCountingTray tray;
    ShowTrayBalloon(L"Wi-Fi blocked", BalloonClickAction::NetworkBlockedWindow);
    tray.ClickBalloon();
    // The earlier balloon's click action ran exactly once.
    EXPECT_EQ(ClickCountingTray::network_window_opened, 1);

    ShowTrayBalloon(L"Wi-Fi blocked", BalloonClickAction::NetworkBlockedWindow);
    RecordingOpener recorder;
    // The draft's own balloon replaces the pending one, so the next click no longer opens the
    // network window and the count stays 1.
    EXPECT_TRUE(DraftSupportMail(SystemMailDraftHooks(recorder.Opener()), kSupportMailAddress));
    tray.ClickBalloon();
    EXPECT_EQ(ClickCountingTray::network_window_opened, 1);
}

TEST(SupportLinks, LabelsAndAddressesFromTheStringTables) {
    const auto links = AboutLinks();
    // The first link's label is the maker's domain itself; every other label comes from the string
    // table and must not be empty.
    EXPECT_EQ(AboutLinkLabel(links[0]), kMakerDomain);
    for (size_t i = 1; i < links.size(); ++i) {
        EXPECT_EQ(AboutLinkLabel(links[i]), Utf16ToUtf8(LoadUiString(links[i].label_id)));
        EXPECT_FALSE(AboutLinkLabel(links[i]).empty()) << links[i].key;
    }
    EXPECT_EQ(AboutLinkUrl(kMakerSiteUrl), kMakerSiteUrl);
    // The third link's URL is localized by the UI language tag, while the maker's site URL passes
    // through unchanged.
    EXPECT_EQ(AboutLinkUrl(links[2].url),
              LocalizeAboutUrl(links[2].url, Utf16ToUtf8(LoadUiString(kStrLanguageTag))));

    RecordingOpener recorder;
    ScopedLogCapture log;
    const AboutLinkHooks hooks = SystemAboutLinkHooks(recorder.Opener());
    OpenAboutLink("help", hooks);
    OpenAboutLink("feedback", hooks);
    // A key containing a control byte is not in the table. Nothing is opened, and the log shows
    // the byte as '?'.
    OpenAboutLink("nope\x01", hooks);
    // Only "help" and "feedback" reach the opener.
    ASSERT_EQ(recorder.opened->size(), 2u);
    EXPECT_EQ((*recorder.opened)[0], AboutLinkUrl(links[2].url));
    // The feedback key reaches the shell only as the drafted mail, never as the table's address.
    EXPECT_EQ((*recorder.opened)[1].rfind(std::string(links[3].url) + "?subject=", 0), 0u);
    EXPECT_TRUE(log.Contains("[bridge] about: ignored an unknown link key (nope?)\n"));
}

// What the settings page calls reaches the shell only through the host's one opener, which this
// program links as a recorder.
TEST(SupportLinks, ThePagesLinksAndTheMailGoThroughTheOneOpener) {
    (void)testing::TakeRecordedShellOpens();
    // The take just before this dropped the opens from earlier tests, so this privacy link is the
    // first of the three recorded.
    OpenAboutLink("privacy");
    EXPECT_TRUE(DraftSupportMail());
    // With 31 the next draft reports failure. 42 is restored afterwards so later tests see a
    // successful answer.
    testing::SetRecordedShellAnswer(31);
    EXPECT_FALSE(DraftSupportMail());
    testing::SetRecordedShellAnswer(42);
    const std::vector<std::wstring> opens = testing::TakeRecordedShellOpens();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(Utf16ToUtf8(opens[0]), AboutLinkUrl(AboutLinks()[1].url));
    // Both drafts go out as mailto URLs to the support address.
    for (size_t i = 1; i < opens.size(); ++i) {
        EXPECT_EQ(Utf16ToUtf8(opens[i]).rfind(std::string("mailto:") + kSupportMailAddress, 0), 0u);
    }
}

} // namespace
} // namespace quillspring
