// The tray's download of an update (its menu item and the update balloon's click): the available
// update's address is opened only while it lies on the download origin and is plain printable
// text. The checker never stores another address, so a refusal here means the entry came from
// somewhere else; it is logged and nothing opens.
//
// Portable; the caller hands in the opener (the shell's, on the tray thread).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/update/update_manifest.h"

namespace quillspring {

enum class UpdateDownload { NoUpdate, Refused, Opened, OpenFailed };

// True when the address was handed over (the shell took it).
using DownloadOpener = std::function<bool(const std::string& url)>;

// Logs "[update] tray: opened <url>" when `open` took the address; every other outcome has its
// own line.
UpdateDownload OpenUpdateDownload(const std::optional<UpdateManifestEntry>& available,
                                  const DownloadOpener& open);

} // namespace quillspring
