/*
 * Implements USB device access on Windows. FindInterfacePath asks SetupAPI for present interfaces
 * of a class and returns the first one's path in UTF-8, and Open opens that path for overlapped
 * read and write and hands the file to WinUSB. The resulting WinUsbInterface owns both the file
 * handle and the WinUSB handle and turns each WinUSB call into a uint32_t result, 0 on success or
 * the Win32 error. A failure while finding or opening gives an empty path or a null pointer, not
 * an error code.
 */
#include "host/usb/winusb_access_win.h"

#include <windows.h>

#include <setupapi.h>
#include <winusb.h>

#include <utility>
#include <vector>

#include "common/guid_win.h"
#include "common/unique_handle_win.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {

namespace {

// The failing call's error; never 0, so that a failure is never taken for success.
uint32_t Result(BOOL ok) {
    if (ok) return 0;
    const DWORD err = GetLastError();
    return err != 0 ? err : ERROR_GEN_FAILURE;
}

// Owns a SetupAPI device information set and destroys it on scope exit, so each early return in
// FindInterfacePath frees it; an INVALID_HANDLE_VALUE set is held but never destroyed.
class DeviceInfoList {
public:
    explicit DeviceInfoList(HDEVINFO set) : set_(set) {}
    ~DeviceInfoList() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoList(const DeviceInfoList&) = delete;
    DeviceInfoList& operator=(const DeviceInfoList&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

class WinUsbInterface final : public IUsbInterface {
public:
    // Takes over the file handle that the WinUSB handle was initialized on.
    WinUsbInterface(UniqueHandle file, WINUSB_INTERFACE_HANDLE usb)
        : file_(std::move(file)), usb_(usb) {}
    ~WinUsbInterface() override { WinUsb_Free(usb_); } // before the file it was opened on
    WinUsbInterface(const WinUsbInterface&) = delete;
    WinUsbInterface& operator=(const WinUsbInterface&) = delete;

    uint32_t ControlTransfer(const UsbSetupPacket& setup, std::span<uint8_t> data,
                             uint32_t& transferred) override {
        WINUSB_SETUP_PACKET packet{};
        packet.RequestType = setup.request_type;
        packet.Request = setup.request;
        packet.Value = setup.value;
        packet.Index = setup.index;
        packet.Length = setup.length;
        ULONG moved = 0;
        // An empty span passes a null buffer for requests without a data stage; the buffer length
        // comes from the span while packet.Length is the setup's own value.
        const BOOL ok = WinUsb_ControlTransfer(usb_, packet, data.empty() ? nullptr : data.data(),
                                               static_cast<ULONG>(data.size()), &moved, nullptr);
        // Written on failure too, with whatever count WinUSB reported.
        transferred = moved;
        return Result(ok);
    }

    uint32_t QueryPipes(std::vector<UsbPipeInfo>& pipes) override {
        pipes.clear();
        USB_INTERFACE_DESCRIPTOR descriptor{};
        // Only alternate setting 0 is read; if a later pipe query fails, pipes keeps the entries
        // found before it.
        if (!WinUsb_QueryInterfaceSettings(usb_, 0, &descriptor)) return Result(FALSE);
        for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
            WINUSB_PIPE_INFORMATION info{};
            if (!WinUsb_QueryPipe(usb_, 0, index, &info)) return Result(FALSE);
            // PipeType is cast straight to UsbPipeType, so that enum's values have to line up with
            // WinUSB's pipe types.
            pipes.push_back({static_cast<UsbPipeType>(info.PipeType), info.PipeId});
        }
        return 0;
    }

    uint32_t SetPipePolicy(uint8_t pipe, UsbPipePolicy policy, uint32_t value) override {
        // The time-out policy takes a ULONG of milliseconds, the other two a one-byte boolean, so
        // each branch passes its own size.
        if (policy == UsbPipePolicy::TransferTimeoutMs) {
            ULONG timeout = value;
            return Result(
                WinUsb_SetPipePolicy(usb_, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout));
        }
        UCHAR on = value != 0 ? TRUE : FALSE;
        // Any policy other than the time-out and AllowPartialReads is set as
        // SHORT_PACKET_TERMINATE.
        const ULONG type = policy == UsbPipePolicy::AllowPartialReads ? ALLOW_PARTIAL_READS
                                                                      : SHORT_PACKET_TERMINATE;
        return Result(WinUsb_SetPipePolicy(usb_, pipe, type, sizeof on, &on));
    }

    // WinUSB waits for the transfer itself when no OVERLAPPED is given, also on a handle opened
    // for overlapped I/O.
    uint32_t ReadPipe(uint8_t pipe, std::span<uint8_t> buffer, uint32_t& got) override {
        ULONG moved = 0;
        const BOOL ok = WinUsb_ReadPipe(usb_, pipe, buffer.data(),
                                        static_cast<ULONG>(buffer.size()), &moved, nullptr);
        got = moved;
        return Result(ok);
    }

    uint32_t WritePipe(uint8_t pipe, std::span<const uint8_t> bytes, uint32_t& written) override {
        ULONG moved = 0;
        // WinUsb_WritePipe takes a non-const pointer, so the const is cast away for the call.
        const BOOL ok = WinUsb_WritePipe(usb_, pipe, const_cast<UCHAR*>(bytes.data()),
                                         static_cast<ULONG>(bytes.size()), &moved, nullptr);
        written = moved;
        return Result(ok);
    }

    uint32_t ResetPipe(uint8_t pipe) override { return Result(WinUsb_ResetPipe(usb_, pipe)); }
    uint32_t AbortPipe(uint8_t pipe) override { return Result(WinUsb_AbortPipe(usb_, pipe)); }

private:
    // Declared as a member, so it is destroyed after the destructor body has freed usb_, and the
    // file stays open while WinUSB still uses it.
    UniqueHandle file_;
    WINUSB_INTERFACE_HANDLE usb_;
};

} // namespace

// Only interface index 0 is taken; an empty string means none is present or a SetupAPI call
// failed.
std::string WinUsbDeviceAccess::FindInterfacePath(const Guid& interface_class) {
    const GUID guid = ToWindowsGuid(interface_class);
    DeviceInfoList list(
        SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (list.get() == INVALID_HANDLE_VALUE) return {};
    SP_DEVICE_INTERFACE_DATA interface {};
    interface.cbSize = sizeof interface;
    if (!SetupDiEnumDeviceInterfaces(list.get(), nullptr, &guid, 0, &interface)) return {};
    DWORD size = 0;
    // This first call only asks for the needed size and fails for lack of a buffer, so its result
    // is ignored and size is checked instead.
    SetupDiGetDeviceInterfaceDetailW(list.get(), &interface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return {};
    // DWORD-aligned storage for the variable-length record.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    // Rounds up to whole DWORDs, e.g. a size of 83 gives 21 DWORDs, 84 bytes.
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // cbSize is the fixed part's size, not the buffer's; SetupAPI checks it to know the record's
    // layout.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(list.get(), &interface, detail, size, nullptr, nullptr)) {
        return {};
    }
    return Utf16ToUtf8(detail->DevicePath);
}

std::unique_ptr<IUsbInterface> WinUsbDeviceAccess::Open(const std::string& path) {
    // An empty path returns before any system call is made.
    if (path.empty()) return nullptr;
    UniqueHandle file(CreateFileW(Utf8ToUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!file) return nullptr;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    // On failure the file closes when it goes out of scope.
    if (!WinUsb_Initialize(file.get(), &usb)) return nullptr;
    return std::make_unique<WinUsbInterface>(std::move(file), usb);
}

} // namespace quillspring
