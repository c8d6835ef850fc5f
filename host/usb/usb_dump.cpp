/*
 * Writes an optional per-session dump of outgoing device-stream bytes, opened only when the marker
 * file is present, flushed on every write and capped at kUsbDumpLimitBytes.
 */
#include "host/usb/usb_dump.h"

#include <string>
#include <system_error>

#include "host/base/log.h"

namespace quillspring {

std::unique_ptr<UsbStreamDump> UsbStreamDump::OpenIfMarked(const std::filesystem::path& folder,
                                                           uint64_t tick) {
    if (folder.empty()) return nullptr;
    std::error_code error;
    // The error_code overload means a missing or unreadable folder gives nullptr instead of
    // throwing; a directory named like the marker does not count.
    if (!std::filesystem::is_regular_file(folder / kUsbDumpMarkerName, error)) return nullptr;
    std::filesystem::path path = folder / ("usbdump-" + std::to_string(tick) + ".bin");
    // An earlier dump with the same tick is overwritten.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return nullptr;
    const std::u8string name = path.u8string();
    HostLog("[bridge] dumping this session's device stream to %s\n",
            reinterpret_cast<const char*>(name.c_str()));
    return std::unique_ptr<UsbStreamDump>(new UsbStreamDump(std::move(path), std::move(file)));
}

void UsbStreamDump::Write(std::span<const uint8_t> bytes) {
    // The limit is checked before writing, so the write that crosses it is kept whole: with 300
    // KiB writes, the 14th reaches 4200 KiB and the 15th is dropped.
    if (dumped_ >= kUsbDumpLimitBytes || bytes.empty()) return;
    file_.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    // Flushing each write keeps the file complete up to the last write, even if the session ends
    // abruptly.
    file_.flush();
    dumped_ += bytes.size();
}

} // namespace quillspring
