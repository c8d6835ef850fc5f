// The process runner against a real child program (qs_shell_child, built beside this test), and
// the recording opener that every test program links in place of the shell.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "host/shell/process_runner_win.h"
#include "host/shell/shell_opener_win.h"
#include "host/shell/testing/recording_opener_win.h"
#include "host/shell/testing/shell_child_win.h"

namespace quillspring {
namespace {

using testing::kShellChildClean;
using testing::kShellChildInherited;
using testing::ShellChild;

// Each window style gets a fresh child, whose exit code says whether the handle value on its
// command line reached this process's mapping.
TEST(StartProcess, TheChildStartsWithNoneOfTheHostsHandles) {
    for (const ChildWindow window : {ChildWindow::Normal, ChildWindow::NoConsole}) {
        ShellChild child;
        const ProcessStart start = StartProcess(child.CommandLine(), window);
        ASSERT_TRUE(start.started) << start.error;
        EXPECT_NE(start.pid, 0u);
        EXPECT_EQ(start.error, 0u);
        // kShellChildClean means the inherited-handle check found nothing; nullopt would mean the
        // child was not found or did not end within Release's wait.
        EXPECT_EQ(child.Release(start.pid), std::optional<DWORD>(kShellChildClean));
    }

    // The child does see a handle that is handed down: the check above can fail.
    ShellChild inheriting;
    std::wstring line = inheriting.CommandLine();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // TRUE for handle inheritance is the one difference from StartProcess, so a
    // kShellChildInherited answer here shows the child's check does detect a handle it was given.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(inheriting.Release(pi.dwProcessId), std::optional<DWORD>(kShellChildInherited));
}

// Each case lists every error accepted for it, and the pid must stay 0 when nothing started.
TEST(StartProcess, AProgramThatIsNotThereIsAnErrorNotAStart) {
    const std::wstring windows = [] {
        wchar_t folder[MAX_PATH] = {};
        GetWindowsDirectoryW(folder, MAX_PATH);
        return std::wstring(folder);
    }();
    struct Case {
        std::wstring line;
        std::vector<uint32_t> errors;
    };
    for (const Case& c : {
             Case{L"\"" + windows + L"\\no-such-program.exe\" --tray", {ERROR_FILE_NOT_FOUND}},
             Case{L"no-such-program-anywhere.exe", {ERROR_FILE_NOT_FOUND}},
             // Windows says the folder is missing, Wine that the file is.
             Case{L"\"" + windows + L"\\no-such-folder\\host.exe\"",
                  {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}},
         }) {
        const ProcessStart start = StartProcess(c.line, ChildWindow::NoConsole);
        EXPECT_FALSE(start.started);
        EXPECT_EQ(start.pid, 0u);
        // The error must be one of the case's accepted ones; a mismatch prints the line as a
        // narrow path with the error.
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), start.error), c.errors.end())
            << std::filesystem::path(c.line).string() << ": " << start.error;
    }
}

TEST(RecordingOpener, RecordsInMemoryAndInTheNamedFileAndOpensNothing) {
    (void)testing::TakeRecordedShellOpens();
    // The process id in the name keeps test programs running at the same time from sharing one
    // file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("qs-shell-opens-" + std::to_string(GetCurrentProcessId()) + ".txt");
    std::filesystem::remove(file);
    // With the variable set, each ShellOpen also appends its target to this file as one UTF-8
    // line.
    SetEnvironmentVariableW(testing::kShellOpensFileVariable, file.wstring().c_str());

    EXPECT_TRUE(ShellOpened(ShellOpen(L"https://example.test/a?b=c")));
    // The answer only changes what the recorder returns: 31 makes ShellOpened false, yet the
    // target is still recorded.
    testing::SetRecordedShellAnswer(31);
    EXPECT_FALSE(ShellOpened(ShellOpen(L"C:\\Users\\J\u00fcrgen\\settings.json")));
    // Restores the default 42 so later tests in this program see their targets as taken.
    testing::SetRecordedShellAnswer(42);

    EXPECT_EQ(testing::TakeRecordedShellOpens(),
              (std::vector<std::wstring>{L"https://example.test/a?b=c",
                                         L"C:\\Users\\J\u00fcrgen\\settings.json"}));
    // Taking empties the record, so a second take straight after returns nothing.
    EXPECT_TRUE(testing::TakeRecordedShellOpens().empty());
    std::ifstream in(file, std::ios::binary);
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds U+00FC as its two UTF-8 bytes C3 BC, and every target ends with a newline.
    EXPECT_EQ(lines, "https://example.test/a?b=c\nC:\\Users\\J\xC3\xBCrgen\\settings.json\n");

    // The variable is cleared before the file is removed, so later opens in this program do not
    // recreate it.
    SetEnvironmentVariableW(testing::kShellOpensFileVariable, nullptr);
    in.close();
    std::filesystem::remove(file);
}

} // namespace
} // namespace quillspring
