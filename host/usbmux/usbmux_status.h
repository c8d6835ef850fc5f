// What the iOS cable tier tells the rest of the host.
#pragma once

#include <atomic>

namespace quillspring {

// True while the last phase the tier reported is ServiceUnreachable (Apple Mobile Device Service
// not answering). Written by the tier's thread; read by the host-transports advisory of every new
// session and by the support report.
extern std::atomic<bool> UsbmuxServiceUnreachable;

} // namespace quillspring
