/*
 * Measures OpenSSL's AES-256-GCM on records of one size. One sealing context and one opening
 * context are each keyed once, and each record then gets only a new nonce. Every record is sealed
 * into its own buffer, ciphertext followed by a 16-byte tag, until the time or byte budget runs
 * out. All records are then opened in order with the same nonces, and both rates count plaintext
 * megabytes.
 */
#include "tools/bench/openssl_gcm.h"

#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace quillspring::bench {
namespace {

// Lets unique_ptr free both contexts on every return path, the early failure returns included.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Builds the 12-byte GCM nonce from four zero bytes followed by the counter in big-endian order:
// counter 258 gives bytes 10 and 11 the values 1 and 2, and every other byte is zero.
void Nonce(uint64_t counter, uint8_t* iv) {
    for (int i = 0; i < 4; ++i) iv[i] = 0;
    for (int i = 0; i < 8; ++i) iv[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
}

} // namespace

RecordThroughput MeasureOpenSslGcm(size_t record_bytes, std::chrono::milliseconds budget,
                                   size_t byte_budget) {
    using Clock = std::chrono::steady_clock;
    RecordThroughput result;
    const std::vector<uint8_t> key(32, 0x5A);
    const std::vector<uint8_t> plaintext(record_bytes, 0xA5);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> seal(EVP_CIPHER_CTX_new());
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> open(EVP_CIPHER_CTX_new());
    if (!seal || !open ||
        EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        return result;
    }
    std::vector<std::vector<uint8_t>> records;
    uint8_t iv[12];
    int length = 0;
    const auto seal_start = Clock::now();
    do {
        // Allocating each record happens inside the timed loop. GCM ciphertext is as long as its
        // plaintext, so Final adds no bytes and the tag lands at offset record_bytes.
        std::vector<uint8_t>& record = records.emplace_back(record_bytes + 16);
        Nonce(records.size() - 1, iv);
        if (EVP_EncryptInit_ex(seal.get(), nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_EncryptUpdate(seal.get(), record.data(), &length, plaintext.data(),
                              static_cast<int>(record_bytes)) != 1 ||
            EVP_EncryptFinal_ex(seal.get(), record.data() + length, &length) != 1 ||
            EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                record.data() + record_bytes) != 1) {
            return result;
        }
    } while (Clock::now() - seal_start < budget && records.size() * record_bytes < byte_budget);
    const double seal_seconds = std::chrono::duration<double>(Clock::now() - seal_start).count();

    std::vector<uint8_t> out(record_bytes + 16);
    const auto open_start = Clock::now();
    for (size_t i = 0; i < records.size(); ++i) {
        Nonce(i, iv);
        // DecryptFinal checks the tag set just before it, so a record that fails to open ends the
        // run with ok still false.
        if (EVP_DecryptInit_ex(open.get(), nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_DecryptUpdate(open.get(), out.data(), &length, records[i].data(),
                              static_cast<int>(record_bytes)) != 1 ||
            EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                records[i].data() + record_bytes) != 1 ||
            EVP_DecryptFinal_ex(open.get(), out.data() + length, &length) != 1) {
            return result;
        }
    }
    const double open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
    const double megabytes = static_cast<double>(records.size() * record_bytes) / 1e6;
    result.seal_megabytes_per_second = megabytes / seal_seconds;
    result.open_megabytes_per_second = megabytes / open_seconds;
    result.ok = true;
    return result;
}

} // namespace quillspring::bench
