/*
 * Reads and writes the announced-version marker in the data folder. Both ends go through the
 * manifest rules for its path, format and parsing, so what is read back is a dotted version or "".
 */
#include "host/update/update_marker.h"

#include <fstream>
#include <iterator>

#include "host/update/update_manifest.h"

namespace quillspring {

namespace {
constexpr std::streamsize kMaxMarkerBytes = 256;
} // namespace

std::string ReadAnnouncedVersion(const std::filesystem::path& data_dir) {
    const auto path = AnnouncedMarkerPath(data_dir);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    // Only the first 256 bytes are read, and gcount trims the buffer to what arrived. A short file
    // yields just its bytes, and a long one is judged by its start.
    std::string contents(kMaxMarkerBytes, '\0');
    in.read(contents.data(), kMaxMarkerBytes);
    contents.resize(static_cast<size_t>(in.gcount()));
    return ParseAnnouncedMarker(contents);
}

void WriteAnnouncedVersion(const std::filesystem::path& data_dir, std::string_view version) {
    const auto path = AnnouncedMarkerPath(data_dir);
    if (!path) return;
    // Binary, so that the next read finds the LF it expects and not CR LF.
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << FormatAnnouncedMarker(version);
}

} // namespace quillspring
