/*
 * Listens on a loopback port chosen by the system, reads that port back, connects a_ to it and
 * accepts b_, then closes the listener whether or not that worked. Any failure leaves an end
 * invalid, which ok() reports.
 */
#include "host/transport/testing/loopback_pair_win.h"

#include <ws2tcpip.h>

namespace quillspring::testing {

LoopbackPair::LoopbackPair() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname writes the system-chosen port back into addr, and connect then dials that same
    // address.
    int len = sizeof addr;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener != INVALID_SOCKET) closesocket(listener);
        return;
    }
    a_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (a_ != INVALID_SOCKET && connect(a_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        b_ = accept(listener, nullptr, nullptr);
    }
    closesocket(listener);
}

LoopbackPair::~LoopbackPair() {
    if (a_ != INVALID_SOCKET) closesocket(a_);
    if (b_ != INVALID_SOCKET) closesocket(b_);
    WSACleanup();
}

void LoopbackPair::CloseA() {
    // Marking a_ invalid stops the destructor from closing it a second time.
    closesocket(a_);
    a_ = INVALID_SOCKET;
}

}  // namespace quillspring::testing
