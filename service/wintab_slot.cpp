/*
 * Works out how each system folder's wintab32.dll slot stands and which file steps would turn the
 * product's Wintab library on, off or repair it, without touching any file. ListWintabSlots and
 * the path helpers name the slot, stash, staging and retired files for each folder.
 * ClassifyDllBytes reads a DLL's export names with a bounds check on every read, and
 * InspectSlotContents uses it to fill a SlotInspection. The three planners then map that
 * inspection to a SlotPlan of ordered steps and an outcome. The text functions render kinds, steps
 * and outcomes for the log and the status report.
 */
#include "service/wintab_slot.h"

#include <algorithm>
#include <cstring>

#include "common/byte_io.h"

namespace quillspring::keeper {

std::vector<WintabSlot> ListWintabSlots(const std::wstring& system_directory,
                                        const std::optional<std::wstring>& wow64_directory,
                                        const std::wstring& program_folder) {
    std::vector<WintabSlot> slots;
    // An empty system directory yields no System32 slot. Slots always come out System32 first, so
    // index 0 gets the x64 payload and index 1 the x86 one.
    if (!system_directory.empty()) {
        slots.push_back(
            {L"System32", system_directory, program_folder + L"\\wintab\\x64\\wintab32.dll"});
    }
    if (wow64_directory && !wow64_directory->empty()) {
        slots.push_back(
            {L"SysWOW64", *wow64_directory, program_folder + L"\\wintab\\x86\\wintab32.dll"});
    }
    return slots;
}

std::wstring FolderOfPath(const std::wstring& path) {
    const size_t at = path.find_last_of(L'\\');
    // With no backslash the result is empty; "C:\\a.exe" gives "C:", with no trailing backslash,
    // which matches the form the slot directories take.
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

std::wstring SlotFilePath(const WintabSlot& slot) {
    return slot.directory + L"\\wintab32.dll";
}
std::wstring StashFilePath(const WintabSlot& slot) {
    return slot.directory + L"\\QuillSpringWintabVendor.dll";
}
std::wstring StagingFilePath(const WintabSlot& slot) {
    return slot.directory + L"\\QuillSpringWintab.new.dll";
}
// The tick becomes part of the name, so each retirement with a different tick gets its own file.
std::wstring RetiredFilePath(const WintabSlot& slot, uint64_t tick) {
    return slot.directory + L"\\QuillSpringWintab.retired." + std::to_wstring(tick) + L".dll";
}

namespace {

struct Section {
    uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

// The file offset of `length` bytes at an RVA, through the section table.
std::optional<size_t> RvaToOffset(const std::vector<Section>& sections, size_t file_size,
                                  uint32_t rva, uint32_t length) {
    // The first section whose virtual span (the larger of virtual and raw size) holds the whole
    // range decides. If the range runs past that section's raw data, or past the file, the result
    // is nullopt rather than trying another section. Example: with VA 0x1000, raw size 0x600 and
    // raw offset 0x400, RVA 0x1100 for 40 bytes lies 0x100 inside and maps to file offset 0x500.
    for (const Section& s : sections) {
        const uint64_t span = std::max(s.virtual_size, s.raw_size);
        if (rva < s.virtual_address ||
            uint64_t(rva) + length > uint64_t(s.virtual_address) + span) {
            continue;
        }
        const uint64_t inside = rva - s.virtual_address;
        if (inside + length > s.raw_size) return std::nullopt;
        const uint64_t offset = uint64_t(s.raw_offset) + inside;
        if (offset + length > file_size) return std::nullopt;
        return static_cast<size_t>(offset);
    }
    return std::nullopt;
}

template <typename T> std::optional<T> ReadAt(std::span<const uint8_t> bytes, size_t offset) {
    // An offset equal to the size is let through to an empty subspan, so the reader itself then
    // fails for want of bytes.
    if (offset > bytes.size()) return std::nullopt;
    ByteReader r(bytes.subspan(offset));
    T v{};
    if constexpr (sizeof(T) == 2) {
        if (!r.ReadU16Le(v)) return std::nullopt;
    } else {
        if (!r.ReadU32Le(v)) return std::nullopt;
    }
    return v;
}

bool NameAtEquals(std::span<const uint8_t> bytes, const std::vector<Section>& sections,
                  uint32_t name_rva, std::string_view wanted) {
    // The length counts the terminating zero. A name such as the marker followed by "X" therefore
    // fails on the final byte check, even though its first bytes match.
    const auto at = RvaToOffset(sections, bytes.size(), name_rva, uint32_t(wanted.size() + 1));
    if (!at) return false;
    return std::memcmp(bytes.data() + *at, wanted.data(), wanted.size()) == 0 &&
           bytes[*at + wanted.size()] == 0;
}

} // namespace

SlotKind ClassifyDllBytes(std::span<const uint8_t> bytes) {
    constexpr SlotKind kNo = SlotKind::Unidentified;
    // Below 0x40 bytes, the DOS header's e_lfanew field at 0x3C cannot be read whole.
    if (bytes.size() < 0x40 || bytes.size() >= kMaxSlotFileBytes) return kNo;
    if (bytes[0] != 'M' || bytes[1] != 'Z') return kNo;
    const auto pe = ReadAt<uint32_t>(bytes, 0x3C);
    // The PE signature plus the 20-byte file header, 24 bytes in all, must fit. The size is at
    // least 0x40, so subtracting 24 cannot wrap.
    if (!pe || *pe > bytes.size() - 24) return kNo;
    if (std::memcmp(bytes.data() + *pe, "PE\0\0", 4) != 0) return kNo;
    const auto section_count = ReadAt<uint16_t>(bytes, *pe + 6);
    const auto optional_size = ReadAt<uint16_t>(bytes, *pe + 20);
    const size_t optional_at = size_t(*pe) + 24;
    const auto magic = ReadAt<uint16_t>(bytes, optional_at);
    if (!section_count || !optional_size || !magic) return kNo;
    // The export directory is data directory 0: after 96 bytes of PE32 fields, 112 of PE32+.
    size_t directory_at;
    if (*magic == 0x10B) {
        directory_at = optional_at + 96;
    } else if (*magic == 0x20B) {
        directory_at = optional_at + 112;
    } else {
        return kNo;
    }
    // The export entry, an RVA and a size of 4 bytes each, must lie within the optional header's
    // declared size. A header too short to hold data directory 0 reads as unidentified.
    if (directory_at + 8 > optional_at + *optional_size) return kNo;
    const auto export_rva = ReadAt<uint32_t>(bytes, directory_at);
    const auto export_size = ReadAt<uint32_t>(bytes, directory_at + 4);
    if (!export_rva || !export_size || *export_rva == 0 || *export_size == 0) return kNo;

    std::vector<Section> sections;
    const size_t table_at = optional_at + *optional_size;
    // Each 40-byte section header supplies VirtualSize at +8, VirtualAddress at +12, SizeOfRawData
    // at +16 and PointerToRawData at +20. A header that is cut short makes the whole file
    // unidentified.
    for (uint16_t i = 0; i < *section_count; ++i) {
        const size_t at = table_at + size_t(i) * 40;
        const auto vsize = ReadAt<uint32_t>(bytes, at + 8);
        const auto vaddr = ReadAt<uint32_t>(bytes, at + 12);
        const auto rsize = ReadAt<uint32_t>(bytes, at + 16);
        const auto roff = ReadAt<uint32_t>(bytes, at + 20);
        if (!vsize || !vaddr || !rsize || !roff) return kNo;
        sections.push_back({*vaddr, *vsize, *rsize, *roff});
    }
    // The 40-byte export directory must map wholly into raw data. NumberOfNames sits at +24 and
    // AddressOfNames at +32.
    const auto directory = RvaToOffset(sections, bytes.size(), *export_rva, 40);
    if (!directory) return kNo;
    const auto name_count = ReadAt<uint32_t>(bytes, *directory + 24);
    const auto names_rva = ReadAt<uint32_t>(bytes, *directory + 32);
    if (!name_count || !names_rva) return kNo;
    // An export directory with no names is a vendor file, and the names array is never looked at.
    if (*name_count == 0) return SlotKind::Vendor;
    // This caps the count at a quarter of the file size. Since the file is under 0x4000000 bytes,
    // the product name_count * 4 stays below that and cannot overflow the uint32_t.
    if (*name_count > bytes.size() / 4) return kNo;
    const auto names = RvaToOffset(sections, bytes.size(), *names_rva, *name_count * 4);
    if (!names) return kNo;
    bool found = false;
    for (uint32_t i = 0; i < *name_count; ++i) {
        const auto name_rva = ReadAt<uint32_t>(bytes, *names + size_t(i) * 4);
        if (!name_rva) return kNo;
        // Every name must lie inside the file, whichever it is.
        if (!RvaToOffset(sections, bytes.size(), *name_rva, 1)) return kNo;
        if (NameAtEquals(bytes, sections, *name_rva, kWintabMarkerExport)) found = true;
    }
    return found ? SlotKind::Ours : SlotKind::Vendor;
}

SlotInspection InspectSlotContents(bool slot_exists,
                                   const std::optional<std::vector<uint8_t>>& slot_bytes,
                                   const std::optional<std::vector<uint8_t>>& payload_bytes,
                                   bool stash_exists) {
    SlotInspection inspection;
    inspection.stash = stash_exists;
    if (!slot_exists) return inspection;
    // An existing slot that could not be read counts as unidentified. Short-circuiting means
    // slot_bytes is only dereferenced once the kind is Ours, which requires it to have been read.
    inspection.kind = slot_bytes ? ClassifyDllBytes(*slot_bytes) : SlotKind::Unidentified;
    inspection.current =
        inspection.kind == SlotKind::Ours && payload_bytes && *slot_bytes == *payload_bytes;
    return inspection;
}

// The enabled flag is ignored. A slot that is empty or holds a stale copy of ours gets a fresh
// copy, with a stale copy retired first.
SlotPlan PlanSlotOn(const SlotInspection& in, bool) {
    using enum SlotStep;
    switch (in.kind) {
    case SlotKind::Empty:
        return {{CopyPayload}, SlotOutcome::OnPlaced};
    case SlotKind::Ours:
        if (in.current) return {{}, SlotOutcome::OnCurrent};
        return {{RetireSlotFile, CopyPayload}, SlotOutcome::OnPlaced};
    case SlotKind::Vendor:
    case SlotKind::Unidentified:
        break;
    }
    // A vendor or unidentified file is moved into the stash. An existing stash is retired first,
    // so the stash then holds only this file.
    if (in.stash) return {{RetireStash, DisplaceIntoStash, CopyPayload}, SlotOutcome::OnPlaced};
    return {{DisplaceIntoStash, CopyPayload}, SlotOutcome::OnPlaced};
}

// This plan only ever removes or restores; a vendor or unidentified slot file is never touched.
SlotPlan PlanSlotOff(const SlotInspection& in, bool) {
    using enum SlotStep;
    switch (in.kind) {
    case SlotKind::Empty:
        if (in.stash) return {{RestoreStash}, SlotOutcome::OffRemoved};
        return {{}, SlotOutcome::OffNothing};
    case SlotKind::Ours:
        // Our file is retired before the stash is restored, so the restore has an empty slot to
        // move into.
        if (in.stash) return {{RetireSlotFile, RestoreStash}, SlotOutcome::OffRemoved};
        return {{RetireSlotFile}, SlotOutcome::OffRemoved};
    case SlotKind::Vendor:
    case SlotKind::Unidentified:
        break;
    }
    // The slot is left to the foreign file, and the stash is retired since it would no longer be
    // put back.
    if (in.stash) return {{RetireStash}, SlotOutcome::OffNothing};
    return {{}, SlotOutcome::OffNothing};
}

// When disabled, repair plans no steps and only reports whether ours is present. When enabled, a
// foreign file in the slot is reported as Taken and left alone; otherwise repair plans exactly as
// turning on does.
SlotPlan PlanSlotRepair(const SlotInspection& in, bool enabled) {
    if (!enabled) {
        return {{}, in.kind == SlotKind::Ours ? SlotOutcome::OnPlaced : SlotOutcome::OffNothing};
    }
    if (in.kind == SlotKind::Vendor || in.kind == SlotKind::Unidentified) {
        return {{}, SlotOutcome::Taken};
    }
    return PlanSlotOn(in, enabled);
}

const char* SlotKindName(SlotKind kind) {
    switch (kind) {
    case SlotKind::Empty:
        return "empty";
    case SlotKind::Ours:
        return "ours";
    case SlotKind::Vendor:
        return "vendor";
    case SlotKind::Unidentified:
        return "unidentified";
    }
    // This fallback covers values outside the enumerators, as the fallbacks in the other text
    // functions also do.
    return "unidentified";
}

const char* SlotStepText(SlotStep step) {
    switch (step) {
    case SlotStep::RetireStash:
        return "retire the stale displaced vendor copy";
    case SlotStep::DisplaceIntoStash:
        return "displace the vendor's wintab32.dll into the stash";
    case SlotStep::RetireSlotFile:
        return "remove our wintab32.dll from the slot";
    case SlotStep::RestoreStash:
        return "put the vendor's wintab32.dll back";
    case SlotStep::CopyPayload:
        return "copy our wintab32.dll into the slot";
    }
    return "";
}

const char* SlotOutcomeText(SlotOutcome outcome) {
    switch (outcome) {
    case SlotOutcome::OnPlaced:
        return "on: ours is in the slot";
    case SlotOutcome::OnCurrent:
        return "on: already ours and current";
    case SlotOutcome::OffRemoved:
        return "off: ours removed, vendor restored if there was one";
    case SlotOutcome::OffNothing:
        return "off: nothing of ours in the slot";
    case SlotOutcome::Taken:
        return "taken: another vendor replaced ours; not fighting it";
    }
    return "";
}

// The outcomes collapse to the three status words; any unlisted value reports "off".
const char* SlotOutcomeStatus(SlotOutcome outcome) {
    switch (outcome) {
    case SlotOutcome::OnPlaced:
    case SlotOutcome::OnCurrent:
        return "on";
    case SlotOutcome::OffRemoved:
    case SlotOutcome::OffNothing:
        return "off";
    case SlotOutcome::Taken:
        return "taken";
    }
    return "off";
}

} // namespace quillspring::keeper
