// Only test programs and the host's test build link this file; the product's program has the
// system's opener, and a check on the built program keeps this file's texts out of it.
#include "host/shell/testing/recording_opener_win.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "common/text_kit.h"
#include "common/ui_strings.h"
#include "common/unique_handle_win.h"
#include "host/base/guarded.h"
#include "host/base/log.h"
#include "host/shell/shell_opener_win.h"

namespace quillspring {
namespace {

Guarded<std::vector<std::wstring>>& Record() {
    static Guarded<std::vector<std::wstring>> record;
    return record;
}

std::atomic<intptr_t> g_answer{42};

std::wstring ShellOpensFile() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(testing::kShellOpensFileVariable, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

// One whole line per write, so that a reader never sees half a target.
void AppendLine(const std::wstring& file, const std::string& line) {
    const UniqueHandle out(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!out ||
        !WriteFile(out.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        HostLog("[shell] test build: could not record in the shell-opens file (err %lu)\n",
                GetLastError());
    }
}

} // namespace

intptr_t ShellOpen(std::wstring_view target) {
    const std::string text = Utf16ToUtf8(target);
    HostLog("[shell] test build: recorded, not opened: %s\n", LogSafeText(text).c_str());
    Record().Update([target](std::vector<std::wstring>& opens) { opens.emplace_back(target); });
    if (const std::wstring file = ShellOpensFile(); !file.empty()) AppendLine(file, text + "\n");
    return g_answer.load();
}

namespace testing {

std::vector<std::wstring> TakeRecordedShellOpens() {
    std::vector<std::wstring> taken;
    Record().Update([&taken](std::vector<std::wstring>& opens) { taken.swap(opens); });
    return taken;
}

void SetRecordedShellAnswer(intptr_t answer) {
    g_answer.store(answer);
}

} // namespace testing
} // namespace quillspring
