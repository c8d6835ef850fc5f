// Two connected TCP sockets on 127.0.0.1 (port chosen by the system), for tests of socket code.
#pragma once

#include <winsock2.h>

namespace quillspring::testing {

class LoopbackPair {
public:
    // Starts Winsock and connects the pair; ok() tells whether that worked.
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return a_ != INVALID_SOCKET && b_ != INVALID_SOCKET; }
    SOCKET a() const { return a_; }  // the dialling end
    SOCKET b() const { return b_; }  // the accepted end
    // Closes one end now (the other sees the end of the stream).
    void CloseA();

private:
    SOCKET a_ = INVALID_SOCKET;
    SOCKET b_ = INVALID_SOCKET;
};

}  // namespace quillspring::testing
