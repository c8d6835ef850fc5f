// The product's version and web address live in common/, where the device-host service reads them
// too; the update checker's addresses are the host's own.
#pragma once

#include "common/version.h"

// The maker's host: it serves the update manifest, and update downloads must lie on it.
#define QS_UPDATE_HOST "quillspring.app"

#ifndef RC_INVOKED
namespace quillspring {

// Both built from the one host, so that the manifest and the downloads it names cannot disagree.
inline constexpr const char* kUpdateManifestUrl =
    "https://" QS_UPDATE_HOST "/get/quillspring/latest.json";
inline constexpr const char* kUpdateDownloadOrigin = "https://" QS_UPDATE_HOST "/";

// The maker: its web site and domain (the About page's first link) and the support mail address
// the feedback draft writes to.
inline constexpr const char* kMakerDomain = "mossgrove.app";
inline constexpr const char* kMakerSiteUrl = "https://mossgrove.app/";
inline constexpr const char* kSupportMailAddress = "support@quillspring.app";

} // namespace quillspring
#endif
