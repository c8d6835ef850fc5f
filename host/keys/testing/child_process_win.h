// A helper program started by a test, its standard output and error read line by line on a thread
// of its own; for tests where another process must see what this one does.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillspring::testing {

class ChildProcess {
public:
    ChildProcess(const std::wstring& program, const std::vector<std::wstring>& args);
    ~ChildProcess(); // ends the child if it still runs, then joins the reader
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return process_ != nullptr; }
    // Waits until a line holding `needle` has arrived; false at the deadline or the output's end.
    bool WaitForLine(const std::string& needle, std::chrono::milliseconds wait);
    std::vector<std::string> Lines() const;
    std::string Text() const;
    // Waits for the child to exit by itself; its exit code, or -1 when it did not in time.
    long WaitExit(std::chrono::milliseconds wait);

private:
    void Read();

    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool ended_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

} // namespace quillspring::testing
