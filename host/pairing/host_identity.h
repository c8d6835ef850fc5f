// The host's lasting identity: the 32-byte Ed25519 seed in identity.key in the data folder, its
// fingerprint, and the store of approved devices.
//
// The identity is loaded once per process and never replaced. main loads it before any thread
// starts when pairing is on; the Wi-Fi listener loads it whenever it starts. The first load that
// succeeds publishes it; until then every load tries again, so an identity.key that could not be
// read (a backup program holding it, say) is used as soon as it can be.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "host/pairing/paired_device_store.h"

namespace quillspring {

inline constexpr char kIdentityFileName[] = "identity.key";

using FillRandomFunction = std::function<bool(std::span<uint8_t>)>;

class HostIdentity {
public:
    HostIdentity(const std::array<uint8_t, 32>& seed, std::string fingerprint,
                 std::unique_ptr<PairedDeviceStore> store);
    ~HostIdentity();
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;

    const std::array<uint8_t, 32>& seed() const { return seed_; }
    const std::string& fingerprint() const { return fingerprint_; }
    PairedDeviceStore& store() const { return *store_; }

private:
    std::array<uint8_t, 32> seed_;
    std::string fingerprint_;
    std::unique_ptr<PairedDeviceStore> store_;
};

// Reads the seed from identity.key in data_dir. A missing file gets a new identity (folder
// created, fresh random seed, atomic write). One that is not exactly 32 bytes is first kept as
// identity.key.bad, then replaced by a new identity; when it cannot be kept it is left untouched
// and the load fails, so this run goes without pairing. A file that exists but cannot be read is
// left untouched and the load fails, as do a failing random source and a failing write; each
// failure is logged.
[[nodiscard]] bool LoadOrCreateHostSeed(const std::filesystem::path& data_dir,
                                        std::array<uint8_t, 32>& seed,
                                        const FillRandomFunction& fill_random);

// The loaded identity, published once; readers need no lock.
class HostIdentitySlot {
public:
    HostIdentitySlot() = default;
    HostIdentitySlot(const HostIdentitySlot&) = delete;
    HostIdentitySlot& operator=(const HostIdentitySlot&) = delete;

    // True at once when loaded. Otherwise builds the whole identity (seed, fingerprint, store of
    // data_dir), logs it with the number of paired devices and " (encRequired)" when
    // enc_required, then publishes it. Concurrent calls load once.
    bool Load(const std::filesystem::path& data_dir, bool enc_required,
              const FillRandomFunction& fill_random);
    // Null until loaded.
    const HostIdentity* Get() const { return published_.load(std::memory_order_acquire); }

private:
    std::mutex load_mutex_;
    std::unique_ptr<HostIdentity> owner_; // guarded by load_mutex_
    std::atomic<const HostIdentity*> published_{nullptr};
};

// The process-wide identity.
bool LoadHostIdentity(const std::filesystem::path& data_dir, bool enc_required);
const HostIdentity* CurrentHostIdentity();

} // namespace quillspring
