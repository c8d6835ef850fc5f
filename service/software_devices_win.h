// The software-device API on Windows: SwDeviceCreate and SwDeviceClose resolved at run time (absent
// under Wine, where every create fails with 0x8007007F), the configuration manager for the node's
// state, and the driver store for staged packages.
#pragma once

#include <memory>
#include <string>

#include "service/software_devices.h"

namespace quillspring::keeper {

std::unique_ptr<ISoftwareDeviceApi> MakeWindowsSoftwareDeviceApi();

// A file or folder "<windows>\System32\DriverStore\FileRepository\<inf>_*" exists.
bool IsDriverPackageStagedIn(const std::wstring& windows_folder, const std::wstring& inf_name);

} // namespace quillspring::keeper
