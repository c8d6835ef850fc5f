/*
 * Starts a runner program beside the test as a child process, with its standard output and error
 * on one pipe and its standard input on another. A reader thread appends everything the child
 * writes to output_ under mutex_ and wakes changed_, so WaitFor, Stop and QueryStats block on that
 * condition variable until text arrives or the pipe ends. QueryStats writes a command to the
 * child's input and parses the newest stats line. The destructor stops the child, closes its
 * input, joins the reader, then closes the read end.
 */
#include "tests/testing/screen_runner_process_win.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "common/stream_socket.h"
#include "common/testing/test_child_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

} // namespace

uint16_t FreeLoopbackPort() {
    // Port 0 lets the system pick a free port; 0 comes back when no listening socket could be
    // made.
    ListenResult probe = ListenOnLoopback(0, 1);
    return probe.socket ? probe.socket->Port() : 0;
}

Runner::Runner(uint16_t port, uint32_t framesPerSecond)
    : Runner(L"screen_runner.exe",
             L"--port " + std::to_wstring(port) + L" --fps " + std::to_wstring(framesPerSecond)) {}

Runner::Runner(const wchar_t* program, const std::wstring& arguments) {
    HANDLE childOut = nullptr, childIn = nullptr;
    // On failure process_ stays null and no reader starts, so Started() is false.
    if (!CreatePipe(&out_, &childOut, nullptr, 0) || !CreatePipe(&childIn, &in_, nullptr, 0)) {
        return;
    }
    testing::TestChildStart start;
    start.command_line =
        testing::QuoteArgument(testing::BesideThisProgram(program)) + L" " + arguments;
    start.std_input = childIn;
    start.std_output = childOut;
    start.std_error = childOut;
    PROCESS_INFORMATION process{};
    if (testing::StartTestChild(start, process)) {
        process_ = process.hProcess;
        CloseHandle(process.hThread);
    }
    // The parent's copies of the child's pipe ends are closed so that ReadFile on out_ fails once
    // the child ends, which ends Read().
    CloseHandle(childOut);
    CloseHandle(childIn);
    reader_ = std::thread([this] { Read(); });
}

Runner::~Runner() {
    if (process_) {
        Stop();
        CloseHandle(process_);
    }
    if (in_) CloseHandle(in_);
    if (reader_.joinable()) reader_.join();
    if (out_) CloseHandle(out_);
}

bool Runner::WaitFor(const std::string& text, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also gives up when the pipe has ended; the count is checked again so that a
    // runner that exited before printing the text yields false, e.g. "unplugged" twice with only
    // one seen.
    const bool found = changed_.wait_for(lock, kWait, [&] {
        return CountLocked(text) >= count || ended_;
    }) && CountLocked(text) >= count;
    if (!found) ADD_FAILURE() << "no \"" << text << "\" from the runner:\n" << output_;
    return found;
}

std::string Runner::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

DWORD Runner::Stop() {
    if (in_) {
        DWORD written = 0;
        WriteFile(in_, "quit\n", 5, &written, nullptr);
    }
    DWORD code = STILL_ACTIVE;
    // If the child has not ended within 30 seconds the result stays STILL_ACTIVE, which never
    // equals the 0 the tests expect.
    if (WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    // Its last lines may still be in the pipe when it has ended: Output() holds them on return.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [this] { return ended_; });
    return code;
}

std::optional<Runner::Stats> Runner::QueryStats() {
    static const std::string kPrefix = "[runner] stats: ";
    // Counting the stats lines before asking makes the wait need a new line rather than an earlier
    // answer.
    const size_t before = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(kPrefix);
    }();
    DWORD written = 0;
    if (!in_ || !WriteFile(in_, "stats\n", 6, &written, nullptr)) return std::nullopt;
    if (!WaitFor(kPrefix, before + 1)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t at = output_.rfind(kPrefix);
    Stats stats;
    unsigned long long workingSet = 0, heap = 0;
    // The runner prints threads before heap, unlike the order of Stats; all four fields must
    // match.
    if (std::sscanf(output_.c_str() + at + kPrefix.size(),
                    "working set %llu KB, threads %lu, heap in use %llu KB, handles %ld",
                    &workingSet, &stats.threads, &heap, &stats.handles) != 4) {
        return std::nullopt;
    }
    stats.workingSetKb = workingSet;
    stats.heapInUseKb = heap;
    return stats;
}

void Runner::Read() {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(out_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, got);
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

size_t Runner::CountLocked(const std::string& text) const {
    size_t count = 0;
    // The search resumes one character past each match, so overlapping occurrences are counted
    // too.
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace quillspring
