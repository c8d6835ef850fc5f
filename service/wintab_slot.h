// The Wintab library slot: the system folders' wintab32.dll, which the service can fill with the
// product's own Wintab library while keeping another tablet vendor's copy aside in a stash.
//
// This header is the pure side: the slot list, how a DLL's bytes are recognised (a bounds-checked
// reading of its export names; nothing is mapped or run, so a corrupt file only ever reads as
// "unidentified"), how a slot is inspected, the three planners and the texts of the log and the
// status report. wintab_keeper.h carries the plans out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillspring::keeper {

enum class SlotKind : int { Empty = 0, Ours = 1, Vendor = 2, Unidentified = 3 };

enum class SlotStep : int {
    RetireStash = 0,
    DisplaceIntoStash = 1,
    RetireSlotFile = 2,
    RestoreStash = 3,
    CopyPayload = 4,
};

enum class SlotOutcome : int {
    OnPlaced = 0,
    OnCurrent = 1,
    OffRemoved = 2,
    OffNothing = 3,
    Taken = 4,
};

struct WintabSlot {
    std::wstring name;      // "System32" or "SysWOW64"
    std::wstring directory; // without a trailing backslash
    std::wstring payload;   // the product's build for this slot
};

struct SlotInspection {
    SlotKind kind = SlotKind::Empty;
    bool current = false; // ours and byte-identical to the payload
    bool stash = false;
};

struct SlotPlan {
    std::vector<SlotStep> steps;
    SlotOutcome outcome = SlotOutcome::OffNothing;
    bool operator==(const SlotPlan&) const = default;
};

using SlotPlanner = SlotPlan (*)(const SlotInspection& inspection, bool enabled);

inline constexpr char kWintabMarkerExport[] = "QuillSpringWintabMarker";
// Files this large are never read; they classify as unidentified and are never current.
inline constexpr uint64_t kMaxSlotFileBytes = 0x4000000;

// System32 always; SysWOW64 when a 32-bit system directory exists. `program_folder` is the
// service program's folder, where the payloads live under wintab\x64 and wintab\x86.
std::vector<WintabSlot> ListWintabSlots(const std::wstring& system_directory,
                                        const std::optional<std::wstring>& wow64_directory,
                                        const std::wstring& program_folder);
// Everything up to the last backslash of a program's path.
std::wstring FolderOfPath(const std::wstring& path);

std::wstring SlotFilePath(const WintabSlot& slot);
std::wstring StashFilePath(const WintabSlot& slot);
std::wstring StagingFilePath(const WintabSlot& slot);
std::wstring RetiredFilePath(const WintabSlot& slot, uint64_t tick);

// A DLL's bytes: ours when a PE32 or PE32+ image names the marker among its exports, vendor when
// it has an export directory without it, unidentified for anything else (no image, no export
// directory, or any offset outside the file).
SlotKind ClassifyDllBytes(std::span<const uint8_t> bytes);

// `slot_bytes`: the slot file's bytes, nullopt when it cannot be read whole; `payload_bytes` the
// same for the payload.
SlotInspection InspectSlotContents(bool slot_exists,
                                   const std::optional<std::vector<uint8_t>>& slot_bytes,
                                   const std::optional<std::vector<uint8_t>>& payload_bytes,
                                   bool stash_exists);

SlotPlan PlanSlotOn(const SlotInspection& inspection, bool enabled);
SlotPlan PlanSlotOff(const SlotInspection& inspection, bool enabled);
SlotPlan PlanSlotRepair(const SlotInspection& inspection, bool enabled);

const char* SlotKindName(SlotKind kind);
const char* SlotStepText(SlotStep step);
const char* SlotOutcomeText(SlotOutcome outcome);
// "on", "off" or "taken".
const char* SlotOutcomeStatus(SlotOutcome outcome);

} // namespace quillspring::keeper
