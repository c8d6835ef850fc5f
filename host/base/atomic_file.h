// Whole-file reads and the atomic replacement that the settings, the host identity and the
// paired-device list share.
//
// Replacement writes "<path>.tmp", flushes it to the disk, then moves it over the target in one
// step, so a crash or power cut leaves either the old file or the new one, never a torn one. When
// any step fails the .tmp is removed and the old file stays as it was.
//
// Error codes are the system's own (Win32 codes in the Windows build, errno natively); callers
// log them as "err=%lu".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quillspring {

[[nodiscard]] bool ReplaceFileAtomically(const std::filesystem::path& path,
                                         std::span<const uint8_t> bytes,
                                         unsigned long* error_code = nullptr);

enum class FileReadResult {
    Ok,
    NotFound, // the file or a folder on its path does not exist: nothing to read, no error
    Failed,   // it exists but could not be opened or read (sharing, access, too large, I/O)
};

// Reads the whole file into out. A file larger than max_bytes fails.
[[nodiscard]] FileReadResult ReadWholeFile(const std::filesystem::path& path,
                                           std::vector<uint8_t>& out, size_t max_bytes,
                                           unsigned long* error_code = nullptr);

} // namespace quillspring
