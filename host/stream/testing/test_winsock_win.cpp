#include <winsock2.h>

#include "host/stream/testing/test_winsock.h"

namespace quillspring::stream_testing {

void StartWinsockForTests() {
    // Started once for the whole test program and never cleaned up: sockets of other tests may
    // still be open when the program ends.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace quillspring::stream_testing
