/*
 * Switches the calling thread to per-monitor v2 DPI awareness and restores the previous context.
 */
#include <windows.h>

#include "host/i18n/locale.h"

namespace quillspring {

DpiScope::DpiScope()
    : previous_(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {}

DpiScope::~DpiScope() {
    if (previous_) SetThreadDpiAwarenessContext(static_cast<DPI_AWARENESS_CONTEXT>(previous_));
}

} // namespace quillspring
