/*
 * Defines the shared service-unreachable flag; it reads false until the tier stores otherwise.
 */
#include "host/usbmux/usbmux_status.h"

namespace quillspring {

std::atomic<bool> UsbmuxServiceUnreachable{false};

} // namespace quillspring
