/*
 * Carries each display query and mode change to the runner as one request line over a fresh
 * loopback TCP connection, then reads the answer lines back. AskMonitors parses the listed
 * monitors and AskToApply sends one apply line. RunnerDisplaySystem hands both to
 * ListedMonitorsDisplaySystem, which builds the DisplaySystem. A Connection starts Winsock,
 * connects and sets 5-second send and receive timeouts when built, and undoes both when destroyed.
 */
#include "host/display/runner_display_system_win.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <optional>
#include <string>
#include <vector>

#include "host/display/listed_monitors.h"

namespace quillspring {
namespace {

// This is the timeout for both sends and receives; an answer longer than 64 KiB is treated as no
// answer.
constexpr DWORD kAnswerWaitMs = 5000;
constexpr size_t kMaxAnswer = 64 * 1024;

class Connection {
public:
    explicit Connection(uint16_t port) {
        WSADATA data;
        // WSACleanup in the destructor runs only when this startup succeeded, keeping the two
        // balanced.
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        if (!started_) return;
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return;
        // The only wake-up a blocked receive gets under Wine: the runner answers at once.
        const DWORD wait = kAnswerWaitMs;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                   sizeof wait);
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait),
                   sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect leaves the socket invalid, so Ask returns nothing without sending.
        if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    ~Connection() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the request line and reads answer lines until one of them is last_line (or, without
    // one, the first line); nothing when the runner could not be reached or went quiet.
    std::optional<std::vector<std::string>> Ask(const std::string& request, const char* last_line) {
        if (socket_ == INVALID_SOCKET) return std::nullopt;
        const std::string line = request + "\n";
        // A short send counts as failure; the request is not resent.
        if (send(socket_, line.data(), static_cast<int>(line.size()), 0) !=
            static_cast<int>(line.size())) {
            return std::nullopt;
        }
        std::vector<std::string> lines;
        std::string pending;
        for (;;) {
            // Whole lines are split off pending before more is read; a trailing partial line waits
            // for the next receive.
            for (size_t end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                // Any text after the terminator in the same receive is discarded.
                if (last_line == nullptr || lines.back() == last_line) return lines;
            }
            char buffer[4096];
            const int n = recv(socket_, buffer, sizeof buffer, 0);
            // A closed connection (0), an error or a receive timeout ends the answer as nothing,
            // and so does going past kMaxAnswer.
            if (n <= 0 || pending.size() + static_cast<size_t>(n) > kMaxAnswer) return std::nullopt;
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
};

std::vector<ListedMonitor> AskMonitors(uint16_t port) {
    Connection connection(port);
    const auto lines = connection.Ask(kMonitorsRequest, kMonitorsEnd);
    std::vector<ListedMonitor> monitors;
    // No answer gives an empty list; lines that do not parse as a monitor are skipped.
    if (!lines) return monitors;
    for (const std::string& line : *lines) {
        if (const std::optional<ListedMonitor> monitor = ParseMonitorLine(line)) {
            monitors.push_back(*monitor);
        }
    }
    return monitors;
}

bool AskToApply(uint16_t port, uint32_t connector, const ListedMode& mode) {
    Connection connection(port);
    const auto lines = connection.Ask(ApplyLine({connector, mode}), nullptr);
    // With no terminator the first line is the whole answer, and only a line exactly equal to
    // kApplied counts as success.
    return lines && lines->size() == 1 && (*lines)[0] == kApplied;
}

} // namespace

DisplaySystem RunnerDisplaySystem(uint16_t port) {
    return ListedMonitorsDisplaySystem([port] { return AskMonitors(port); },
                                       [port](uint32_t connector, const ListedMode& mode) {
                                           return AskToApply(port, connector, mode);
                                       });
}

} // namespace quillspring
