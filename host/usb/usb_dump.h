// The diagnostic dump of a USB session: every byte the session sends to the phone, as it is sent.
// It is turned on by the marker file usbdump.on in the host's own data folder and written there as
// usbdump-<tick>.bin, so that only the signed-in user can ask for it and read it (the encoded
// desktop is in it). It stops growing once 4 MiB are written; the write that crosses the limit is
// kept whole. The relay's thread owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>

namespace quillspring {

inline constexpr const char* kUsbDumpMarkerName = "usbdump.on";
inline constexpr uint64_t kUsbDumpLimitBytes = 4 * 1024 * 1024;

class UsbStreamDump {
public:
    // The dump, when the marker exists in the folder and the file opens; an empty folder (no data
    // folder) never dumps.
    static std::unique_ptr<UsbStreamDump> OpenIfMarked(const std::filesystem::path& folder,
                                                       uint64_t tick);

    void Write(std::span<const uint8_t> bytes);
    const std::filesystem::path& path() const { return path_; }

private:
    UsbStreamDump(std::filesystem::path path, std::ofstream file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    std::ofstream file_;
    uint64_t dumped_ = 0;
};

} // namespace quillspring
