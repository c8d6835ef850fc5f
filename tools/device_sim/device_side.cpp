/*
 * Implements the device's half of pairing and of the sealed record layer on OpenSSL's EVP
 * interfaces. ClientPairing builds its opening bytes with Frame and the caller's label.
 * AcceptHostKeyx then checks the host's Ed25519 signature, runs X25519 and turns the shared secret
 * into a root key with Hkdf. KeysFromRootKey or KeysFromPsk split a secret into one key per
 * direction. RecordWriter and RecordReader seal and open length-prefixed AES-256-GCM records with
 * a per-direction counter as nonce, so a writer and the peer's reader must stay in step record by
 * record. Local failures throw std::runtime_error through Fail, while checks on peer input return
 * false.
 */
#include "tools/device_sim/device_side.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <stdexcept>

#include "host/transport/domain_labels.h"

namespace quillspring::device_side {
namespace {

namespace labels = quillspring::domain_labels;

// Frame types the client sends: ClientKeyx in Opening, ClientConfirm in Confirm and ConfirmOver.
constexpr uint8_t kClientKeyx = 1;
constexpr uint8_t kClientConfirm = 3;
// Upper bound on a built label. With the largest marker prefix of 20 bytes, the name keeps at
// least 44 bytes, so kMaxLabel - out.size() in BuildLabel never wraps.
constexpr size_t kMaxLabel = 64;

// Deleters that let std::unique_ptr release each OpenSSL object on every return and throw path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Used where a caller has no false to return. Local setup that fails (own keys, digest, KDF,
// sealing) throws.
[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(what);
}

// Throws, unlike PublicKey, because the raw secret is the caller's own input, not a peer's.
Pkey PrivateKey(int type, const Key32& raw) {
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    if (!key) Fail("EVP_PKEY_new_raw_private_key");
    return key;
}

// Returns an empty Pkey instead of throwing, so X25519Agree and Ed25519Verify can reject a bad
// peer key with false.
Pkey PublicKey(int type, const Key32& raw) {
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
}

Key32 RawPublic(EVP_PKEY* key) {
    Key32 out;
    size_t len = out.size();
    // Rejects a key whose raw form is not exactly 32 bytes, so the Key32 is always filled
    // entirely.
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
        Fail("EVP_PKEY_get_raw_public_key");
    }
    return out;
}

// Concatenates the parts in the order given, which is how every transcript and every signed or
// hashed message in this file is built.
Bytes Cat(std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    Bytes out;
    for (auto [p, n] : parts) out.insert(out.end(), p, p + n);
    return out;
}

// Prefixes a domain label's bytes, without any terminator, to rest.
Bytes Cat(std::string_view label, const Bytes& rest) {
    return Cat({{reinterpret_cast<const uint8_t*>(label.data()), label.size()},
                {rest.data(), rest.size()}});
}

// AES-256-GCM with a 12-byte nonce holding the counter big-endian in its last 8 bytes.
bool Gcm(bool seal, const Bytes& key, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out,
         uint8_t* tag) {
    // The first 4 nonce bytes stay zero. Counter 1 gives a nonce of eleven zero bytes followed by
    // 01.
    uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // A key of any length other than 32 is refused before OpenSSL sees it. No associated data is
    // ever passed.
    if (!ctx || key.size() != 32 ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv, seal ? 1 : 0) !=
            1) {
        return false;
    }
    // Skipped for empty input, so an empty plaintext yields a tag-only record.
    if (n > 0 && EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1) return false;
    // On opening, the expected tag must be set before the final step. EVP_CipherFinal_ex then
    // fails on a mismatch, and the caller discards what was written to out.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + len, &len) != 1) return false;
    // Only sealing reads the 16-byte tag back into tag.
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

// Both directions come from the same secret and salt and differ only by their info label, giving
// two independent 32-byte keys.
SessionKeys DeriveKeys(const Bytes& ikm, std::string_view salt) {
    const auto info = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    return {Hkdf(ikm, salt, info(labels::kC2hInfo), 32),
            Hkdf(ikm, salt, info(labels::kH2cInfo), 32)};
}

} // namespace

Key32 X25519Public(const Key32& secret) {
    return RawPublic(PrivateKey(EVP_PKEY_X25519, secret).get());
}

// shared is filled only as far as the derive call writes it. The result is true only when all 32
// bytes were produced.
bool X25519Agree(const Key32& secret, const Key32& peer_public, Key32& shared) {
    Pkey own = PrivateKey(EVP_PKEY_X25519, secret);
    Pkey peer = PublicKey(EVP_PKEY_X25519, peer_public);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    size_t len = shared.size();
    // Checks peer first, so a peer key OpenSSL refused never reaches the derive calls.
    return peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
           EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
           EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
}

Key32 Ed25519Public(const Key32& seed) {
    return RawPublic(PrivateKey(EVP_PKEY_ED25519, seed).get());
}

// Ed25519 is used in one-shot mode with no digest, as EVP_DigestSign requires for this key type.
// Any failure throws.
Signature Ed25519Sign(const Key32& seed, const Bytes& message) {
    Pkey key = PrivateKey(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Signature sig;
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
        Fail("Ed25519 sign");
    }
    return sig;
}

// signature must point at 64 readable bytes. A bad public key or signature gives false rather than
// throwing.
bool Ed25519Verify(const Key32& public_key, const Bytes& message, const uint8_t* signature) {
    Pkey key = PublicKey(EVP_PKEY_ED25519, public_key);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature, 64, message.data(), message.size()) == 1;
}

Key32 Sha256(const Bytes& data) {
    Key32 out;
    unsigned int len = 0;
    // EVP_Digest writes exactly 32 bytes for SHA-256, which fills out.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
        Fail("SHA-256");
    }
    return out;
}

// Extract-then-expand HKDF over SHA-256. The salt is taken as raw bytes of the string_view, so it
// may hold any byte values, and length bytes are returned. Any OpenSSL failure throws.
Bytes Hkdf(const Bytes& ikm, std::string_view salt, const Bytes& info, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so the fetched handle can be released
    // at once.
    EVP_KDF_free(kdf);
    if (!ctx) Fail("HKDF");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the result is checked so that the throw below does not leak the context.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) Fail("HKDF derive");
    return out;
}

std::string Fingerprint(const Key32& public_key) {
    static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Only the first 8 digest bytes are used. They are read big-endian into v, so digest[0] lands
    // in the top bits.
    const Key32 digest = Sha256(Bytes(public_key.begin(), public_key.end()));
    // 8 bytes = 64 bits: ten full 6-bit groups and a last group of 4 bits padded with zeros.
    std::string out;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | digest[static_cast<size_t>(i)];
    // Bit offsets 58, 52, … , 4 give ten characters, each taken from the top of the remaining
    // bits.
    for (int bit = 58; bit >= 4; bit -= 6) out += kUrl[(v >> bit) & 63];
    // The last 4 bits are shifted up by 2 to index the alphabet, giving an 11-character
    // fingerprint.
    out += kUrl[(v & 15) << 2];
    return out;
}

std::string PairingCode(const Bytes& transcript) {
    // The code hashes a labelled copy of the transcript, so it differs from any other hash taken
    // of the same transcript.
    const Key32 digest = Sha256(Cat(labels::kCodePrefix, transcript));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | digest[static_cast<size_t>(i)];
    char text[8];
    // The first 8 digest bytes, taken big-endian modulo one million, are zero-padded to six
    // digits. A remainder of 4307 prints as "004307". text holds six digits and the terminator.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1000000));
    return text;
}

Bytes BuildLabel(const DeviceLabel& label) {
    Bytes out;
    // Marker bytes come in a fixed order: 01 for silent, 02 and the id, then 03 and the kind. Each
    // id byte is split into two bytes 0x10 | nibble, so 0xAB becomes 1A 1B.
    if (label.silent) out.push_back(0x01);
    if (label.device_id) {
        out.push_back(0x02);
        for (uint8_t b : *label.device_id) {
            out.push_back(static_cast<uint8_t>(0x10 | (b >> 4)));
            out.push_back(static_cast<uint8_t>(0x10 | (b & 15)));
        }
    }
    // A kind of 0 writes no marker. Only the kind's low nibble is kept.
    if (label.kind != 0) {
        out.push_back(0x03);
        out.push_back(static_cast<uint8_t>(0x10 | (label.kind & 15)));
    }
    std::string name;
    for (char c : label.name) {
        // Drops control bytes and DEL but keeps every byte from 0x80 up, so UTF-8 sequences
        // survive.
        if (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F) name += c;
    }
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // The name gets whatever room the markers left. With all markers (20 bytes), 44 name bytes
    // remain.
    size_t cut = std::min(name.size(), kMaxLabel - out.size());
    while (cut < name.size() && cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(cut));
    return out;
}

// The length is two bytes, low byte first. A 65-byte value gives the header type, 41, 00.
Bytes Frame(uint8_t type, const Bytes& value) {
    Bytes out(3 + value.size());
    out[0] = type;
    out[1] = static_cast<uint8_t>(value.size() & 0xFF);
    out[2] = static_cast<uint8_t>(value.size() >> 8);
    std::copy(value.begin(), value.end(), out.begin() + 3);
    return out;
}

// Outputs are written only on Complete, and nothing is ever consumed. The caller removes *used
// bytes itself and calls again.
FrameParse ParseFrame(const Bytes& stream, uint8_t* type, Bytes* value, size_t* used) {
    if (stream.size() < 3) return FrameParse::NeedMore;
    const size_t length = stream[1] | static_cast<size_t>(stream[2]) << 8;
    // Rejected as soon as the header is readable, without waiting for the value bytes.
    if (length == 0 || length > 128) return FrameParse::Invalid;
    if (stream.size() < 3 + length) return FrameParse::NeedMore;
    *type = stream[0];
    value->assign(stream.begin() + 3, stream.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    *used = 3 + length;
    return FrameParse::Complete;
}

// Both public keys are derived at construction, so a bad seed throws here rather than later.
ClientPairing::ClientPairing(const Key32& identity_seed, const Key32& ephemeral_secret)
    : identity_seed_(identity_seed), identity_public_(Ed25519Public(identity_seed)),
      ephemeral_secret_(ephemeral_secret), ephemeral_public_(X25519Public(ephemeral_secret)) {}

Bytes ClientPairing::Opening(const Bytes& label) const {
    // ClientKeyx value: client ephemeral key, client identity key, then the label. A label of at
    // most 64 bytes keeps this within ParseFrame's 128-byte limit.
    Bytes value = Cat({{ephemeral_public_.data(), 32},
                       {identity_public_.data(), 32},
                       {label.data(), label.size()}});
    // The four-byte prologue goes ahead of the first frame.
    Bytes out = {'Q', 'S', 'P', '1'};
    const Bytes frame = Frame(kClientKeyx, value);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

bool ClientPairing::AcceptHostKeyx(const Bytes& value) {
    // Expected layout: host ephemeral key (32), host identity key (32), then the host's signature
    // (64).
    if (value.size() != 128) return false;
    Key32 host_ephemeral, host_identity;
    std::memcpy(host_ephemeral.data(), value.data(), 32);
    std::memcpy(host_identity.data(), value.data() + 32, 32);
    // The 128-byte transcript is stored before any check, so transcript() reflects the last
    // HostKeyx even when this returns false.
    transcript_ = Cat({{ephemeral_public_.data(), 32},
                       {identity_public_.data(), 32},
                       {host_ephemeral.data(), 32},
                       {host_identity.data(), 32}});
    // The host signs its labelled transcript, which binds both ephemeral keys and both identities.
    if (!Ed25519Verify(host_identity, Cat(labels::kHostSignatureContext, transcript_),
                       value.data() + 64)) {
        return false;
    }
    Key32 shared;
    if (!X25519Agree(ephemeral_secret_, host_ephemeral, shared)) return false;
    // The transcript is the HKDF info, so the root key depends on all four public keys as well as
    // the shared secret.
    root_key_ = Hkdf(Bytes(shared.begin(), shared.end()), labels::kRootSalt, transcript_, 32);
    // The code and fingerprint are set only when both the signature and the key agreement succeed.
    code_ = PairingCode(transcript_);
    host_fingerprint_ = Fingerprint(host_identity);
    return true;
}

Bytes ClientPairing::Confirm(bool accept) const {
    // The decline value has the same 65-byte length as an acceptance: status 2 followed by 64
    // zeros in place of the signature.
    if (!accept) {
        Bytes value(65, 0);
        value[0] = 2;
        return Frame(kClientConfirm, value);
    }
    // Before AcceptHostKeyx has succeeded, this signs over an empty transcript.
    return ConfirmOver(transcript_);
}

Bytes ClientPairing::ConfirmOver(const Bytes& transcript) const {
    const Signature sig =
        Ed25519Sign(identity_seed_, Cat(labels::kClientSignatureContext, transcript));
    // Acceptance value: status 1 followed by the 64-byte client signature.
    Bytes value = {1};
    value.insert(value.end(), sig.begin(), sig.end());
    return Frame(kClientConfirm, value);
}

// The pairing root key and a pre-shared key feed the same split, differing only in salt.
SessionKeys KeysFromRootKey(const Bytes& root_key) {
    return DeriveKeys(root_key, labels::kPairingSalt);
}

SessionKeys KeysFromPsk(const Bytes& pre_shared_key) {
    return DeriveKeys(pre_shared_key, labels::kPskSalt);
}

Bytes RecordWriter::Seal(const Bytes& plaintext) {
    // The record length counts ciphertext and tag but not its own 4 bytes. 11 bytes of plaintext
    // give 27 (0x1b), written low byte first.
    const size_t length = plaintext.size() + 16;
    Bytes out(4 + length);
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    // The ciphertext lands right after the length and the tag right after the ciphertext.
    if (!Gcm(true, key_, counter_, plaintext.data(), plaintext.size(), out.data() + 4,
             out.data() + 4 + plaintext.size())) {
        Fail("AES-GCM seal");
    }
    // Advanced only after a successful seal, since Fail throws. The reader must open records in
    // the same order to use the same nonces.
    ++counter_;
    return out;
}

bool RecordReader::Feed(const Bytes& input, Bytes& plaintext) {
    // Bytes are buffered first, so a record may arrive split across any number of calls.
    buffer_.insert(buffer_.end(), input.begin(), input.end());
    size_t at = 0;
    bool ok = true;
    while (buffer_.size() - at >= 4) {
        // The pointer stays valid for the whole loop, because buffer_ is not resized until the
        // erase below.
        uint8_t* record = buffer_.data() + at;
        const size_t length = record[0] | static_cast<size_t>(record[1]) << 8 |
                              static_cast<size_t>(record[2]) << 16 |
                              static_cast<size_t>(record[3]) << 24;
        // A length below the tag size, or above 16 MiB of plaintext plus the tag, stops parsing.
        // The bad header stays buffered.
        if (length < 16 || length > 0x1000010) {
            ok = false;
            break;
        }
        // An incomplete record waits for the next Feed.
        if (buffer_.size() - at < 4 + length) break;
        // Opened in place at the end of the caller's plaintext.
        const size_t n = length - 16;
        const size_t end = plaintext.size();
        // Grown before opening so the plaintext is written straight into the caller's vector. It
        // shrinks back to end if the tag check fails, keeping earlier records' plaintext.
        plaintext.resize(end + n);
        if (!Gcm(false, key_, counter_, record + 4, n, plaintext.data() + end, record + 4 + n)) {
            plaintext.resize(end);
            ok = false;
            break;
        }
        // The counter moves only past records that opened, so it counts the records accepted.
        ++counter_;
        at += 4 + length;
    }
    // Only whole records that opened are dropped. A partial or failing record remains and shows in
    // pending().
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

} // namespace quillspring::device_side
