/*
 * Drives the accessory handshake and the pipe setup through IUsbInterface. SendAccessoryHandshake
 * opens the handshake interface, queries the protocol, sends the six identification strings by
 * index and then START, stopping at the first refusal. It releases the interface before logging.
 * When there is no handshake interface, it looks for the accessory interface instead and logs a
 * waiting line only when the shared notice state changes. FindBulkPipePair sorts bulk pipes by the
 * direction bit of their id, and each policy setter logs a refusal instead of failing.
 */
#include "host/usb/accessory_transport.h"

#include <string>
#include <vector>

#include "common/byte_io.h"
#include "common/usb_accessory_ids.h"
#include "host/base/log.h"
#include "host/base/version.h"

namespace quillspring {

// SendAccessoryStrings sends these in array order, and each one's index becomes the request's
// index field.
const std::array<std::string_view, kAccessoryStringCount> kAccessoryStrings = {
    "quillspring", "quillspring-display", "quillspring virtual display",
    "1.0",         kProductSiteUrl,       "0001",
};

namespace {

// The protocol version, or 0 when the phone does not speak the accessory protocol.
uint16_t GetAccessoryProtocol(IUsbInterface& usb) {
    uint8_t answer[2] = {0, 0};
    uint32_t transferred = 0;
    const UsbSetupPacket setup{kAoaRequestTypeIn, kAoaGetProtocol, 0, 0, sizeof answer};
    // A failed request also yields 0, so it ends the handshake just like a phone without the
    // protocol.
    if (usb.ControlTransfer(setup, answer, transferred) != 0) return 0;
    // A short answer would leave half of the version unread.
    if (transferred != sizeof answer) return 0;
    return LoadU16Le(answer);
}

bool SendAccessoryStrings(IUsbInterface& usb) {
    for (size_t index = 0; index < kAccessoryStrings.size(); ++index) {
        const std::string_view text = kAccessoryStrings[index];
        // Each string is sent with a trailing NUL, so the length field is one more than the text;
        // "1.0" sends 4 bytes.
        std::vector<uint8_t> data(text.begin(), text.end());
        data.push_back(0);
        const UsbSetupPacket setup{kAoaRequestTypeOut, kAoaSendString, 0,
                                   static_cast<uint16_t>(index),
                                   static_cast<uint16_t>(data.size())};
        uint32_t transferred = 0;
        if (usb.ControlTransfer(setup, data, transferred) != 0) return false;
    }
    return true;
}

bool StartAccessoryMode(IUsbInterface& usb) {
    const UsbSetupPacket setup{kAoaRequestTypeOut, kAoaStart, 0, 0, 0};
    uint32_t transferred = 0;
    // START has no data stage: a length of 0 and an empty buffer.
    return usb.ControlTransfer(setup, {}, transferred) == 0;
}

void NoteNoHandshakeInterface(IUsbDeviceAccess& access, HandshakeNoticeState& notices) {
    const bool accessory = !access.FindInterfacePath(kAoaAccessoryInterfaceGuid).empty();
    const HandshakeNotice notice =
        accessory ? HandshakeNotice::AlreadyAccessory : HandshakeNotice::NoDevice;
    // exchange stores the new notice and returns the old one; if they are equal, this line was
    // already printed, so repeated polls with nothing changed log it once.
    if (notices.exchange(notice) == notice) return;
    if (accessory) {
        HostLog("[bridge] device already in accessory mode (handshake interface gone)\n");
    } else {
        HostLog("[bridge] no device on handshake or accessory interface; waiting for plug-in\n");
    }
}

void SetPolicy(IUsbInterface& usb, uint8_t pipe, UsbPipePolicy policy, uint32_t value,
               const char* what) {
    const uint32_t err = usb.SetPipePolicy(pipe, policy, value);
    // A refused policy is only logged, and the caller carries on without it.
    if (err != 0) LogWin32Failure("[bridge]", what, err);
}

} // namespace

std::unique_ptr<IUsbInterface> OpenWinUsbInterface(IUsbDeviceAccess& access,
                                                   const Guid& interface_class) {
    const std::string path = access.FindInterfacePath(interface_class);
    if (path.empty()) return nullptr;
    return access.Open(path);
}

bool SendAccessoryHandshake(IUsbDeviceAccess& access, HandshakeNoticeState& notices) {
    std::unique_ptr<IUsbInterface> usb = OpenWinUsbInterface(access, kAoaHandshakeInterfaceGuid);
    if (!usb) {
        NoteNoHandshakeInterface(access, notices);
        return false;
    }
    // Reaching the handshake interface clears the notice, so a later loss is logged again.
    notices.store(HandshakeNotice::None);
    const uint16_t protocol = GetAccessoryProtocol(*usb);
    // Short-circuit evaluation runs each step only after the previous one succeeded, so no START
    // follows a refused string and a protocol of 0 sends nothing more.
    const bool started = protocol != 0 && SendAccessoryStrings(*usb) && StartAccessoryMode(*usb);
    // The interface is released here on success and on failure alike, before the log line.
    usb.reset();
    if (started) {
        HostLog("[bridge] AOA handshake sent (proto v%u); waiting for accessory re-enumeration\n",
                static_cast<unsigned>(protocol));
    }
    return started;
}

std::optional<BulkPipePair> FindBulkPipePair(IUsbInterface& usb) {
    std::vector<UsbPipeInfo> pipes;
    if (usb.QueryPipes(pipes) != 0) return std::nullopt;
    std::optional<uint8_t> in;
    std::optional<uint8_t> out;
    for (const UsbPipeInfo& pipe : pipes) {
        if (pipe.type != UsbPipeType::Bulk) continue;
        // Bit 0x80 of the id marks an IN pipe. Later pipes of the same direction overwrite earlier
        // ones, so 0x81 followed by 0x83 leaves 0x83.
        if (pipe.id & 0x80) {
            in = pipe.id;
        } else {
            out = pipe.id;
        }
    }
    // Both directions are required; if either is missing, there is no pair.
    if (!in || !out) return std::nullopt;
    return BulkPipePair{*in, *out};
}

void ConfigureAccessoryPipes(IUsbInterface& usb, BulkPipePair pipes) {
    SetPolicy(usb, pipes.in, UsbPipePolicy::AllowPartialReads, 1,
              "WinUsb_SetPipePolicy(IN, ALLOW_PARTIAL_READS)");
    SetPolicy(usb, pipes.out, UsbPipePolicy::ShortPacketTerminate, 1,
              "WinUsb_SetPipePolicy(OUT, SHORT_PACKET_TERMINATE)");
    SetPolicy(usb, pipes.out, UsbPipePolicy::TransferTimeoutMs, kAccessoryOutTimeoutMs,
              "WinUsb_SetPipePolicy(OUT, PIPE_TRANSFER_TIMEOUT)");
}

void SetInPipeTimeout(IUsbInterface& usb, uint8_t in_pipe, uint32_t milliseconds) {
    SetPolicy(usb, in_pipe, UsbPipePolicy::TransferTimeoutMs, milliseconds,
              "WinUsb_SetPipePolicy(IN, PIPE_TRANSFER_TIMEOUT)");
}

} // namespace quillspring
