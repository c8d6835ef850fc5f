// The product's version and web address, in one place: the about page, the support report, the
// version resource, the host's PeerVersion, the update checker and the cable handshake read them
// from here. The resource compiler reads only the macros.
#pragma once

#define QS_VERSION_MAJOR 1
#define QS_VERSION_MINOR 0
#define QS_VERSION_PATCH 17
#define QS_VERSION_TEXT "1.0.17"
#define QS_FILE_VERSION_TEXT "1.0.17.0"
// The maker's host: it serves the update manifest, and update downloads must lie on it.
#define QS_UPDATE_HOST "quillspring.app"

#ifndef RC_INVOKED
namespace quillspring {

inline constexpr const char* kHostVersionText = QS_VERSION_TEXT;
// The product's web site; the cable handshake names it to the phone.
inline constexpr const char* kProductSiteUrl = "https://quillspring.app/";
// Both built from the one host, so that the manifest and the downloads it names cannot disagree.
inline constexpr const char* kUpdateManifestUrl =
    "https://" QS_UPDATE_HOST "/get/quillspring/latest.json";
inline constexpr const char* kUpdateDownloadOrigin = "https://" QS_UPDATE_HOST "/";

}  // namespace quillspring
#endif
