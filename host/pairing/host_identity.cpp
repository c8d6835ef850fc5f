/*
 * Loads the host's 32-byte seed from the data folder or makes a new one, then builds and publishes
 * a HostIdentity from it. LoadOrCreateHostSeed chooses what to do from the read result, and a
 * wrong-size file is copied to a .bad file before a new seed is written. HostIdentitySlot::Load
 * runs the seed load under a mutex, derives the fingerprint, opens the device store and publishes
 * a pointer with release order. ProcessIdentity holds the one slot that LoadHostIdentity and
 * CurrentHostIdentity share. Seed bytes held in read buffers and locals are wiped with crypto_wipe
 * once they have been copied or rejected.
 */
#include "host/pairing/host_identity.h"

#include <system_error>
#include <vector>

#include "common/curve25519.h"
#include "host/base/atomic_file.h"
#include "host/base/log.h"
#include "host/pairing/pairing_crypto.h"
#include "host/pairing/pairing_protocol.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {
namespace {

// Anything larger is not an identity we wrote; we would rather not read it whole.
constexpr size_t kMaxIdentityFileBytes = 1u << 20;
// Appended to the identity file name to make the path of the copy kept for a wrong-size file.
constexpr char kBadCopySuffix[] = ".bad";

// Works in a fixed order: the folder first, then the random seed, then the atomic write. When the
// write fails the seed is wiped, so the caller is not left holding a key that is not on disk.
bool CreateHostSeed(const std::filesystem::path& data_dir, std::array<uint8_t, 32>& seed,
                    const FillRandomFunction& fill_random) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        HostLog("[pair] cannot create the data folder (err=%lu)\n",
                static_cast<unsigned long>(ec.value()));
        return false;
    }
    if (!fill_random(seed)) {
        HostLog("[pair] random source failed - no new host identity\n");
        return false;
    }
    unsigned long err = 0;
    if (!ReplaceFileAtomically(data_dir / kIdentityFileName, seed, &err)) {
        HostLog("[pair] cannot write %s (err=%lu)\n", kIdentityFileName, err);
        crypto_wipe(seed.data(), seed.size());
        return false;
    }
    return true;
}

// Writes the old bytes to identity.key.bad, replacing any earlier copy there. A false result makes
// the caller skip writing a new seed.
bool KeepWrongSizeIdentity(const std::filesystem::path& data_dir, std::span<const uint8_t> bytes) {
    std::filesystem::path bad = data_dir / kIdentityFileName;
    bad += kBadCopySuffix;
    unsigned long err = 0;
    if (!ReplaceFileAtomically(bad, bytes, &err)) {
        HostLog("[pair] %s holds %zu bytes, not 32, and cannot be kept as %s%s (err=%lu) - "
                "leaving it as it is\n",
                kIdentityFileName, bytes.size(), kIdentityFileName, kBadCopySuffix, err);
        return false;
    }
    HostLog("[pair] %s holds %zu bytes, not 32 - making a new host identity (the old file is kept "
            "as %s%s)\n",
            kIdentityFileName, bytes.size(), kIdentityFileName, kBadCopySuffix);
    return true;
}

} // namespace

HostIdentity::HostIdentity(const std::array<uint8_t, 32>& seed, std::string fingerprint,
                           std::unique_ptr<PairedDeviceStore> store)
    : seed_(seed), fingerprint_(std::move(fingerprint)), store_(std::move(store)) {}

HostIdentity::~HostIdentity() {
    crypto_wipe(seed_.data(), seed_.size());
}

bool LoadOrCreateHostSeed(const std::filesystem::path& data_dir, std::array<uint8_t, 32>& seed,
                          const FillRandomFunction& fill_random) {
    std::vector<uint8_t> bytes;
    unsigned long err = 0;
    // Ok with exactly 32 bytes uses them as they are, Ok with any other size is copied aside and
    // then replaced, NotFound creates a new seed, and Failed falls through to the log line below
    // and returns false.
    switch (ReadWholeFile(data_dir / kIdentityFileName, bytes, kMaxIdentityFileBytes, &err)) {
    case FileReadResult::Ok:
        if (bytes.size() == seed.size()) {
            std::copy(bytes.begin(), bytes.end(), seed.begin());
            crypto_wipe(bytes.data(), bytes.size());
            return true;
        } else {
            // Whatever it holds may still be someone's identity: it is kept before a new one goes
            // over it, or nothing is written.
            const bool kept = KeepWrongSizeIdentity(data_dir, bytes);
            crypto_wipe(bytes.data(), bytes.size());
            // The short-circuit means a new seed is made only after the old bytes were copied
            // successfully.
            return kept && CreateHostSeed(data_dir, seed, fill_random);
        }
    case FileReadResult::NotFound:
        return CreateHostSeed(data_dir, seed, fill_random);
    case FileReadResult::Failed:
        break;
    }
    // Making a new identity here would overwrite one that every paired device knows.
    HostLog("[pair] cannot read %s (err=%lu) - leaving it as it is\n", kIdentityFileName, err);
    return false;
}

bool HostIdentitySlot::Load(const std::filesystem::path& data_dir, bool enc_required,
                            const FillRandomFunction& fill_random) {
    // The lock-free check serves callers once the identity is published. The second check under
    // the mutex makes concurrent callers wait for the first loader and then return true without
    // loading again.
    if (Get()) return true;
    std::lock_guard<std::mutex> lock(load_mutex_);
    if (Get()) return true;

    std::array<uint8_t, 32> seed;
    std::string fingerprint;
    // With no folder, no seed is read and the fingerprint stays empty, so control falls to the
    // failure branch below.
    if (data_dir.empty()) {
        HostLog("[pair] the host has no data folder for %s\n", kIdentityFileName);
    } else if (LoadOrCreateHostSeed(data_dir, seed, fill_random)) {
        fingerprint = KeyFingerprint(Ed25519PublicKeyFromSeed(seed));
    }
    // An empty fingerprint covers both the missing folder and a failed seed load. The local seed
    // is wiped in either case.
    if (fingerprint.empty()) {
        crypto_wipe(seed.data(), seed.size());
        HostLog("[pair] FAILED to load the host identity - pairing disabled\n");
        return false;
    }
    auto identity = std::make_unique<HostIdentity>(seed, std::move(fingerprint),
                                                   PairedDeviceStore::OpenFile(data_dir));
    // The HostIdentity constructor copies the seed into seed_, so the local copy is no longer
    // needed and is wiped.
    crypto_wipe(seed.data(), seed.size());
    HostLog("[pair] host identity %s - %zu paired device(s)%s\n", identity->fingerprint().c_str(),
            identity->store().Snapshot().size(), enc_required ? " (encRequired)" : "");
    // owner_ keeps the object alive for the life of the slot. published_ is stored last with
    // release order, so a reader that acquires a non-null pointer sees the seed, fingerprint and
    // store fully set.
    owner_ = std::move(identity);
    published_.store(owner_.get(), std::memory_order_release);
    return true;
}

namespace {
// A function-local static, built on first use and shared by every caller in the process.
HostIdentitySlot& ProcessIdentity() {
    static HostIdentitySlot slot;
    return slot;
}
} // namespace

bool LoadHostIdentity(const std::filesystem::path& data_dir, bool enc_required) {
    return ProcessIdentity().Load(data_dir, enc_required, FillRandom);
}

const HostIdentity* CurrentHostIdentity() {
    return ProcessIdentity().Get();
}

} // namespace quillspring
