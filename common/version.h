// The product's version and web address, in one place: the about page, the support report, the
// version resource, the host's PeerVersion, the update checker and the cable handshake read them
// from here. The resource compiler reads only the macros.
#pragma once

#define QS_VERSION_MAJOR 1
#define QS_VERSION_MINOR 0
#define QS_VERSION_PATCH 17
#define QS_VERSION_TEXT "1.0.17"
#define QS_FILE_VERSION_TEXT "1.0.17.0"

#ifndef RC_INVOKED
namespace quillspring {

inline constexpr const char* kHostVersionText = QS_VERSION_TEXT;
// The product's web site; the cable handshake names it to the phone.
inline constexpr const char* kProductSiteUrl = "https://quillspring.app/";

} // namespace quillspring
#endif
