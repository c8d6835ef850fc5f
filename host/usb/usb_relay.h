// One USB device session once the accessory's bulk pipes are open and the display driver has
// answered: the shared relay core (host/stream/relay_session.h) over the pipe pair, with what the
// cable tier adds: the phone's Bye ends the session, the tray's Bye request, the USB client's
// name and version for the tray, the byte counter and throughput lines, the audio leg and the
// diagnostic dump. Runs on the pump's thread, with the session's reader on its own; both are
// joined before it returns. The quit signal ends the relay at the next driver chunk; the driver
// connection's shutdown (by the tray or at quit) ends it while the driver is silent.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "host/audio/audio_leg.h"
#include "host/stream/session_parts.h"
#include "host/transport/byte_channel.h"
#include "host/usb/accessory_transport.h"
#include "host/usb/usb_device.h"
#include "host/usb/usb_state.h"

namespace quillspring {

struct UsbRelayEnvironment {
    SessionEnvironment& session;
    UsbProcessState& usb;
    std::function<bool()> quitting;
    // The host's data folder, where a marker file turns the dump on; empty: never.
    std::filesystem::path dump_folder;
    AudioHubHooks audio;
};

// True when the session ended with a Bye sent to the phone or received from it (the pump then
// drains the phone's leftovers). `held`: the phone's bytes from before the driver link, replayed
// to the driver first.
[[nodiscard]] bool RunUsbRelay(const UsbRelayEnvironment& env, IUsbInterface& usb,
                               BulkPipePair pipes, IByteChannel& driver, std::vector<uint8_t> held);

} // namespace quillspring
