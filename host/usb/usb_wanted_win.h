// Tells the device-host service that this host wants USB devices: the named mutex
// Global\QuillSpring.UsbWanted exists while the host runs. It is created once per process, without
// ownership and with default security, and its handle is never closed (it goes with the process).
#pragma once

namespace quillspring {

// Any thread; only the first call creates it. A failure is logged, and the service then leaves
// phones alone.
void AnnounceUsbWanted();

} // namespace quillspring
