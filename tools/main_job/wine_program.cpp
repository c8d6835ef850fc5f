/*
 * Starts a program through the Wine script with posix_spawn, with its standard input on one pipe
 * and its standard output and error merged on another, and wraps the pid and the parent's pipe
 * ends in a WineProgram. A reader thread, started by the constructor, appends every chunk of
 * output to text_ under mutex_ and wakes changed_, so WaitFor, Count, LineWith and Output all
 * search the same growing text. WaitExit reaps the child by polling and caches its code under
 * exit_mutex_; Interrupt and Kill check it first, so an exited child gets no signal. The
 * destructor kills a live child, closes input, waits briefly for the output to end, then joins the
 * reader.
 */
#include "tools/main_job/wine_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sys/wait.h>

extern char** environ;

namespace quillspring::main_job {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int read = -1;
    int write = -1;
    bool Open() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of the child past exec; the dup2 copies onto descriptors
        // 0, 1 and 2 do not carry the flag, so the child keeps those.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

} // namespace

std::unique_ptr<WineProgram> WineProgram::Start(const std::string& wine_script,
                                                const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& environment,
                                                Echo echo) {
    // A write to the input of a program that has ended must fail, not end this process.
    static std::once_flag ignore_broken_pipes;
    std::call_once(ignore_broken_pipes, [] { signal(SIGPIPE, SIG_IGN); });
    Pipe in, out;
    if (!in.Open() || !out.Open()) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDERR_FILENO);
    std::vector<std::string> argv_text = {wine_script, program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment;
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    // The given entries go ahead of the inherited environment.
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, wine_script.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends; while it held the write end, the output
    // pipe would never reach end of file.
    close(in.read);
    close(out.write);
    if (spawned != 0) {
        close(in.write);
        close(out.read);
        return nullptr;
    }
    return std::unique_ptr<WineProgram>(new WineProgram(pid, in.write, out.read, std::move(echo)));
}

WineProgram::WineProgram(pid_t pid, int input, int output, Echo echo)
    : pid_(pid), input_(input), output_(output), echo_(std::move(echo)) {
    // Collection starts at construction, so no early output is missed.
    reader_ = std::thread([this] { ReadOutput(); });
}

WineProgram::~WineProgram() {
    if (!WaitExit(0ms)) {
        Kill();
        (void)WaitExit(10s);
    }
    close(input_);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits at most 2 s for end of output, since a Wine helper may hold the pipe open; the
        // reader then notices stop_reading_ within one 100 ms poll.
        changed_.wait_for(lock, 2s, [this] { return output_ended_; });
    }
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    close(output_);
}

void WineProgram::ReadOutput() {
    char buffer[4096];
    std::string partial;
    while (!stop_reading_) {
        pollfd ready{output_, POLLIN, 0};
        // The 100 ms timeout lets the loop check stop_reading_ even while nothing arrives.
        if (poll(&ready, 1, 100) == 0) continue;
        const ssize_t got = read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::vector<std::string> lines;
        partial.append(buffer, static_cast<size_t>(got));
        // Splits off each complete line and drops a trailing '\r': "a\r\nb" yields "a" and keeps
        // "b" until its newline arrives.
        for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
            std::string line = partial.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            partial.erase(0, end + 1);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // text_ keeps the raw bytes, '\r' included, unlike the echoed lines.
            text_.append(buffer, static_cast<size_t>(got));
        }
        changed_.notify_all();
        // The echo runs after mutex_ is released.
        if (echo_) {
            for (const std::string& line : lines) echo_(line);
        }
    }
    // A last line without a newline is still echoed.
    if (echo_ && !partial.empty()) echo_(partial);
    std::lock_guard<std::mutex> lock(mutex_);
    output_ended_ = true;
    changed_.notify_all();
}

size_t WineProgram::CountLocked(std::string_view text) const {
    size_t count = 0;
    // Searching resumes one past each match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) {
        ++count;
    }
    return count;
}

size_t WineProgram::Count(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(text);
}

bool WineProgram::WaitFor(std::string_view text, std::chrono::milliseconds wait, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also stops waiting once output has ended; the result is then the final count.
    changed_.wait_for(lock, wait, [&] { return CountLocked(text) >= count || output_ended_; });
    return CountLocked(text) >= count;
}

std::optional<std::string> WineProgram::LineWith(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t at = text_.find(text);
    if (at == std::string::npos) return std::nullopt;
    const size_t begin = text_.rfind('\n', at);
    const size_t start = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text_.find('\n', at);
    if (end == std::string::npos) end = text_.size();
    if (end > start && text_[end - 1] == '\r') --end;
    return text_.substr(start, end - start);
}

std::string WineProgram::Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

bool WineProgram::WriteLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    size_t done = 0;
    while (done < text.size()) {
        // Loops over short writes; with SIGPIPE ignored, writing to an ended program returns -1
        // and yields false.
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void WineProgram::Interrupt() {
    if (!WaitExit(0ms)) kill(pid_, SIGINT);
}

void WineProgram::Kill() {
    if (!WaitExit(0ms)) kill(pid_, SIGKILL);
}

std::optional<int> WineProgram::WaitExit(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!exit_code_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A signal death becomes 128 plus the signal, so SIGKILL (9) gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // With a zero wait, waitpid is tried exactly once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
}

} // namespace quillspring::main_job
