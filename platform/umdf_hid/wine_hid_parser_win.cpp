/*
 * Reads a HID report descriptor with Wine's hidparse.sys, then lists its report sizes and fields
 * and decodes pen input reports through the hidpi calls. The constructor detects Wine, loads the
 * module, resolves its get and free entry points and parses into desc_. It sets parsed_ only when
 * the parse succeeds with at least one collection. DescribeFields and DecodeInput return nothing
 * without parsed_ and read the first collection's preparsed data. The destructor frees the
 * description before unloading the module that holds the free routine.
 */
#include "platform/umdf_hid/wine_hid_parser_win.h"

#include <cstdio>
#include <tuple>

namespace quillspring::hidsim {
namespace {

constexpr USAGE kDigitizerPage = 0x0D;

// One value field per line; a range field shows only its first usage, and output past 199
// characters is cut.
std::string Field(const HIDP_VALUE_CAPS& v, const char* direction) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s report %u page %02X usage %02X: %u x %u bits, %ld..%ld, physical %ld..%ld, "
                  "units %02lX exp %lX%s",
                  direction, v.ReportID, v.UsagePage,
                  v.IsRange ? v.Range.UsageMin : v.NotRange.Usage, v.ReportCount, v.BitSize,
                  static_cast<long>(v.LogicalMin), static_cast<long>(v.LogicalMax),
                  static_cast<long>(v.PhysicalMin), static_cast<long>(v.PhysicalMax),
                  static_cast<unsigned long>(v.Units), static_cast<unsigned long>(v.UnitsExp),
                  v.HasNull ? ", null state" : "");
    return line;
}

} // namespace

WineHidParser::WineHidParser(std::span<const uint8_t> descriptor) {
    // Only Wine's ntdll exports wine_get_version; elsewhere construction stops with nothing
    // loaded.
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return;
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // Zero means failure; MAX_PATH or more means the path did not fit the buffer.
    if (length == 0 || length >= MAX_PATH) return;
    module_ = LoadLibraryW((std::wstring(system, length) + L"\\drivers\\hidparse.sys").c_str());
    if (!module_) return;
    const auto get = reinterpret_cast<GetFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "HidP_GetCollectionDescription")));
    free_ = reinterpret_cast<FreeFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "HidP_FreeCollectionDescription")));
    // Returning here leaves status_ at -1, so the destructor skips free_.
    if (!get || !free_) return;
    status_ =
        get(descriptor.data(), static_cast<ULONG>(descriptor.size()), 1 /* paged pool */, &desc_);
    // Preparsed reads CollectionDescs[0], so a parse that yields no collection stays unparsed.
    parsed_ = status_ == HIDP_STATUS_SUCCESS && desc_.CollectionDescLength >= 1;
}

WineHidParser::~WineHidParser() {
    // Freed whenever the parse succeeded, even with no collection, and before FreeLibrary, since
    // free_ points into the module.
    if (status_ == HIDP_STATUS_SUCCESS && free_) free_(&desc_);
    if (module_) FreeLibrary(module_);
}

std::vector<std::string> WineHidParser::DescribeFields() const {
    std::vector<std::string> lines;
    if (!parsed_) return lines;
    for (ULONG i = 0; i < desc_.ReportIDsLength; ++i) {
        const HidReportIds& r = desc_.ReportIDs[i];
        char line[96];
        std::snprintf(line, sizeof line,
                      "report %u: input %u bytes, output %u bytes, feature %u bytes", r.ReportID,
                      r.InputLength, r.OutputLength, r.FeatureLength);
        lines.push_back(line);
    }
    HIDP_CAPS caps{};
    // If the caps cannot be read, only the report-id lines come back.
    if (HidP_GetCaps(Preparsed(), &caps) != HIDP_STATUS_SUCCESS) return lines;
    std::vector<HIDP_BUTTON_CAPS> buttons(caps.NumberInputButtonCaps);
    // count goes in as the buffer size and comes back as the number filled, which bounds the loop;
    // zero skips the call.
    USHORT count = caps.NumberInputButtonCaps;
    if (count && HidP_GetButtonCaps(HidP_Input, buttons.data(), &count, Preparsed()) ==
                     HIDP_STATUS_SUCCESS) {
        for (USHORT i = 0; i < count; ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "input report %u page %02X switch %02X",
                          buttons[i].ReportID, buttons[i].UsagePage,
                          buttons[i].IsRange ? buttons[i].Range.UsageMin
                                             : buttons[i].NotRange.Usage);
            lines.push_back(line);
        }
    }
    // Input and output value caps are handled alike; a type with none, or a failed call, is
    // skipped, and feature fields are not listed.
    for (auto [type, number, name] :
         {std::tuple{HidP_Input, caps.NumberInputValueCaps, "input"},
          std::tuple{HidP_Output, caps.NumberOutputValueCaps, "output"}}) {
        std::vector<HIDP_VALUE_CAPS> values(number);
        USHORT got = number;
        if (!got ||
            HidP_GetValueCaps(type, values.data(), &got, Preparsed()) != HIDP_STATUS_SUCCESS)
            continue;
        for (USHORT i = 0; i < got; ++i) lines.push_back(Field(values[i], name));
    }
    return lines;
}

std::optional<HidPenReport> WineHidParser::DecodeInput(std::span<const uint8_t> bytes) const {
    // Any other length is refused before the parser sees it.
    if (!parsed_ || bytes.size() != kHidPenReportSize) return std::nullopt;
    std::vector<uint8_t> copy(bytes.begin(), bytes.end()); // the calls take a writable buffer
    auto* report = reinterpret_cast<PCHAR>(copy.data());
    const auto length = static_cast<ULONG>(copy.size());
    HidPenReport decoded;
    decoded.reportId = copy[0];
    // Room for eight digitizer-page usages; with more set, the call fails and nullopt is returned.
    USAGE usages[8];
    ULONG usageCount = 8;
    if (HidP_GetUsages(HidP_Input, kDigitizerPage, 0, usages, &usageCount, Preparsed(), report,
                       length) != HIDP_STATUS_SUCCESS) {
        return std::nullopt;
    }
    // Each listed usage sets its switch flag and others are ignored: a report listing 0x42 and
    // 0x32 yields tip and in-range.
    for (ULONG i = 0; i < usageCount; ++i) {
        switch (usages[i]) {
        case 0x42:
            decoded.switches |= kPenSwitchTip;
            break;
        case 0x44:
            decoded.switches |= kPenSwitchBarrel;
            break;
        case 0x3C:
            decoded.switches |= kPenSwitchInvert;
            break;
        case 0x45:
            decoded.switches |= kPenSwitchEraser;
            break;
        case 0x32:
            decoded.switches |= kPenSwitchInRange;
            break;
        default:
            break;
        }
    }
    ULONG x = 0, y = 0, pressure = 0, twist = 0;
    LONG tiltX = 0, tiltY = 0; // physical equals logical: the scaled value is the signed field
    // The chain stops at the first failed lookup and drops the whole report rather than return
    // part of it.
    const bool ok = HidP_GetUsageValue(HidP_Input, 0x01, 0, 0x30, &x, Preparsed(), report,
                                       length) == HIDP_STATUS_SUCCESS &&
                    HidP_GetUsageValue(HidP_Input, 0x01, 0, 0x31, &y, Preparsed(), report,
                                       length) == HIDP_STATUS_SUCCESS &&
                    HidP_GetUsageValue(HidP_Input, kDigitizerPage, 0, 0x30, &pressure, Preparsed(),
                                       report, length) == HIDP_STATUS_SUCCESS &&
                    HidP_GetScaledUsageValue(HidP_Input, kDigitizerPage, 0, 0x3D, &tiltX,
                                             Preparsed(), report, length) == HIDP_STATUS_SUCCESS &&
                    HidP_GetScaledUsageValue(HidP_Input, kDigitizerPage, 0, 0x3E, &tiltY,
                                             Preparsed(), report, length) == HIDP_STATUS_SUCCESS &&
                    HidP_GetUsageValue(HidP_Input, kDigitizerPage, 0, 0x41, &twist, Preparsed(),
                                       report, length) == HIDP_STATUS_SUCCESS;
    if (!ok) return std::nullopt;
    // The casts keep the low 16 bits of each value.
    decoded.x = static_cast<uint16_t>(x);
    decoded.y = static_cast<uint16_t>(y);
    decoded.pressure = static_cast<uint16_t>(pressure);
    decoded.tiltX = static_cast<int16_t>(tiltX);
    decoded.tiltY = static_cast<int16_t>(tiltY);
    decoded.twist = static_cast<uint16_t>(twist);
    return decoded;
}

} // namespace quillspring::hidsim
