// The children tests start hold only the handles they are given: a pipe of the test's (as ctest's
// output pipe is to the test) ends when the test closes its end, however long the child runs.
#include "common/testing/test_child_win.h"

#include <gtest/gtest.h>
#include <string>

namespace quillspring::testing {
namespace {

std::wstring Cmd() {
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\cmd.exe";
}

struct OwnedProcess {
    PROCESS_INFORMATION pi{};
    ~OwnedProcess() {
        if (!pi.hProcess) return;
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
};

TEST(TestChild, ALongRunningChildHoldsNoInheritablePipeOfTheTest) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    OwnedProcess child;
    ASSERT_TRUE(
        StartTestChild({Cmd(), L"cmd.exe /c \"for /l %i in (1,1,2000000000) do rem\""}, child.pi))
        << GetLastError();
    CloseHandle(write_end);
    ASSERT_EQ(WaitForSingleObject(child.pi.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child still runs";
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
        << "the pipe still has a writer";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(read_end);
}

TEST(TestChild, WritesToTheGivenOutputAndTakesItsArgumentsAsQuoted) {
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    OwnedProcess child;
    TestChildStart start{Cmd(), L"cmd.exe /c echo " + QuoteArgument(L"two words")};
    start.std_output = write_end;
    ASSERT_TRUE(StartTestChild(start, child.pi)) << GetLastError();
    CloseHandle(write_end);
    std::string output;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
    }
    CloseHandle(read_end);
    EXPECT_EQ(output.substr(0, output.find_first_of("\r\n")), "\"two words\"");
}

TEST(TestChild, QuotesArgumentsAsTheCommandLineParserReadsThem) {
    const struct {
        const wchar_t* arg;
        const wchar_t* quoted;
    } cases[] = {
        {L"plain", L"plain"},
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"C:\\path with space\\", L"\"C:\\path with space\\\\\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
        {L"C:\\no\\space", L"C:\\no\\space"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
}

} // namespace
} // namespace quillspring::testing
