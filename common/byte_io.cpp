/*
 * Implements the bounds-checked ByteReader and the appending ByteWriter on top of free little- and
 * big-endian load and store helpers. Each typed read asks Take for its bytes, and Take is the one
 * place that checks the length and sets the sticky failure flag. The bytes are then decoded with
 * the matching Load function, and signed and float reads reinterpret the unsigned result. Each
 * fixed-size write encodes into a small stack array with the matching Store function and appends
 * it to the caller's vector. PatchU32Le overwrites four bytes that were already written.
 */
#include "common/byte_io.h"

#include <bit>
#include <cstring>

namespace quillspring {

uint16_t LoadU16Le(const uint8_t* p) {
    // p[0] and p[1] promote to int, so the shift keeps the high byte; {0x34, 0x12} gives 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t LoadU32Le(const uint8_t* p) {
    // Each byte is widened to uint32_t before shifting, so p[3] << 24 never shifts into the sign
    // bit of an int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t LoadU64Le(const uint8_t* p) {
    // The low word comes first: bytes 0-3 become bits 0-31 and bytes 4-7 become bits 32-63.
    return static_cast<uint64_t>(LoadU32Le(p)) | (static_cast<uint64_t>(LoadU32Le(p + 4)) << 32);
}

uint64_t LoadU64Be(const uint8_t* p) {
    uint64_t v = 0;
    // The most significant byte comes first, so {01, 02, ..., 08} builds up to 0x0102030405060708.
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void StoreU16Le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void StoreU32Le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreU64Le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreU64Be(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}

bool ByteReader::Take(size_t count, const uint8_t*& p) {
    // Comparing count with the bytes left, instead of testing offset_ + count, keeps a huge count
    // from wrapping round. offset_ never exceeds data_.size(), so the subtraction cannot
    // underflow. Once failed_ is set, every later call fails, even one with count 0.
    if (failed_ || count > data_.size() - offset_) {
        failed_ = true;
        return false;
    }
    p = data_.data() + offset_;
    offset_ += count;
    return true;
}

bool ByteReader::ReadU8(uint8_t& out) {
    const uint8_t* p = nullptr;
    if (!Take(1, p)) return false;
    out = p[0];
    return true;
}

bool ByteReader::ReadU16Le(uint16_t& out) {
    const uint8_t* p = nullptr;
    if (!Take(2, p)) return false;
    out = LoadU16Le(p);
    return true;
}

bool ByteReader::ReadU32Le(uint32_t& out) {
    const uint8_t* p = nullptr;
    if (!Take(4, p)) return false;
    out = LoadU32Le(p);
    return true;
}

bool ByteReader::ReadU64Le(uint64_t& out) {
    const uint8_t* p = nullptr;
    if (!Take(8, p)) return false;
    out = LoadU64Le(p);
    return true;
}

bool ByteReader::ReadI16Le(int16_t& out) {
    uint16_t v;
    if (!ReadU16Le(v)) return false;
    // Converting an out-of-range unsigned value to signed is modular in C++20, so 0xfffe becomes
    // -2.
    out = static_cast<int16_t>(v);
    return true;
}

bool ByteReader::ReadI32Le(int32_t& out) {
    uint32_t v;
    if (!ReadU32Le(v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ByteReader::ReadI64Le(int64_t& out) {
    uint64_t v;
    if (!ReadU64Le(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

bool ByteReader::ReadF32Le(float& out) {
    uint32_t v;
    if (!ReadU32Le(v)) return false;
    // bit_cast keeps the exact bit pattern, so a float written by WriteF32Le reads back bit for
    // bit.
    out = std::bit_cast<float>(v);
    return true;
}

bool ByteReader::ReadU64Be(uint64_t& out) {
    const uint8_t* p = nullptr;
    if (!Take(8, p)) return false;
    out = LoadU64Be(p);
    return true;
}

bool ByteReader::ReadBytes(std::span<uint8_t> out) {
    const uint8_t* p = nullptr;
    if (!Take(out.size(), p)) return false;
    // The copy is skipped for an empty span, whose data pointer may be null.
    if (!out.empty()) std::memcpy(out.data(), p, out.size());
    return true;
}

bool ByteReader::ReadSpan(size_t count, std::span<const uint8_t>& out) {
    const uint8_t* p = nullptr;
    if (!Take(count, p)) return false;
    // The view points into the reader's buffer and is only valid while that buffer lives.
    out = std::span<const uint8_t>(p, count);
    return true;
}

bool ByteReader::Skip(size_t count) {
    const uint8_t* p = nullptr;
    return Take(count, p);
}

void ByteWriter::WriteU8(uint8_t v) {
    out_.push_back(v);
}

void ByteWriter::WriteU16Le(uint16_t v) {
    uint8_t b[2];
    StoreU16Le(b, v);
    out_.insert(out_.end(), b, b + 2);
}

void ByteWriter::WriteU32Le(uint32_t v) {
    uint8_t b[4];
    StoreU32Le(b, v);
    out_.insert(out_.end(), b, b + 4);
}

void ByteWriter::WriteU64Le(uint64_t v) {
    uint8_t b[8];
    StoreU64Le(b, v);
    out_.insert(out_.end(), b, b + 8);
}

void ByteWriter::WriteI16Le(int16_t v) {
    WriteU16Le(static_cast<uint16_t>(v));
}
void ByteWriter::WriteI32Le(int32_t v) {
    WriteU32Le(static_cast<uint32_t>(v));
}
void ByteWriter::WriteI64Le(int64_t v) {
    WriteU64Le(static_cast<uint64_t>(v));
}
void ByteWriter::WriteF32Le(float v) {
    WriteU32Le(std::bit_cast<uint32_t>(v));
}

void ByteWriter::WriteU64Be(uint64_t v) {
    uint8_t b[8];
    StoreU64Be(b, v);
    out_.insert(out_.end(), b, b + 8);
}

void ByteWriter::WriteBytes(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::WriteZeros(size_t count) {
    out_.insert(out_.end(), count, 0);
}

bool ByteWriter::PatchU32Le(size_t offset, uint32_t v) {
    // offset is tested first so that out_.size() - offset cannot underflow. With a 36-byte buffer,
    // offset 32 fits and offset 33 is refused.
    if (offset > out_.size() || out_.size() - offset < 4) return false;
    StoreU32Le(out_.data() + offset, v);
    return true;
}

} // namespace quillspring
