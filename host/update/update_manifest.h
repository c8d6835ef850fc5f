// The update checker's decisions, apart from any network or file: dotted versions, the manifest's
// platform entry and client floor, the verdict that device apps are told, the download-URL rule,
// the announce-once rule with its marker file's path and contents, and the start delay.
//
// Portable, stateless, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/version.h"
#include "host/stream/peer_version.h"

namespace quillspring {

// Up to four parts of at most 999999; missing parts are 0.
using DottedVersion = std::array<uint32_t, 4>;

struct UpdateManifestEntry {
    std::string version;
    std::string url;
    std::string min; // empty when absent or not a dotted version

    friend bool operator==(const UpdateManifestEntry&, const UpdateManifestEntry&) = default;
};

inline constexpr const char* kUpdatePlatformKey = "windows";
inline constexpr uint32_t kDefaultUpdateDelaySeconds = 60;
inline constexpr uint32_t kMaxUpdateDelaySeconds = 86400;
inline constexpr uint32_t kUpdateCheckPeriodSeconds = 86400;
inline constexpr const char* kAnnouncedMarkerName = "update-announced.txt";

// "1", "1.2.3.4": digits only, no empty part, no trailing full stop, at most four parts.
std::optional<DottedVersion> ParseDottedVersion(std::string_view text);
// -1, 0 or 1; 0 when either is no dotted version.
int CompareDottedVersions(std::string_view a, std::string_view b);
bool IsNewerVersion(std::string_view a, std::string_view b);

// An https address on the download origin, every byte printable ASCII other than '"' and '\'.
bool IsAllowedDownloadUrl(std::string_view url, std::string_view origin = kUpdateDownloadOrigin);

// The manifest's entry for one platform, or nullopt when the manifest is no JSON object, or the
// entry lacks a dotted version or an allowed download address.
std::optional<UpdateManifestEntry> ReadPlatformManifestEntry(std::string_view manifest,
                                                             std::string_view platform);
// The "min_client" number of 1 to 5 digits, at most 65535; else 0.
uint32_t ReadMinClientLevel(std::string_view manifest);
// 0 none, 1 a newer version is available, 2 the running version is below the entry's minimum.
uint8_t ComputeHostUpdateVerdict(const std::optional<UpdateManifestEntry>& entry,
                                 std::string_view running);
// The latest version is told only when it fits the PeerVersion text whole: a version cut short
// would name another version, so a longer one is left out while the verdict stays.
HandshakeVerdict BuildHandshakeVerdict(std::string_view manifest, std::string_view platform,
                                       std::string_view running);

// Whether the tray announces `available`, given the last version it announced.
bool ShouldAnnounceVersion(std::string_view available, std::string_view announced);
// The marker beside the data; nullopt without a data folder, so it never lands in a drive root.
std::optional<std::filesystem::path> AnnouncedMarkerPath(const std::filesystem::path& data_dir);
// The marker's first line when it is a dotted version (a CR before the LF is tolerated), else "".
std::string ParseAnnouncedMarker(std::string_view contents);
std::string FormatAnnouncedMarker(std::string_view version);

// QUILLSPRING_UPDATE_DELAY_SEC: unset or empty gives the default; otherwise read as strtol does
// (text that is no number gives 0), and a negative or more than a day's value the default.
uint32_t ParseUpdateDelay(const std::optional<std::string>& text);

} // namespace quillspring
