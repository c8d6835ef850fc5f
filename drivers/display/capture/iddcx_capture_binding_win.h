// The framework calls of a capture processor, bound to one swap chain and its monitor through
// IddCx and WDF.
#pragma once

#include <iddcx.h>

#include "drivers/display/capture/swap_chain_processor_win.h"

namespace quillspring {

SwapChainCalls IddCxSwapChainCalls(IDDCX_SWAPCHAIN swapChain);
HardwareCursorCalls IddCxHardwareCursorCalls(IDDCX_MONITOR monitor);

} // namespace quillspring
