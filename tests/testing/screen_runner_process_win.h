// screen_runner (or another runner beside the test, such as pen_runner) as a child process for the
// end-to-end tests: the driver on the simulated framework listening on a loopback port of the
// test's choosing, its standard output collected, its standard input the test's.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillspring {

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

class Runner {
public:
    // A few frames a second of the test picture keep the stand-in encoder light.
    explicit Runner(uint16_t port, uint32_t framesPerSecond = 5);
    // A runner program beside the test, started with these arguments.
    Runner(const wchar_t* program, const std::wstring& arguments);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    bool Started() const { return process_ != nullptr; }

    // Waits until the output holds the text `count` times.
    bool WaitFor(const std::string& text, size_t count = 1);
    std::string Output();
    // Asks it to stop; its exit code.
    DWORD Stop();

    struct Stats {
        uint64_t workingSetKb = 0;
        unsigned long threads = 0;
        uint64_t heapInUseKb = 0;
        long handles = -1; // -1: the runner could not read the handle table
    };
    // Its memory, threads and handles now, as it reports them; nullopt when it did not answer.
    std::optional<Stats> QueryStats();

private:
    void Read();
    size_t CountLocked(const std::string& text) const;

    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr;
    HANDLE out_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    std::thread reader_;
};

} // namespace quillspring
