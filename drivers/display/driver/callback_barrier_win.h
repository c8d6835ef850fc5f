// The wall between the driver frameworks and the driver's C++: every framework callback runs its
// body through one of these, so that an exception (an allocation that failed, a thread that could
// not start) is logged and turned into a failure status rather than unwinding into the framework,
// which has no way to handle it.
#pragma once

#include <wdf.h>

#include <exception>
#include <new>
#include <string>

#include "common/text_kit.h"
#include "drivers/display/driver/driver_log.h"

namespace quillspring {

inline void LogCallbackException(const char* callback, const char* what) {
    DriverLog("[quillspring] %s: exception (%s); failing the callback\n", callback,
              LogSafeText(what ? what : "").c_str());
}

// Runs body (which returns NTSTATUS) and returns its status, or a failure status when it throws.
template <typename Body> NTSTATUS CallbackBarrier(const char* callback, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        LogCallbackException(callback, "out of memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    } catch (const std::exception& e) {
        LogCallbackException(callback, e.what());
    } catch (...) {
        LogCallbackException(callback, "unknown");
    }
    return STATUS_UNSUCCESSFUL;
}

// The same for callbacks that return nothing (cleanup).
template <typename Body> void VoidCallbackBarrier(const char* callback, Body&& body) noexcept {
    (void)CallbackBarrier(callback, [&] {
        body();
        return STATUS_SUCCESS;
    });
}

} // namespace quillspring
