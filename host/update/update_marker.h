// The announced-version marker: the last update version the tray announced, kept in the data
// folder so that each version is announced once. Read and written by the tray thread only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillspring {

// "" when there is no data folder, no marker, or no dotted version in its first line.
std::string ReadAnnouncedVersion(const std::filesystem::path& data_dir);
// Replaces the marker with the version and a line feed; does nothing without a data folder.
// Failures are ignored: the worst case is one more announcement.
void WriteAnnouncedVersion(const std::filesystem::path& data_dir, std::string_view version);

} // namespace quillspring
