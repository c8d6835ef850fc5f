/*
 * Converts between the Guid record and its 16-byte wire form. data1, data2 and data3 go
 * little-endian at offsets 0, 4 and 6, and data4 fills offsets 8 to 15.
 */
#include "common/guid.h"

#include <algorithm>

#include "common/byte_io.h"

namespace quillspring {

std::array<uint8_t, kGuidSize> GuidToBytes(const Guid& guid) {
    std::array<uint8_t, kGuidSize> out{};
    StoreU32Le(out.data(), guid.data1);
    StoreU16Le(out.data() + 4, guid.data2);
    StoreU16Le(out.data() + 6, guid.data3);
    // data4 is plain bytes, so it is copied in its own order; only the three integer fields pass
    // through the little-endian stores.
    std::copy(guid.data4.begin(), guid.data4.end(), out.begin() + 8);
    return out;
}

Guid GuidFromBytes(std::span<const uint8_t, kGuidSize> bytes) {
    Guid guid;
    guid.data1 = LoadU32Le(bytes.data());
    guid.data2 = LoadU16Le(bytes.data() + 4);
    guid.data3 = LoadU16Le(bytes.data() + 6);
    std::copy(bytes.begin() + 8, bytes.end(), guid.data4.begin());
    return guid;
}

} // namespace quillspring
