// Sealed records: AES-256-GCM, one key and one record counter per direction, no associated data.
//
// On the wire each record is a u32 little-endian length L (ciphertext plus tag, 16..16,777,232),
// the ciphertext and the 16-byte tag. The nonce is four zero bytes and the direction's counter as a
// big-endian u64; the counter starts at 0 for each direction of each connection.
//
// A sealer or opener belongs to one direction of one session and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillspring {

inline constexpr size_t kRecordHeaderSize = 4;
inline constexpr size_t kRecordTagSize = 16;
inline constexpr size_t kMaxRecordPlaintext = 0x1000000; // 16 MiB
inline constexpr uint32_t kMinRecordLength = kRecordTagSize;
inline constexpr uint32_t kMaxRecordLength = kMaxRecordPlaintext + kRecordTagSize;

std::array<uint8_t, 12> MakeRecordNonce(uint64_t counter);

class RecordSealer {
public:
    explicit RecordSealer(std::vector<uint8_t> key);
    ~RecordSealer();
    RecordSealer(const RecordSealer&) = delete;
    RecordSealer& operator=(const RecordSealer&) = delete;

    // Appends one record holding plaintext to out. Fails, leaving out and the counter as they
    // were, for a plaintext over 16 MiB, an exhausted counter or a failing cipher.
    [[nodiscard]] bool Seal(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);

    uint64_t counter() const { return counter_; }

private:
    std::vector<uint8_t> key_;
    uint64_t counter_ = 0;
};

class RecordOpener {
public:
    explicit RecordOpener(std::vector<uint8_t> key);
    ~RecordOpener();
    RecordOpener(const RecordOpener&) = delete;
    RecordOpener& operator=(const RecordOpener&) = delete;

    // Takes the next bytes of the stream and appends the plaintext of every record they complete
    // to out. A length outside 16..16,777,232 fails as soon as its four bytes are in, before the
    // body; a record that does not open fails the call. The plaintexts of records opened earlier
    // in a failing call stay in out. An opener that has failed refuses every later call: the
    // stream cannot be resynchronised and the session must end.
    [[nodiscard]] bool Feed(std::span<const uint8_t> input, std::vector<uint8_t>& out);

    uint64_t counter() const { return counter_; }
    size_t pending() const { return pending_.size(); }

private:
    std::vector<uint8_t> key_;
    uint64_t counter_ = 0;
    std::vector<uint8_t> pending_;
    bool failed_ = false;
};

} // namespace quillspring
