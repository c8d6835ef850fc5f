#include <winsock2.h>
#include <windows.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "host/stream/display_dial.h"

namespace quillspring {
namespace {

// Without this, Windows answers a refused connect to 127.0.0.1 with two SYN retransmissions and
// fails only after about 2 s. Older systems and Wine refuse the option; the dial goes on without.
void AskForNoSynRetransmissions(SOCKET s) {
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

} // namespace

DriverSocket DialDisplayDriver(uint16_t port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoDriverSocket;
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    AskForNoSynRetransmissions(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return kNoDriverSocket;
    }
    return static_cast<DriverSocket>(s);
}

void CloseDriverSocket(DriverSocket socket) {
    if (socket != kNoDriverSocket) closesocket(static_cast<SOCKET>(socket));
}

} // namespace quillspring
