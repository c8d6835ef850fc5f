/*
 * Builds a minimal PE DLL image in memory. It lays out a DOS stub whose e_lfanew is 0x40, the PE
 * signature, a file header, a zero-filled optional header with a few fields patched in, and one
 * section header, then pads to 0x200 and appends the export section, which is mapped at RVA
 * 0x1000. The spec's knobs each bend one field, so a reader's checks can be tested one by one.
 */
#include "service/testing/pe_image.h"

#include "common/byte_io.h"

namespace quillspring::keeper::testing {
namespace {

constexpr uint32_t kHeaderBytes = 0x200;
constexpr uint32_t kSectionRva = 0x1000;

void PatchU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Writes v little-endian over 4 bytes already present at the given offset.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The .edata section: the directory, the name RVA array, the ordinals, the functions, the strings.
std::vector<uint8_t> ExportSection(const PeImageSpec& spec) {
    const uint32_t count = static_cast<uint32_t>(spec.export_names.size());
    // The directory takes 40 bytes: 12 zero bytes, then seven u32 fields. The name RVAs, ordinals,
    // function RVAs and strings follow in that order.
    const uint32_t names_at = 40, ordinals_at = names_at + 4 * count;
    // Example with two names: names at 40, ordinals at 48, functions at 48+4+2 = 54 (counting the
    // trailing u16), strings at 62.
    const uint32_t functions_at = ordinals_at + 2 * count + 2,
                   strings_at = functions_at + 4 * count;
    std::vector<uint8_t> s;
    ByteWriter w(s);
    w.WriteZeros(12);
    w.WriteU32Le(0); // the DLL's name: none
    w.WriteU32Le(1); // ordinal base
    w.WriteU32Le(count);
    w.WriteU32Le(count);
    w.WriteU32Le(kSectionRva + functions_at);
    w.WriteU32Le(kSectionRva + names_at + spec.names_rva_shift);
    w.WriteU32Le(kSectionRva + ordinals_at);
    uint32_t string_rva = kSectionRva + strings_at;
    for (uint32_t i = 0; i < count; ++i) {
        // first_name_rva_shift moves only the first name's pointer; the strings themselves stay
        // where they are.
        w.WriteU32Le(string_rva + (i == 0 ? spec.first_name_rva_shift : 0));
        // Each name takes its length plus the NUL that ends it.
        string_rva += static_cast<uint32_t>(spec.export_names[i].size() + 1);
    }
    for (uint32_t i = 0; i < count; ++i) w.WriteU16Le(static_cast<uint16_t>(i));
    // An extra zero u16 after the ordinals, counted in the +2 above.
    w.WriteU16Le(0);
    // Every function RVA points at the section's start.
    for (uint32_t i = 0; i < count; ++i) w.WriteU32Le(kSectionRva);
    for (const std::string& name : spec.export_names) {
        w.WriteBytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
        w.WriteU8(0);
    }
    while (s.size() % 0x200) s.push_back(0);
    return s;
}

} // namespace

std::vector<uint8_t> BuildPeImage(const PeImageSpec& spec) {
    const std::vector<uint8_t> section = ExportSection(spec);
    const uint16_t optional_size = spec.pe32_plus ? 240 : 224;
    std::vector<uint8_t> b;
    ByteWriter w(b);
    w.WriteU8('M');
    w.WriteU8('Z');
    // 2 + 0x3A = 0x3C, the e_lfanew offset in the DOS header.
    w.WriteZeros(0x3A);
    w.WriteU32Le(0x40); // e_lfanew
    w.WriteBytes(std::vector<uint8_t>{'P', 'E', 0, 0});
    // AMD64 for PE32+, i386 for PE32.
    w.WriteU16Le(spec.pe32_plus ? 0x8664 : 0x14C);
    w.WriteU16Le(1); // sections
    // Timestamp, symbol table pointer and symbol count, all zero.
    w.WriteZeros(12);
    w.WriteU16Le(optional_size);
    w.WriteU16Le(0x2022); // executable, large-address aware, DLL
    const size_t optional_at = b.size();
    // A zero magic_override keeps the magic that matches the format.
    w.WriteU16Le(spec.magic_override ? spec.magic_override : (spec.pe32_plus ? 0x20B : 0x10B));
    w.WriteZeros(optional_size - 2);
    // Data directories start 112 bytes into a PE32+ optional header and 96 bytes into a PE32 one;
    // NumberOfRvaAndSizes is the u32 just before them.
    const size_t directories_at = optional_at + (spec.pe32_plus ? 112 : 96);
    PatchU32(b, directories_at - 4, 16);   // NumberOfRvaAndSizes
    // Both formats keep these two alignments at the same offsets.
    PatchU32(b, optional_at + 32, 0x1000); // SectionAlignment
    PatchU32(b, optional_at + 36, 0x200);  // FileAlignment
    if (spec.export_directory) {
        // Data directory 0 is the export table: the section's RVA and its size.
        PatchU32(b, directories_at, kSectionRva);
        PatchU32(b, directories_at + 4, static_cast<uint32_t>(section.size()));
    }
    const char name[8] = {'.', 'e', 'd', 'a', 't', 'a', 0, 0};
    w.WriteBytes({reinterpret_cast<const uint8_t*>(name), 8});
    w.WriteU32Le(static_cast<uint32_t>(section.size())); // VirtualSize
    w.WriteU32Le(kSectionRva);
    w.WriteU32Le(static_cast<uint32_t>(section.size())); // SizeOfRawData
    w.WriteU32Le(kHeaderBytes);
    // Relocation and line-number pointers and their counts, all zero.
    w.WriteZeros(12);
    w.WriteU32Le(0x40000040); // initialised data, readable
    // Pads the headers (about 0x160 bytes) to 0x200, where PointerToRawData places the section.
    b.resize(kHeaderBytes, 0);
    w.WriteBytes(section);
    return b;
}

} // namespace quillspring::keeper::testing
