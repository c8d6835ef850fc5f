#include "host/update/update_download.h"

#include "common/text_kit.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

// A refused address is outside text of any length (up to the manifest's size) and any bytes.
constexpr size_t kMaxLoggedAddress = 200;

std::string LoggedAddress(const std::string& url) {
    std::string shown = url;
    CutAtUtf8Boundary(shown, kMaxLoggedAddress);
    if (shown.size() < url.size()) shown += "...";
    return LogSafeText(shown);
}

} // namespace

UpdateDownload OpenUpdateDownload(const std::optional<UpdateManifestEntry>& available,
                                  const DownloadOpener& open) {
    if (!available) {
        HostLog("[update] tray: no update known - nothing to download\n");
        return UpdateDownload::NoUpdate;
    }
    const std::string& url = available->url;
    if (!IsAllowedDownloadUrl(url)) {
        HostLog("[update] tray: not opening %s - not an allowed download address\n",
                LoggedAddress(url).c_str());
        return UpdateDownload::Refused;
    }
    // From here the address is printable ASCII by the rule, safe in a log line as it is.
    if (!open || !open(url)) {
        HostLog("[update] tray: could not open %s\n", url.c_str());
        return UpdateDownload::OpenFailed;
    }
    HostLog("[update] tray: opened %s\n", url.c_str());
    return UpdateDownload::Opened;
}

} // namespace quillspring
