// Two connected stream sockets on 127.0.0.1 (port chosen by the system), for tests of code that
// speaks over sockets.
#pragma once

#include <memory>

#include "common/stream_socket.h"

namespace quillspring::testing {

struct StreamSocketPair {
    // Listens, dials and accepts; ok() tells whether that worked.
    StreamSocketPair();
    bool ok() const { return dialled && accepted; }

    std::unique_ptr<IStreamSocket> dialled;
    std::unique_ptr<IStreamSocket> accepted;
    // The accepted end's socket, for code that sets options on it or peeks; `accepted` owns it.
    SocketHandle accepted_handle = kInvalidSocketHandle;
};

} // namespace quillspring::testing
