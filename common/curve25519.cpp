#include "common/curve25519.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quillspring {
namespace {

constexpr uint8_t kX25519BasePoint[32] = {9};

// A failure here is a broken build or a broken library, not bad input: there is no answer a
// caller could act on, so the process stops rather than hand out a wrong key or signature.
[[noreturn]] void CryptoFatal(const char* what, gcry_error_t err) {
    std::fprintf(stderr, "[crypto] %s failed: %s\n", what, gcry_strerror(err));
    std::abort();
}

struct SexpOwner {
    gcry_sexp_t s = nullptr;
    ~SexpOwner() { gcry_sexp_release(s); }
};

// Copies the data of the token named name (for example "r" in a signature) into out, which must
// be exactly size bytes long.
bool CopyToken(gcry_sexp_t list, const char* name, uint8_t* out, size_t size) {
    SexpOwner token{gcry_sexp_find_token(list, name, 0)};
    if (!token.s) return false;
    size_t len = 0;
    const char* data = gcry_sexp_nth_data(token.s, 1, &len);
    if (!data || len != size) return false;
    std::memcpy(out, data, size);
    return true;
}

// The public key of an Ed25519 seed, as libgcrypt computes it from "d" alone.
void Ed25519PublicFromSeed(uint8_t public_key[32], const uint8_t seed[32]) {
    SexpOwner key;
    gcry_error_t err = gcry_sexp_build(
        &key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32, seed);
    if (err) CryptoFatal("building the Ed25519 key", err);
    gcry_ctx_t ctx = nullptr;
    err = gcry_mpi_ec_new(&ctx, key.s, nullptr);
    if (err) CryptoFatal("opening the Ed25519 curve", err);
    gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
    unsigned int bits = 0;
    const void* bytes = q ? gcry_mpi_get_opaque(q, &bits) : nullptr;
    if (!bytes || bits != 256) CryptoFatal("deriving the Ed25519 public key", 0);
    std::memcpy(public_key, bytes, 32);
    gcry_mpi_release(q);
    gcry_ctx_release(ctx);
}

} // namespace

void InitCryptoLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gcry_check_version(GCRYPT_VERSION)) CryptoFatal("libgcrypt version check", 0);
        // Secrets live in our own buffers, which we wipe; the secure-memory pool would only add a
        // warning when the process may not lock memory.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]) {
    crypto_x25519(public_key, secret_key, kX25519BasePoint);
}

void crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                   const uint8_t their_public_key[32]) {
    InitCryptoLibrary();
    // libgcrypt refuses a low-order point with an error; the result is the all-zero secret then,
    // which every caller checks for.
    if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, raw_shared_secret, your_secret_key,
                           their_public_key) != 0) {
        std::memset(raw_shared_secret, 0, 32);
    }
}

void crypto_ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]) {
    InitCryptoLibrary();
    uint8_t pub[32];
    Ed25519PublicFromSeed(pub, seed);
    std::memcpy(secret_key, seed, 32);
    std::memcpy(secret_key + 32, pub, 32);
    std::memcpy(public_key, pub, 32);
    crypto_wipe(seed, 32);
}

void crypto_ed25519_sign(uint8_t signature[64], const uint8_t secret_key[64],
                         const uint8_t* message, size_t message_size) {
    InitCryptoLibrary();
    static const uint8_t kEmpty = 0;
    if (!message) message = &kEmpty;
    SexpOwner key, data, sig;
    gcry_error_t err = gcry_sexp_build(&key.s, nullptr,
                                       "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                                       32, secret_key + 32, 32, secret_key);
    if (err) CryptoFatal("building the Ed25519 key", err);
    err = gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                          static_cast<int>(message_size), message);
    if (err) CryptoFatal("building the message", err);
    err = gcry_pk_sign(&sig.s, data.s, key.s);
    if (err) CryptoFatal("Ed25519 signing", err);
    if (!CopyToken(sig.s, "r", signature, 32) || !CopyToken(sig.s, "s", signature + 32, 32)) {
        CryptoFatal("reading the Ed25519 signature", 0);
    }
}

int crypto_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32],
                         const uint8_t* message, size_t message_size) {
    InitCryptoLibrary();
    static const uint8_t kEmpty = 0;
    if (!message) message = &kEmpty;
    SexpOwner key, data, sig;
    if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                        public_key) ||
        gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                        static_cast<int>(message_size), message) ||
        gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature, 32,
                        signature + 32)) {
        return -1;
    }
    return gcry_pk_verify(sig.s, data.s, key.s) == 0 ? 0 : -1;
}

void crypto_wipe(void* secret, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(secret);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

} // namespace quillspring
