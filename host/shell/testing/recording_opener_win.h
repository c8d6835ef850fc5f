// The test builds' opener (see shell_opener_win.h): it records what it is asked to open and opens
// nothing. In-process tests read the record here; a test that runs the host's test build as a
// child names a file in QUILLSPRING_TEST_SHELL_OPENS, and each target is appended to it as one
// UTF-8 line.
//
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillspring::testing {

inline constexpr wchar_t kShellOpensFileVariable[] = L"QUILLSPRING_TEST_SHELL_OPENS";

// The targets asked for since the last call, oldest first; the record is emptied.
std::vector<std::wstring> TakeRecordedShellOpens();

// What the recorder answers from now on: 42 (taken) unless set; 31 is the shell's "nothing is
// associated", which is what Wine answers for a Windows Settings page.
void SetRecordedShellAnswer(intptr_t answer);

} // namespace quillspring::testing
