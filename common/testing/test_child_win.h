// Starts a program for a test so that it holds nothing of the test's but what it is given.
//
// Under Wine a child started without explicit standard handles gets the parent's standard output
// and error as its own, and one started with inheritance on gets every inheritable handle of the
// parent: either way a child (or a helper Wine starts for it, such as explorer.exe) can keep
// ctest's pipe of the test open after the test has ended, and ctest waits for it. So every child
// gets its three standard handles explicitly (NUL where the test gives none) and inherits exactly
// those.
#pragma once

#include <windows.h>

#include <string>

namespace quillspring::testing {

struct TestChildStart {
    std::wstring program;      // full path; empty: the first word of the command line
    std::wstring command_line; // the whole line, program included
    // A CREATE_UNICODE_ENVIRONMENT block (double-NUL-terminated), or null for this process's.
    const wchar_t* environment = nullptr;
    HANDLE std_input = nullptr; // null: NUL
    HANDLE std_output = nullptr;
    HANDLE std_error = nullptr;
    DWORD flags = 0; // creation flags added to the ones this needs
};

// The child's process and thread handles, both owned by the caller; false with the error set
// (GetLastError) when it could not start.
[[nodiscard]] bool StartTestChild(const TestChildStart& start, PROCESS_INFORMATION& started);

// A command-line word for a program's argument, quoted when it needs it.
std::wstring QuoteArgument(const std::wstring& arg);

// The full path of a file in this program's folder: a helper program or a driver built beside it.
std::wstring BesideThisProgram(const wchar_t* name);

} // namespace quillspring::testing
