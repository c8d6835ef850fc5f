// The devices the owner has approved, in the order they were added, kept in memory and in
// paired-devices.json in the host's data folder.
//
// The list in memory is the truth; after each change the whole file is rewritten under the
// store's mutex, so pairings on several connection threads, the tray and the settings window never
// interleave changes or writes. No other lock is taken while the mutex is held. Every change tells
// its caller whether the file was saved: a Forget that could not be saved must not look done,
// because the old file would bring the device back at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/pairing/paired_devices_json.h"

namespace quillspring {

inline constexpr char kPairedDevicesFileName[] = "paired-devices.json";

enum class StoreChange {
    NotFound,   // no record matched; nothing changed
    Unchanged,  // the record already held these values; nothing written
    Saved,      // changed and written
    SaveFailed, // changed in memory, but the file still holds the old list (logged)
};

struct PinResult {
    size_t removed = 0; // older pins of the same device id that the new record replaced
    bool saved = false;
};

class PairedDeviceStore {
public:
    // Writes the serialised list; true when it reached the disk.
    using SaveFunction = std::function<bool(const std::string& text)>;

    // Starts from devices and saves through save.
    PairedDeviceStore(std::vector<PairedDevice> devices, SaveFunction save);

    // The store of paired-devices.json in data_dir. A missing file gives an empty list. A damaged
    // one gives the records it still holds and is first copied to paired-devices.json.bad, so the
    // next change writes a clean list and nothing is lost. A file that exists but cannot be read,
    // or a damaged one that cannot be copied, is left alone: the list starts with what could be
    // read and no change is saved over it in this run (each such change reports SaveFailed).
    static std::unique_ptr<PairedDeviceStore> OpenFile(const std::filesystem::path& data_dir);

    PairedDeviceStore(const PairedDeviceStore&) = delete;
    PairedDeviceStore& operator=(const PairedDeviceStore&) = delete;

    std::vector<PairedDevice> Snapshot() const;
    std::optional<PairedDevice> FindByKey(std::span<const uint8_t> key) const;

    // A stored key gets the new lastSeen and fills its empty deviceId and kind (its label stays).
    // A new key is appended after every record with the same non-empty deviceId has been removed
    // (a reinstalled app with a new identity replaces its old pins); the new record inherits the
    // first non-empty alias of those it replaced.
    PinResult Pin(std::span<const uint8_t> key, std::string_view label, int64_t last_seen,
                  std::string_view device_id, std::string_view kind);
    // For a stored key: new lastSeen, a new non-empty label, and empty deviceId and kind filled.
    // NotFound (and nothing saved) for an unknown key.
    StoreChange Touch(std::span<const uint8_t> key, std::string_view label, int64_t last_seen,
                      std::string_view device_id, std::string_view kind);
    // The alias is cleaned (control bytes dropped, spaces trimmed; empty clears it) and given to
    // the first record with that fingerprint.
    StoreChange SetAlias(std::string_view fingerprint, std::string_view alias);
    // Removes every record with that fingerprint.
    StoreChange Revoke(std::string_view fingerprint);

private:
    // Called with mutex_ held.
    bool SaveLocked();
    PairedDevice* FindLocked(std::span<const uint8_t> key);

    mutable std::mutex mutex_;
    std::vector<PairedDevice> devices_;
    SaveFunction save_;
};

} // namespace quillspring
