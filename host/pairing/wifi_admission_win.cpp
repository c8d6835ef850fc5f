/*
 * Binds admission to a Windows socket. The prologue is peeked on the raw socket under a short
 * receive time-out that is reset afterwards, and AdmitConnection speaks through a SocketChannel
 * over stream. While the pairing exchange runs, the seam publishes the socket in a thread-local
 * and gives stream a long receive time-out; both are reset when the exchange ends.
 */
#include "host/pairing/wifi_admission_win.h"

#include "host/transport/socket_channel.h"

namespace quillspring {
namespace {

constexpr DWORD kPeekTimeoutMs = 250;
constexpr uint32_t kPairingReadTimeoutMs = 120000;

// Thread-local, so each admission thread sees only the socket of its own exchange through
// CurrentPairingSocket.
thread_local SOCKET t_current_pairing_socket = INVALID_SOCKET;

void SetReceiveTimeout(SOCKET socket, DWORD ms) {
    // SO_RCVTIMEO takes milliseconds as a DWORD here; 0 means no time-out.
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

} // namespace

PrologueProbe PeekPairingPrologue(SOCKET socket) {
    SetReceiveTimeout(socket, kPeekTimeoutMs);
    const PrologueProbe probe = ClassifyPrologue([socket](std::span<uint8_t, 4> out) {
        const int got = recv(socket, reinterpret_cast<char*>(out.data()),
                             static_cast<int>(out.size()), MSG_PEEK);
        if (got != SOCKET_ERROR) return PeekResult{got, false};
        // Every socket error becomes count -1, and only WSAETIMEDOUT is flagged as a time-out, so
        // the classifier can tell Silent from Closed.
        return PeekResult{-1, WSAGetLastError() == WSAETIMEDOUT};
    });
    // Resetting to 0 keeps the 250 ms limit from carrying over to later reads on this socket.
    SetReceiveTimeout(socket, 0);
    return probe;
}

SOCKET CurrentPairingSocket() {
    return t_current_pairing_socket;
}

AdmissionResult AdmitWifiSocket(SOCKET socket, IStreamSocket& stream,
                                const AdmissionRequest& request, ApprovalGate& approvals,
                                const PairingHooks& hooks) {
    SocketChannel channel(stream);
    AdmissionSeams seams;
    seams.peek_prologue = [socket] { return PeekPairingPrologue(socket); };
    seams.pairing_exchange = [socket, &stream](bool running) {
        t_current_pairing_socket = running ? socket : INVALID_SOCKET;
        stream.SetReceiveTimeout(running ? kPairingReadTimeoutMs : 0);
    };
    return AdmitConnection(channel, request, seams, approvals, hooks);
}

} // namespace quillspring
