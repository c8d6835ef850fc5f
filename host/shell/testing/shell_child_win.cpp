/*
 * Prepares one child for the process-start tests. Construction creates a uniquely named
 * manual-reset event, plus an inheritable page-file mapping stamped with kShellChildMagic.
 * CommandLine puts the event's name and the mapping's handle value after the child's path. Release
 * sets the event, waits for that process and returns its exit code. The destructor sets the event
 * again, so a child that was never released does not wait out its own limit.
 */
#include "host/shell/testing/shell_child_win.h"

#include <atomic>
#include <cstring>

#include "common/testing/test_child_win.h"

namespace quillspring::testing {
namespace {

// Counts children in this process; with the process id it makes each event name unique.
std::atomic<unsigned> g_children{0};

} // namespace

ShellChild::ShellChild()
    : event_name_(L"Local\\QuillSpringShellChild." + std::to_wstring(GetCurrentProcessId()) + L"." +
                  std::to_wstring(++g_children)),
      go_(CreateEventW(nullptr, TRUE, FALSE, event_name_.c_str())) {
    // Only the mapping is inheritable, so a child started with inheritance holds it at the same
    // handle value.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                      sizeof kShellChildMagic, nullptr));
    // Without a mapping the command line carries 0, which the child reads as no inherited handle.
    if (!mapping_) return;
    if (void* view = MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, sizeof kShellChildMagic)) {
        std::memcpy(view, kShellChildMagic, sizeof kShellChildMagic);
        UnmapViewOfFile(view);
    }
}

ShellChild::~ShellChild() {
    if (go_) SetEvent(go_.get());
}

std::wstring ShellChild::CommandLine() const {
    return L"\"" + BesideThisProgram(L"qs_shell_child.exe") + L"\" " + event_name_ + L" " +
           std::to_wstring(reinterpret_cast<uintptr_t>(mapping_.get()));
}

std::optional<DWORD> ShellChild::Release(uint32_t pid) {
    const UniqueHandle child(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // The event is set even when the process could not be opened, so no child is left waiting on
    // it.
    SetEvent(go_.get());
    if (!child || WaitForSingleObject(child.get(), 10000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(child.get(), &code)) return std::nullopt;
    return code;
}

} // namespace quillspring::testing
