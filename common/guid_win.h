// The Windows GUID of a Guid record, for glue that hands one to the system.
#pragma once

#include <windows.h>

#include "common/guid.h"

namespace quillspring {

inline GUID ToWindowsGuid(const Guid& guid) {
    GUID out;
    out.Data1 = guid.data1;
    out.Data2 = guid.data2;
    out.Data3 = guid.data3;
    for (size_t i = 0; i < guid.data4.size(); ++i) out.Data4[i] = guid.data4[i];
    return out;
}

} // namespace quillspring
