/*
 * Serves the runner's control port. Start sets up Winsock, binds a listener on loopback with a
 * backlog of one and starts a thread that runs Serve. Serve waits for one client at a time and
 * hands it to ServeClient, which cuts the received bytes into lines and sends Answer's reply to
 * each line before reading on. Answer reads and changes the shared simulation through the
 * simulated-monitors functions. Stop sets the atomic flag that both loops test after each poll
 * period, joins the thread, then closes the listener and balances WSAStartup with WSACleanup.
 */
#include "tools/screen_runner/control_port_win.h"

#include <ws2tcpip.h>

#include "host/display/listed_monitors.h"
#include "tools/screen_runner/simulated_monitors_win.h"

namespace quillspring {
namespace {

// How often the serving thread looks at the stop flag: Wine wakes no blocked socket call from
// another thread, so the thread only ever waits this long.
constexpr long kPollMicroseconds = 100000;
// This is the longest unfinished line kept before the client is dropped. ServeClient checks it
// only after the whole lines of each read have been taken out.
constexpr size_t kMaxLine = 256;

// True when the socket is readable within one poll period.
bool Readable(SOCKET socket) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait{0, kPollMicroseconds};
    // With one socket in the set, 1 means it is ready. A timeout (0) and SOCKET_ERROR both count
    // as not readable, so the callers loop and check the stop flag again.
    return select(0, &set, nullptr, nullptr, &wait) == 1;
}

// Loops because send may take only part of the text. It returns false on an error or on zero bytes
// sent, and the caller then ends that client.
bool SendAll(SOCKET socket, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const int n = send(socket, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool RunnerControlPort::Start(uint16_t port, int& err) {
    WSADATA data;
    if ((err = WSAStartup(MAKEWORD(2, 2), &data)) != 0) return false;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket, bind or listen all reach this one error path. err takes the last Winsock
    // error, and the listener is closed and Winsock released, so a later Stop finds nothing left
    // to clean up.
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
        err = WSAGetLastError();
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        listener_ = INVALID_SOCKET;
        WSACleanup();
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void RunnerControlPort::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
        WSACleanup();
    }
}

void RunnerControlPort::Serve() {
    while (!stop_) {
        if (!Readable(listener_)) continue;
        const SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        ServeClient(client);
        closesocket(client);
    }
}

void RunnerControlPort::ServeClient(SOCKET client) {
    std::string pending;
    while (!stop_) {
        if (!Readable(client)) continue;
        char buffer[512];
        const int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        // Each pass takes one complete line off the front. With pending "a\nb", the line "a" is
        // answered and "b" waits for more bytes.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!SendAll(client, Answer(line))) return;
        }
        if (pending.size() > kMaxLine) return; // no line of ours is that long
    }
}

std::string RunnerControlPort::Answer(const std::string& request) {
    // The monitors answer is one line per listed monitor, then the end marker. The reader can tell
    // where the list stops even when no monitor is listed.
    if (request == kMonitorsRequest) {
        std::string answer;
        for (const ListedMonitor& monitor : ListSimulatedMonitors(sim_)) {
            answer += MonitorLine(monitor) + "\n";
        }
        return answer + kMonitorsEnd + "\n";
    }
    if (const std::optional<ApplyRequest> apply = ParseApplyLine(request)) {
        const bool applied = ApplySimulatedMode(sim_, apply->connector, apply->mode);
        return std::string(applied ? kApplied : kRefused) + "\n";
    }
    return std::string(kRefused) + "\n";
}

} // namespace quillspring
