/*
 * Starts single-threaded COM for the object's lifetime and balances only a successful start;
 * Usable also accepts a thread that is already in another apartment.
 */
#include "host/netcheck/com_scope_win.h"

#include <objbase.h>

#include "host/netcheck/network_rules.h"

namespace quillspring {

ComScope::ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}

ComScope::~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
}

bool ComScope::Usable(std::string& error) const {
    if (SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE) return true;
    error = FormatComFailure("CoInitializeEx", hr_);
    return false;
}

} // namespace quillspring
