/*
 * Opens one TCP connection to the given loopback port and closes it at once with a reset,
 * returning whether the connect succeeded. Winsock is started before the single attempt and
 * cleaned up after it, whether or not it worked.
 */
#include <winsock2.h>
#include <windows.h>

#include "drivers/display/testing/test_device_client.h"

namespace quillspring {

bool ConnectAndReset(uint16_t port) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = false;
    if (s != INVALID_SOCKET) {
        connected = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Linger enabled with a zero timeout makes closesocket abort the connection with a reset
        // instead of a graceful shutdown, so the peer sees it dropped.
        const linger abortive{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                   sizeof abortive);
        closesocket(s);
    }
    WSACleanup();
    return connected;
}

} // namespace quillspring
