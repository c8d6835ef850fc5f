/*
 * Checks versions, download addresses and manifest fields, and builds from them the verdict told
 * to device apps, the announce decision and the start delay. ParseDottedVersion underlies most of
 * it: comparison, entry reading, the verdict, the announce rule and the marker reading each depend
 * on it. ReadPlatformManifestEntry and ReadMinClientLevel each parse the manifest themselves, so a
 * bad platform entry leaves the client floor intact.
 */
#include "host/update/update_manifest.h"

#include <cerrno>
#include <cstdlib>

#include "host/update/json_reader.h"

namespace quillspring {
namespace {

// Checked after each digit, so the running value stays at most 9999999 and cannot wrap.
constexpr uint32_t kMaxVersionPart = 999999;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The document's top-level object, or null.
const JsonValue* ParseManifestObject(std::string_view manifest, JsonValue& root) {
    if (!JsonReader(manifest).ParseDocument(root) || !root.isObject) return nullptr;
    return &root;
}

} // namespace

std::optional<DottedVersion> ParseDottedVersion(std::string_view text) {
    DottedVersion parts{};
    if (text.empty()) return std::nullopt;
    size_t pos = 0;
    for (size_t part = 0;; ++part) {
        // Reached only after a fourth full stop, so "1.2.3.4.5" is refused here.
        if (part == parts.size()) return std::nullopt;
        const size_t start = pos;
        uint32_t value = 0;
        while (pos < text.size() && IsDigit(text[pos])) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            if (value > kMaxVersionPart) return std::nullopt;
            ++pos;
        }
        // An empty part, as in "1..2" or ".1", or a part starting with a non-digit.
        if (pos == start) return std::nullopt;
        parts[part] = value;
        if (pos == text.size()) return parts;
        // "1.2." ends on its full stop, and "1.2a" has no full stop after the digits; both are
        // refused.
        if (text[pos] != '.' || pos + 1 == text.size()) return std::nullopt;
        ++pos;
    }
}

int CompareDottedVersions(std::string_view a, std::string_view b) {
    const auto pa = ParseDottedVersion(a);
    const auto pb = ParseDottedVersion(b);
    // Unparsable text compares equal, so IsNewerVersion is false for it.
    if (!pa || !pb) return 0;
    for (size_t i = 0; i < pa->size(); ++i) {
        if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
    }
    return 0;
}

bool IsNewerVersion(std::string_view a, std::string_view b) {
    return CompareDottedVersions(a, b) == 1;
}

bool IsAllowedDownloadUrl(std::string_view url, std::string_view origin) {
    if (!url.starts_with(origin)) return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Allows 0x21 to 0x7E only, so space, control bytes, DEL and every byte of a non-ASCII
        // UTF-8 character are refused.
        if (byte < 0x21 || byte > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

std::optional<UpdateManifestEntry> ReadPlatformManifestEntry(std::string_view manifest,
                                                             std::string_view platform) {
    JsonValue root;
    const JsonValue* object = ParseManifestObject(manifest, root);
    const JsonValue* entry = object ? object->Member(platform) : nullptr;
    if (!entry || !entry->isObject) return std::nullopt;
    const JsonValue* version = entry->Member("version");
    const JsonValue* url = entry->Member("url");
    if (!version || !version->isString || !url || !url->isString) return std::nullopt;
    // The version is kept as written, so "01.2" stays "01.2".
    if (!ParseDottedVersion(version->text) || !IsAllowedDownloadUrl(url->text)) return std::nullopt;
    UpdateManifestEntry out{version->text, url->text, {}};
    const JsonValue* min = entry->Member("min");
    // A bad minimum is dropped while the entry is kept.
    if (min && min->isString && ParseDottedVersion(min->text)) out.min = min->text;
    return out;
}

uint32_t ReadMinClientLevel(std::string_view manifest) {
    JsonValue root;
    const JsonValue* object = ParseManifestObject(manifest, root);
    const JsonValue* level = object ? object->Member("min_client") : nullptr;
    // The digit loop below refuses numbers such as "1.5", "-1" and "1e3" that isNumber lets
    // through.
    if (!level || !level->isNumber) return 0;
    const std::string& text = level->text;
    // Five digits keep the value below 100000, so the loop cannot overflow; "65536" passes here
    // and fails the final bound.
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value > 65535 ? 0 : value;
}

uint8_t ComputeHostUpdateVerdict(const std::optional<UpdateManifestEntry>& entry,
                                 std::string_view running) {
    if (!entry) return 0;
    // A minimum outranks a newer version: running "1.0.17" with min "1.1" gives 2 even when the
    // entry's version is no newer.
    if (!entry->min.empty() && ParseDottedVersion(entry->min) && ParseDottedVersion(running) &&
        CompareDottedVersions(running, entry->min) < 0) {
        return 2;
    }
    return IsNewerVersion(entry->version, running) ? 1 : 0;
}

HandshakeVerdict BuildHandshakeVerdict(std::string_view manifest, std::string_view platform,
                                       std::string_view running) {
    HandshakeVerdict verdict;
    verdict.minClient = ReadMinClientLevel(manifest);
    const auto entry = ReadPlatformManifestEntry(manifest, platform);
    verdict.hostUpdate = ComputeHostUpdateVerdict(entry, running);
    // entry is present here, because the verdict is 0 without one.
    if (verdict.hostUpdate != 0 && entry->version.size() <= kPeerVersionMaxText) {
        verdict.latestVersion = entry->version;
    }
    return verdict;
}

bool ShouldAnnounceVersion(std::string_view available, std::string_view announced) {
    if (!ParseDottedVersion(available)) return false;
    // An unparsable record counts as nothing announced.
    if (!ParseDottedVersion(announced)) return true;
    return IsNewerVersion(available, announced);
}

std::optional<std::filesystem::path> AnnouncedMarkerPath(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return std::nullopt;
    return data_dir / kAnnouncedMarkerName;
}

std::string ParseAnnouncedMarker(std::string_view contents) {
    // Without a line feed, find gives npos and the whole text is the line.
    std::string_view line = contents.substr(0, contents.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return ParseDottedVersion(line) ? std::string(line) : std::string();
}

std::string FormatAnnouncedMarker(std::string_view version) {
    return std::string(version) + "\n";
}

uint32_t ParseUpdateDelay(const std::optional<std::string>& text) {
    if (!text || text->empty()) return kDefaultUpdateDelaySeconds;
    errno = 0;
    // A null end pointer ignores trailing text ("12s" gives 12), and leading spaces are skipped.
    // errno is cleared first because strtol sets it only on a range error.
    const long value = std::strtol(text->c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > static_cast<long>(kMaxUpdateDelaySeconds)) {
        return kDefaultUpdateDelaySeconds;
    }
    return static_cast<uint32_t>(value);
}

} // namespace quillspring
