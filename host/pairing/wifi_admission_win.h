// Admission on a real socket: the prologue peek, the receive time-outs around the pairing
// exchange, and the current pairing socket that the allow-device prompt watches.
#pragma once

#include <winsock2.h>

#include "common/stream_socket.h"
#include "host/pairing/wifi_admission.h"

namespace quillspring {

// Peeks with a 250 ms receive time-out and consumes nothing; the time-out is reset to none after.
PrologueProbe PeekPairingPrologue(SOCKET socket);

// The socket of the pairing exchange running on this thread, or INVALID_SOCKET. The allow-device
// prompt, created on the same thread, watches it so that a device that hangs up withdraws its
// prompt.
SOCKET CurrentPairingSocket();

// The peek reads the socket itself; the pairing exchange speaks through stream, the socket's
// stream socket, whose receive time-out it sets.
AdmissionResult AdmitWifiSocket(SOCKET socket, IStreamSocket& stream,
                                const AdmissionRequest& request, ApprovalGate& approvals,
                                const PairingHooks& hooks);

} // namespace quillspring
