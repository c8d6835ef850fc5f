// qs_shell_child: the program the process runner's tests start. It waits until the test has
// found it (the named event of its first argument, 20 s at most, so that it never lingers), then
// tells by its exit code whether the handle value of its second argument reaches the test's file
// mapping, that is whether it inherited that handle. Arguments after the second (the restarted
// host's --wait-pid=) are ignored.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "host/shell/testing/shell_child.h"

int wmain(int argc, wchar_t** argv);

namespace {

using namespace quillspring::testing;

bool SeesTheTestsMapping(const wchar_t* handle_text) {
    const auto value = static_cast<uintptr_t>(wcstoull(handle_text, nullptr, 10));
    if (value == 0) return false;
    const void* view = MapViewOfFile(reinterpret_cast<HANDLE>(value), FILE_MAP_READ, 0, 0,
                                     sizeof kShellChildMagic);
    if (!view) return false;
    const bool same = std::memcmp(view, kShellChildMagic, sizeof kShellChildMagic) == 0;
    UnmapViewOfFile(view);
    return same;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, argv[1]);
    const bool signalled = go && WaitForSingleObject(go, 20000) == WAIT_OBJECT_0;
    if (go) CloseHandle(go);
    if (!signalled) return kShellChildNeverSignalled;
    return SeesTheTestsMapping(argv[2]) ? kShellChildInherited : kShellChildClean;
}
