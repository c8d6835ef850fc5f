// A Windows program of the build, run under the project's Wine as a child of this Linux program:
// through scripts/wine inside the session that scripts/test or scripts/run started, so that the
// child's process id is the Wine process itself. Its standard output and error are collected line
// by line (and handed to an echo when one is given); its standard input is ours.
//
// Stopping is by process id: Interrupt sends Ctrl+C (Wine turns SIGINT into the console control
// event), Kill ends it outright. Destruction kills a program that is still running and joins the
// reader, which stops waiting for the rest of the output soon after the program has gone (a
// helper process of Wine may hold the pipe open for longer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quillspring::main_job {

class WineProgram {
public:
    using Echo = std::function<void(const std::string& line)>;

    // Null when the program could not be started. environment: "NAME=value" entries added to
    // this process's environment for the program.
    static std::unique_ptr<WineProgram> Start(const std::string& wine_script,
                                              const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& environment = {},
                                              Echo echo = {});
    ~WineProgram();
    WineProgram(const WineProgram&) = delete;
    WineProgram& operator=(const WineProgram&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits until the output holds text `count` times; false when it did not in time or the
    // program's output ended first.
    bool WaitFor(std::string_view text, std::chrono::milliseconds wait, size_t count = 1);
    size_t Count(std::string_view text) const;
    // The first whole line that holds text, without its line end.
    std::optional<std::string> LineWith(std::string_view text) const;
    std::string Output() const;

    [[nodiscard]] bool WriteLine(std::string_view line);
    void Interrupt();
    void Kill();
    // The exit code once the program has ended; nothing when it runs on after the wait. A program
    // ended by a signal reports 128 + the signal.
    std::optional<int> WaitExit(std::chrono::milliseconds wait);

private:
    WineProgram(pid_t pid, int input, int output, Echo echo);
    void ReadOutput();
    size_t CountLocked(std::string_view text) const;

    const pid_t pid_;
    const int input_;
    const int output_;
    const Echo echo_;
    mutable std::mutex mutex_; // the output
    std::condition_variable changed_;
    std::string text_;
    bool output_ended_ = false;
    std::mutex exit_mutex_;
    std::optional<int> exit_code_; // guarded by exit_mutex_
    std::atomic<bool> stop_reading_{false};
    std::thread reader_;
};

} // namespace quillspring::main_job
