/*
 * Makes the run's 32-byte pre-shared key once through std::call_once, from the given random
 * source; if that source fails, the failure is logged and the empty key is kept for the process.
 */
#include "host/transport/pairing_qr_key.h"

#include <mutex>

#include "host/base/log.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {

std::vector<uint8_t>
GeneratePairingQrKey(const std::function<bool(std::span<uint8_t>)>& fill_random) {
    std::vector<uint8_t> key(32);
    if (fill_random(key)) return key;
    HostLog("[bridge] wifi: RNG failed; no pre-shared key - devices that do not pair are "
            "refused\n");
    return {};
}

std::span<const uint8_t> PairingQrKey() {
    static std::once_flag once;
    static std::vector<uint8_t> key;
    std::call_once(once, [] { key = GeneratePairingQrKey(FillRandom); });
    return key;
}

} // namespace quillspring
