/*
 * Implements the sealed-record framing. MakeRecordNonce turns a direction's counter into the GCM
 * nonce. Seal appends one length-prefixed record, and Feed buffers stream bytes and opens each
 * record once it is whole. Each side advances its counter only after a record succeeds, so the
 * sealer and opener of one direction stay in step record by record. Both wipe their key when
 * destroyed.
 */
#include "host/transport/record_layer.h"

#include <limits>

#include "common/byte_io.h"
#include "common/curve25519.h"
#include "host/transport/crypto_primitives.h"

namespace quillspring {
namespace {

// The last counter value is never used, so a counter cannot wrap round to a nonce already spent.
constexpr uint64_t kLastCounter = std::numeric_limits<uint64_t>::max();

} // namespace

std::array<uint8_t, 12> MakeRecordNonce(uint64_t counter) {
    std::array<uint8_t, 12> nonce{};
    // Bytes 0 to 3 stay zero and bytes 4 to 11 hold the counter, high byte first; counter 1 gives
    // eleven zero bytes, then 01.
    StoreU64Be(nonce.data() + 4, counter);
    return nonce;
}

RecordSealer::RecordSealer(std::vector<uint8_t> key) : key_(std::move(key)) {}

RecordSealer::~RecordSealer() {
    crypto_wipe(key_.data(), key_.size());
}

bool RecordSealer::Seal(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
    if (plaintext.size() > kMaxRecordPlaintext || counter_ == kLastCounter) return false;
    const size_t start = out.size();
    const size_t length = plaintext.size() + kRecordTagSize;
    // Room for header and body is made first so the cipher writes straight into out; 11 plaintext
    // bytes give a length of 27.
    out.resize(start + kRecordHeaderSize + length);
    // The cast is exact: plaintext is at most 16 MiB, so length is at most 0x1000010.
    StoreU32Le(out.data() + start, static_cast<uint32_t>(length));
    const auto nonce = MakeRecordNonce(counter_);
    if (!AesGcmSeal(key_, nonce, plaintext,
                    std::span<uint8_t>(out.data() + start + kRecordHeaderSize, length))) {
        // Cutting back to start leaves out as it was on entry.
        out.resize(start);
        return false;
    }
    // Only a sealed record uses up a counter value.
    ++counter_;
    return true;
}

RecordOpener::RecordOpener(std::vector<uint8_t> key) : key_(std::move(key)) {}

RecordOpener::~RecordOpener() {
    crypto_wipe(key_.data(), key_.size());
}

bool RecordOpener::Feed(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
    if (failed_) return false;
    // Bytes are kept until a whole record is in, so a record may be split anywhere, even inside
    // its length.
    pending_.insert(pending_.end(), input.begin(), input.end());
    size_t pos = 0;
    while (pending_.size() - pos >= kRecordHeaderSize) {
        const uint32_t length = LoadU32Le(pending_.data() + pos);
        // The length is checked as soon as its four bytes are here, before waiting for a body that
        // could claim up to 4 GiB.
        if (length < kMinRecordLength || length > kMaxRecordLength || counter_ == kLastCounter) {
            failed_ = true;
            return false;
        }
        // Body incomplete: stop, and keep the bytes from this header on for the next call.
        if (pending_.size() - pos - kRecordHeaderSize < length) break;
        const size_t start = out.size();
        out.resize(start + length - kRecordTagSize);
        const auto nonce = MakeRecordNonce(counter_);
        if (!AesGcmOpen(key_, nonce,
                        std::span<const uint8_t>(pending_.data() + pos + kRecordHeaderSize, length),
                        std::span<uint8_t>(out.data() + start, length - kRecordTagSize))) {
            out.resize(start);
            // Failure is sticky: once a record has failed, no later call opens anything.
            failed_ = true;
            return false;
        }
        ++counter_;
        pos += kRecordHeaderSize + length;
    }
    // Drops only the bytes of records opened in this call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
}

} // namespace quillspring
