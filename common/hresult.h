// HRESULT values for portable code, which cannot include <windows.h>. The numbers are Windows' own,
// so glue passes them through unchanged.
#pragma once

#include <cstdint>

namespace quillspring {

using HResult = int32_t;

inline constexpr HResult kHrOk = 0;
inline constexpr HResult kHrFail = static_cast<HResult>(0x80004005u);

// 0x80070000 | code, the HRESULT of a Win32 or socket error code; a code of 0 (a failure that
// left no code) gives the generic failure rather than a success.
constexpr HResult HResultFromErrorCode(uint32_t code) {
    return code == 0 ? kHrFail : static_cast<HResult>(0x80070000u | (code & 0xFFFFu));
}

} // namespace quillspring
