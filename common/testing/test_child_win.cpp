/*
 * Starts a child process whose three standard streams are the given handles or NUL, and builds its
 * command line and program path. StartTestChild makes an inheritable copy of each stream and lists
 * only those copies in a PROC_THREAD_ATTRIBUTE_HANDLE_LIST. CreateProcessW therefore passes on no
 * other inheritable handle of this process. The copies are closed after the call whether it
 * succeeded or not.
 */
#include "common/testing/test_child_win.h"

#include <vector>

namespace quillspring::testing {
namespace {

// An inheritable handle of the child's own for one standard stream: a duplicate of the given one,
// or NUL. Closed by the caller once the child has started (or failed to).
HANDLE InheritableStream(HANDLE given, bool input) {
    // The TRUE marks the NUL handle inheritable; without it the handle list below would be
    // refused.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!given || given == INVALID_HANDLE_VALUE) {
        const HANDLE nul =
            CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        return nul == INVALID_HANDLE_VALUE ? nullptr : nul;
    }
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), given, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

} // namespace

bool StartTestChild(const TestChildStart& start, PROCESS_INFORMATION& started) {
    started = {};
    const HANDLE streams[3] = {InheritableStream(start.std_input, true),
                               InheritableStream(start.std_output, false),
                               InheritableStream(start.std_error, false)};
    // Keeps the last error across the CloseHandle calls, so a caller of a failed start sees the
    // error of the step that failed.
    const auto close_streams = [&streams] {
        const DWORD error = GetLastError();
        for (HANDLE h : streams) {
            if (h) CloseHandle(h);
        }
        SetLastError(error);
    };
    if (!streams[0] || !streams[1] || !streams[2]) {
        close_streams();
        return false;
    }

    SIZE_T size = 0;
    // The first call only reports the size the attribute list needs and fails by design; its
    // result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    HANDLE inherited[3] = {streams[0], streams[1], streams[2]};
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        close_streams();
        return false;
    }
    // If the handle list cannot be set, `listed` is false and CreateProcessW is skipped, so no
    // child starts with broader inheritance.
    const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams[0];
    info.StartupInfo.hStdOutput = streams[1];
    info.StartupInfo.hStdError = streams[2];
    info.lpAttributeList = attributes;
    // CreateProcessW may write into the command-line buffer, so it gets this writable copy, not
    // the caller's string.
    std::wstring line = start.command_line;
    DWORD flags = start.flags | EXTENDED_STARTUPINFO_PRESENT;
    // An environment block given by the caller is taken as UTF-16.
    if (start.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    const BOOL created =
        listed &&
        CreateProcessW(start.program.empty() ? nullptr : start.program.c_str(), line.data(),
                       nullptr, nullptr, TRUE, flags, const_cast<wchar_t*>(start.environment),
                       nullptr, &info.StartupInfo, &started);
    DeleteProcThreadAttributeList(attributes);
    // The child holds its own inherited copies once created, so the parent's copies are closed in
    // every case.
    close_streams();
    // A failed start leaves `started` zeroed, so the caller never closes stale process or thread
    // handles.
    if (!created) started = {};
    return created != FALSE;
}

// An argument with no space, tab or quote goes through as is; an empty one becomes "". Example:
// `say "hi"` becomes "say \"hi\"", and `my dir\` becomes "my dir\\", so that the closing quote is
// not escaped.
std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    // Backslashes count only before a quote: doubled there, and one more escapes the quote.
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes sit before the closing quote and so are doubled too.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Cuts the executable's path after its last slash or backslash and appends the name; with no
// separator the bare name is returned.
std::wstring BesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring program(path, length);
    const size_t slash = program.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : program.substr(0, slash + 1)) + name;
}

} // namespace quillspring::testing
