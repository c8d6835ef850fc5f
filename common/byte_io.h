// Bounds-checked reading and writing of wire formats.
//
// Every multi-byte value is read and written explicitly little-endian; the one big-endian field of
// our own formats (the 64-bit counter inside a record nonce) has its own pair of calls. A read past
// the end fails, leaves its output untouched and makes the reader fail every later read too, so a
// parser may check once at the end. Nothing here casts a struct over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillspring {

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

    [[nodiscard]] bool ReadU8(uint8_t& out);
    [[nodiscard]] bool ReadU16Le(uint16_t& out);
    [[nodiscard]] bool ReadU32Le(uint32_t& out);
    [[nodiscard]] bool ReadU64Le(uint64_t& out);
    [[nodiscard]] bool ReadI16Le(int16_t& out);
    [[nodiscard]] bool ReadI32Le(int32_t& out);
    [[nodiscard]] bool ReadI64Le(int64_t& out);
    [[nodiscard]] bool ReadF32Le(float& out);
    [[nodiscard]] bool ReadU64Be(uint64_t& out);
    // Copies exactly out.size() bytes.
    [[nodiscard]] bool ReadBytes(std::span<uint8_t> out);
    // Hands out a view of the next count bytes without copying.
    [[nodiscard]] bool ReadSpan(size_t count, std::span<const uint8_t>& out);
    [[nodiscard]] bool Skip(size_t count);

    size_t Offset() const { return offset_; }
    size_t Remaining() const { return failed_ ? 0 : data_.size() - offset_; }
    bool AtEnd() const { return Remaining() == 0; }
    bool Failed() const { return failed_; }
    std::span<const uint8_t> Rest() const {
        return failed_ ? std::span<const uint8_t>{} : data_.subspan(offset_);
    }

private:
    // Points p at the next count bytes and advances; fails (for good) when fewer remain. An empty
    // span may have no data pointer at all, so success is the return value, not p.
    [[nodiscard]] bool Take(size_t count, const uint8_t*& p);

    std::span<const uint8_t> data_;
    size_t offset_ = 0;
    bool failed_ = false;
};

// Appends to a byte vector that the caller owns.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void WriteU8(uint8_t v);
    void WriteU16Le(uint16_t v);
    void WriteU32Le(uint32_t v);
    void WriteU64Le(uint64_t v);
    void WriteI16Le(int16_t v);
    void WriteI32Le(int32_t v);
    void WriteI64Le(int64_t v);
    void WriteF32Le(float v);
    void WriteU64Be(uint64_t v);
    void WriteBytes(std::span<const uint8_t> bytes);
    void WriteZeros(size_t count);
    // Overwrites a value written earlier (a length known only at the end); false past the end.
    [[nodiscard]] bool PatchU32Le(size_t offset, uint32_t v);

    size_t Size() const { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

// Plain loads and stores on fixed arrays, for code that has already checked its lengths.
uint16_t LoadU16Le(const uint8_t* p);
uint32_t LoadU32Le(const uint8_t* p);
uint64_t LoadU64Le(const uint8_t* p);
uint64_t LoadU64Be(const uint8_t* p);
void StoreU16Le(uint8_t* p, uint16_t v);
void StoreU32Le(uint8_t* p, uint32_t v);
void StoreU64Le(uint8_t* p, uint64_t v);
void StoreU64Be(uint8_t* p, uint64_t v);

} // namespace quillspring
