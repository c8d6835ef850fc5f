// One device's socket session once its driver link exists, Wi-Fi and usbmux alike: the relay of
// the stream core between the device's (sealed) socket and the display driver's, with the socket
// tier's ends. The device's records are opened as they are read; the host's bytes go out through
// the session's SealedDeviceSender. While the relay runs, the tray's Bye is a request the relay
// honours at the next message boundary. Runs on the session's thread and returns when the relay
// has ended; closing the sockets is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/stream/session_parts.h"
#include "host/transport/byte_channel.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "host/transport/socket_sessions.h"

namespace quillspring {

// The device channel as the relay reads it: the plaintext of the device's records.
class OpenedDeviceChannel final : public IByteChannel {
public:
    OpenedDeviceChannel(IByteChannel& device, RecordOpener& opener, bool encrypted,
                        SealedDeviceSender& sender)
        : device_(device), opener_(opener), encrypted_(encrypted), sender_(sender) {}

    // Plaintext bytes; a record that does not open logs and fails the read.
    int Read(uint8_t* buffer, size_t capacity) override;
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override;
    void Shutdown() override { device_.Shutdown(); }

private:
    IByteChannel& device_;
    RecordOpener& opener_;
    const bool encrypted_;
    SealedDeviceSender& sender_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> plain_;
    size_t plain_offset_ = 0;
};

struct SocketSessionRun {
    IByteChannel& device;
    IByteChannel& driver;
    SealedDeviceSender& sender;
    RecordOpener& opener;
    bool encrypted = false;
    const char* session_label = ""; // "qr-psk", "paired/known", "usbmux/cable", ...
    std::vector<uint8_t> held_client_bytes;
    // Empty when the advisory went out already (Wi-Fi); usbmux sessions send it here first.
    std::vector<uint8_t> host_transports;
};

void RunSocketSession(SessionEnvironment& env, SocketSessionRegistry& registry,
                      SocketSessionRegistry::EntryId entry, SocketSessionRun run);

} // namespace quillspring
