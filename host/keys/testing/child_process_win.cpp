/*
 * Starts a helper program with its standard output and error on one anonymous pipe. A reader
 * thread turns the pipe's bytes into lines under a mutex and signals a condition variable on each
 * batch and at the end. WaitForLine, Lines and Text read those lines from other threads. The
 * destructor ends a child that still runs, stops and joins the reader, and then closes both
 * handles.
 */
#include "host/keys/testing/child_process_win.h"

#include "common/testing/test_child_win.h"

namespace quillspring::testing {

ChildProcess::ChildProcess(const std::wstring& program, const std::vector<std::wstring>& args) {
    HANDLE write_end = nullptr;
    // If the pipe cannot be made, no child and no reader thread exist, so Started is false and the
    // destructor has nothing to join.
    if (!CreatePipe(&output_, &write_end, nullptr, 0)) return;
    TestChildStart start{program, QuoteArgument(program)};
    for (const std::wstring& arg : args) start.command_line += L" " + QuoteArgument(arg);
    start.std_output = write_end;
    start.std_error = write_end;
    PROCESS_INFORMATION pi{};
    if (StartTestChild(start, pi)) {
        process_ = pi.hProcess;
        CloseHandle(pi.hThread);
    }
    // This closes the parent's copy of the write end, so the pipe can break once every writer has
    // gone, and Read then ends.
    CloseHandle(write_end);
    reader_ = std::thread([this] { Read(); });
}

ChildProcess::~ChildProcess() {
    // Only a child still running is terminated, with code 99. The wait of up to five seconds lets
    // it go before its handle is closed.
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 5000);
    }
    // The reader checks stop_ only between polls, so the join can take up to one 20 ms sleep.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (output_) CloseHandle(output_);
    if (process_) CloseHandle(process_);
}

// Polls rather than blocks: a Wine helper that inherited the pipe may keep it open after the
// child has gone, and nothing else would wake a blocked read.
void ChildProcess::Read() {
    char buffer[512];
    while (!stop_ && output_) {
        DWORD available = 0;
        if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available == 0) {
            Sleep(20);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        std::lock_guard lock(mutex_);
        for (DWORD i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                // A trailing carriage return is dropped, so CRLF and LF output give the same
                // lines.
                if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
                lines_.push_back(std::move(partial_));
                partial_.clear();
            } else {
                partial_ += c;
            }
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Output that ends without a newline still becomes a last line.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    ended_ = true;
    changed_.notify_all();
}

bool ChildProcess::WaitForLine(const std::string& needle, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    auto found = [&] {
        for (const std::string& line : lines_) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    // ended_ lets the wait return early once the output has closed, and found() then decides the
    // result.
    changed_.wait_for(lock, wait, [&] { return found() || ended_; });
    return found();
}

std::vector<std::string> ChildProcess::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
}

long ChildProcess::WaitExit(std::chrono::milliseconds wait) {
    if (!process_) return -1;
    if (WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
}

} // namespace quillspring::testing
