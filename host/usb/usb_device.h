// The cable tier's view of a phone behind WinUSB: finding a device interface, opening it, and the
// few transfers the tier makes. The product's implementation is WinUSB with SetupAPI
// (winusb_access_win.h); tests use a fake phone (testing/fake_phone.h). Results are Win32 error
// codes as plain numbers (0 for success), so that the portable logic can tell a time-out from an
// abort and log the code the system gave.
//
// One open interface is used by at most three threads at once: the session's reader on the IN
// pipe, the relay on the OUT pipe, and whoever aborts the IN pipe to wake that reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/guid.h"

namespace quillspring {

// Win32 error codes that the tier tells apart.
inline constexpr uint32_t kUsbErrorBadCommand = 22; // ERROR_BAD_COMMAND: the device is gone
inline constexpr uint32_t kUsbErrorGenFailure = 31; // ERROR_GEN_FAILURE: the pipe failed
inline constexpr uint32_t kUsbErrorTimeout = 121;   // ERROR_SEM_TIMEOUT: a timed transfer expired
inline constexpr uint32_t kUsbErrorAborted = 995;   // ERROR_OPERATION_ABORTED: AbortPipe ended it

// A control transfer's setup packet; `length` is the size of the data stage.
struct UsbSetupPacket {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    friend bool operator==(const UsbSetupPacket&, const UsbSetupPacket&) = default;
};

enum class UsbPipeType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// One endpoint of an interface setting. Bit 7 of the id set: an IN pipe.
struct UsbPipeInfo {
    UsbPipeType type = UsbPipeType::Bulk;
    uint8_t id = 0;
};

enum class UsbPipePolicy : uint8_t {
    ShortPacketTerminate, // value 0 or 1
    AllowPartialReads,    // value 0 or 1
    TransferTimeoutMs,    // 0: no time-out
};

class IUsbInterface {
public:
    // Releases the interface: the WinUSB handle, then the file handle.
    virtual ~IUsbInterface() = default;

    // Synchronous, on the default control pipe. `data` is the data stage in either direction;
    // `transferred` is how much of it moved.
    virtual uint32_t ControlTransfer(const UsbSetupPacket& setup, std::span<uint8_t> data,
                                     uint32_t& transferred) = 0;
    // The endpoints of alternate setting 0, in the order the device lists them.
    virtual uint32_t QueryPipes(std::vector<UsbPipeInfo>& pipes) = 0;
    virtual uint32_t SetPipePolicy(uint8_t pipe, UsbPipePolicy policy, uint32_t value) = 0;
    // Blocks until bytes came (got > 0), the pipe's transfer time-out passed (kUsbErrorTimeout),
    // the pipe was aborted (kUsbErrorAborted) or the pipe or device failed.
    virtual uint32_t ReadPipe(uint8_t pipe, std::span<uint8_t> buffer, uint32_t& got) = 0;
    virtual uint32_t WritePipe(uint8_t pipe, std::span<const uint8_t> bytes, uint32_t& written) = 0;
    virtual uint32_t ResetPipe(uint8_t pipe) = 0;
    // Any thread: ends the pipe's pending transfers with kUsbErrorAborted.
    virtual uint32_t AbortPipe(uint8_t pipe) = 0;
};

class IUsbDeviceAccess {
public:
    virtual ~IUsbDeviceAccess() = default;

    // The device path of the first present interface of the class, or an empty text.
    virtual std::string FindInterfacePath(const Guid& interface_class) = 0;
    // Opens the interface for overlapped I/O and initialises WinUSB on it; null when either fails.
    virtual std::unique_ptr<IUsbInterface> Open(const std::string& path) = 0;
};

} // namespace quillspring
