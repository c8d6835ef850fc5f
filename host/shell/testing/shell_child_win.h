// A child for the tests of code that starts programs: its command line names qs_shell_child
// (built beside the test programs), a named event it waits for, and an inheritable file mapping
// of this process whose handle value it tries. The test starts it through the code under test,
// then Release lets it end and reads its answer. One child per fixture; whatever was started
// ends with the fixture at the latest, since its destructor lets a waiting child go.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_handle_win.h"
#include "host/shell/testing/shell_child.h"

namespace quillspring::testing {

class ShellChild {
public:
    ShellChild();
    ~ShellChild();
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    // The quoted program path, the event's name and the mapping's handle value.
    std::wstring CommandLine() const;
    // Opens the started child by its id, lets it go and waits up to 10 s for it: its exit code
    // (kShellChildClean, kShellChildInherited), or nullopt when it was not found or did not end.
    std::optional<DWORD> Release(uint32_t pid);

private:
    std::wstring event_name_;
    UniqueHandle go_;
    UniqueHandle mapping_;
};

} // namespace quillspring::testing
