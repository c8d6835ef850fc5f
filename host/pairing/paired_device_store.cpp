/*
 * Keeps the approved devices in a list in memory. Every change is made under the mutex and then
 * written as a whole serialised list through the save function. OpenFile picks that function from
 * how the file read went. A readable or missing file gets a writer that replaces it atomically. A
 * damaged file is first copied aside. An unreadable file, or a damaged one that cannot be copied,
 * gets a writer that refuses every save for the run.
 */
#include "host/pairing/paired_device_store.h"

#include <algorithm>
#include <system_error>

#include "common/text_kit.h"
#include "host/base/atomic_file.h"
#include "host/base/log.h"
#include "host/pairing/pairing_protocol.h"

namespace quillspring {
namespace {

// Far above any real list (a record is under 400 bytes); a larger file is not one we wrote.
constexpr size_t kMaxStoreFileBytes = 4u << 20;
constexpr char kBadCopySuffix[] = ".bad";

// Control bytes are dropped first, then only spaces are trimmed. "  Living room TV " keeps
// characters 2 to 15, giving "Living room TV". All spaces give npos and the empty alias.
std::string CleanAlias(std::string_view alias) {
    std::string kept;
    for (char c : alias) {
        if (!IsControlByte(static_cast<uint8_t>(c))) kept += c;
    }
    const size_t first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

bool KeyMatches(const PairedDevice& d, std::span<const uint8_t> key) {
    // The length check makes a key of any size but the stored key's size, such as 31 bytes, never
    // match.
    return key.size() == d.pk.size() && std::equal(key.begin(), key.end(), d.pk.begin());
}

// Fills only empty fields, so a stored deviceId or kind is never overwritten by a later
// connection.
void FillEmptyMetadata(PairedDevice& d, std::string_view device_id, std::string_view kind) {
    if (d.device_id.empty() && !device_id.empty()) d.device_id = device_id;
    if (d.kind.empty() && !kind.empty()) d.kind = kind;
}

StoreChange SavedOrFailed(bool saved) {
    return saved ? StoreChange::Saved : StoreChange::SaveFailed;
}

// A list that gave up records to damage is copied aside, byte for byte, before the run's first
// change writes a clean list over it: what the damage hides may be approved devices that a hand
// can still bring back. False when no copy could be made.
bool KeepDamagedList(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                     size_t readable) {
    // The copy sits next to the list as paired-devices.json.bad. ReplaceFileAtomically is given
    // the raw bytes read, not a re-serialised list.
    std::filesystem::path bad = file;
    bad += kBadCopySuffix;
    unsigned long err = 0;
    if (!ReplaceFileAtomically(bad, bytes, &err)) {
        HostLog("[pair] %s is damaged and could not be kept as %s%s (err=%lu) - starting with the "
                "%zu paired device(s) it still holds and leaving the file as it is\n",
                kPairedDevicesFileName, kPairedDevicesFileName, kBadCopySuffix, err, readable);
        return false;
    }
    HostLog("[pair] %s is damaged - starting with the %zu paired device(s) it still holds; kept "
            "the damaged file as %s%s\n",
            kPairedDevicesFileName, readable, kPairedDevicesFileName, kBadCopySuffix);
    return true;
}

} // namespace

PairedDeviceStore::PairedDeviceStore(std::vector<PairedDevice> devices, SaveFunction save)
    : devices_(std::move(devices)), save_(std::move(save)) {}

std::unique_ptr<PairedDeviceStore>
PairedDeviceStore::OpenFile(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / kPairedDevicesFileName;
    std::vector<uint8_t> bytes;
    unsigned long err = 0;
    // Reads at most kMaxStoreFileBytes, 4 << 20 = 4194304 bytes.
    const FileReadResult read = ReadWholeFile(file, bytes, kMaxStoreFileBytes, &err);
    // Writing over a list we could not read (held open by a backup program, say) or whose damage
    // we could not keep a copy of would forget the approved devices in it for good.
    const auto refuse_saves = [](std::vector<PairedDevice> devices) {
        // This writer logs and returns false, so every change in this run reports SaveFailed and
        // the file on disk stays as it was.
        return std::make_unique<PairedDeviceStore>(std::move(devices), [](const std::string&) {
            HostLog("[pair] %s not saved: it could not be read at start\n", kPairedDevicesFileName);
            return false;
        });
    };
    if (read == FileReadResult::Failed) {
        HostLog("[pair] cannot read %s (err=%lu) - starting with no paired devices and leaving "
                "the file as it is\n",
                kPairedDevicesFileName, err);
        // A failed read starts with an empty list and, unlike a damaged list, keeps nothing from
        // the file.
        return refuse_saves({});
    }
    std::vector<PairedDevice> devices;
    // Any result other than Failed or Ok starts an empty list that saves normally.
    if (read == FileReadResult::Ok) {
        bool intact = true;
        devices = ParsePairedDevices(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &intact);
        // A damaged list whose copy was made falls through to the normal writer, so the next
        // change writes a clean list over it.
        if (!intact && !KeepDamagedList(file, bytes, devices.size())) {
            return refuse_saves(std::move(devices));
        }
    }
    // data_dir and file are captured by value, so the writer does not depend on the caller's path
    // objects.
    return std::make_unique<PairedDeviceStore>(std::move(devices), [data_dir,
                                                                    file](const std::string& text) {
        std::error_code ec;
        // The folder is created before each save, so a store opened on a folder that does not
        // exist yet can still write its first change.
        std::filesystem::create_directories(data_dir, ec);
        unsigned long write_err = 0;
        if (ec ||
            !ReplaceFileAtomically(
                file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &write_err)) {
            HostLog("[pair] could not save %s (err=%lu)\n", kPairedDevicesFileName,
                    ec ? static_cast<unsigned long>(ec.value()) : write_err);
            return false;
        }
        return true;
    });
}

std::vector<PairedDevice> PairedDeviceStore::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

std::optional<PairedDevice> PairedDeviceStore::FindByKey(std::span<const uint8_t> key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PairedDevice& d : devices_) {
        if (KeyMatches(d, key)) return d;
    }
    return std::nullopt;
}

PinResult PairedDeviceStore::Pin(std::span<const uint8_t> key, std::string_view label,
                                 int64_t last_seen, std::string_view device_id,
                                 std::string_view kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stored key keeps its label and removes nothing. The key-size check below therefore only
    // applies to new keys.
    if (PairedDevice* existing = FindLocked(key)) {
        existing->last_seen = last_seen;
        FillEmptyMetadata(*existing, device_id, kind);
        return {0, SaveLocked()};
    }
    // A key of the wrong size, or one that gives no fingerprint, returns removed 0 and saved false
    // with the list untouched.
    if (key.size() != 32) return {};
    PairedDevice d;
    std::copy(key.begin(), key.end(), d.pk.begin());
    d.fp = KeyFingerprint(d.pk);
    if (d.fp.empty()) return {};
    d.label = label;
    d.last_seen = last_seen;
    d.device_id = device_id;
    d.kind = kind;

    size_t removed = 0;
    // An empty deviceId removes nothing, so devices without an id are never merged.
    if (!device_id.empty()) {
        std::erase_if(devices_, [&](const PairedDevice& old) {
            if (old.device_id != device_id) return false;
            // The alias is taken only while it is still empty, so the first non-empty alias wins.
            // Aliases "", "Desk", "Old" give "Desk".
            if (d.alias.empty()) d.alias = old.alias;
            ++removed;
            return true;
        });
    }
    // The new record goes after the survivors, so list order stays the order of addition.
    devices_.push_back(std::move(d));
    return {removed, SaveLocked()};
}

StoreChange PairedDeviceStore::Touch(std::span<const uint8_t> key, std::string_view label,
                                     int64_t last_seen, std::string_view device_id,
                                     std::string_view kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    PairedDevice* d = FindLocked(key);
    if (!d) return StoreChange::NotFound;
    d->last_seen = last_seen;
    // An empty label never clears the stored one.
    if (!label.empty() && label != d->label) d->label = label;
    FillEmptyMetadata(*d, device_id, kind);
    // A found key is saved even when no field changed, so a Touch never reports Unchanged.
    return SavedOrFailed(SaveLocked());
}

StoreChange PairedDeviceStore::SetAlias(std::string_view fingerprint, std::string_view alias) {
    // Cleaning needs no store state, so it runs before the lock is taken.
    const std::string cleaned = CleanAlias(alias);
    std::lock_guard<std::mutex> lock(mutex_);
    for (PairedDevice& d : devices_) {
        if (d.fp != fingerprint) continue;
        // Compared after cleaning, so "  x " against a stored "x" is Unchanged and nothing is
        // written.
        if (d.alias == cleaned) return StoreChange::Unchanged;
        d.alias = cleaned;
        return SavedOrFailed(SaveLocked());
    }
    return StoreChange::NotFound;
}

StoreChange PairedDeviceStore::Revoke(std::string_view fingerprint) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t removed =
        std::erase_if(devices_, [&](const PairedDevice& d) { return d.fp == fingerprint; });
    if (removed == 0) return StoreChange::NotFound;
    return SavedOrFailed(SaveLocked());
}

bool PairedDeviceStore::SaveLocked() {
    // A store built without a save function reports every change as not saved.
    return save_ && save_(SerializePairedDevices(devices_));
}

PairedDevice* PairedDeviceStore::FindLocked(std::span<const uint8_t> key) {
    for (PairedDevice& d : devices_) {
        if (KeyMatches(d, key)) return &d;
    }
    return nullptr;
}

} // namespace quillspring
