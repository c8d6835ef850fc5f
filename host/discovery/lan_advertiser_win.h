// The Windows side of the DNS-SD advertiser: the DNS-SD calls of dnsapi.dll, resolved when first
// needed (Windows 10 1809 and later have them; Wine does not, and an import of them would end the
// process on the first call), the adapter list and the address-change notification.
#pragma once

#include <string>

#include "host/discovery/lan_advertiser.h"

namespace quillspring {

// The computer's physical DNS host name in UTF-8, or empty.
std::string GetDnsHostName();

// Without the DNS-SD calls the registrar is empty and Start says so.
LanAdvertiserSystem WindowsLanAdvertiserSystem();

} // namespace quillspring
