// Wine's own HID report-descriptor parser (hidparse.sys, which a normal process can load by full
// path) and Wine's hid.dll decoding, as an independent reader of the pen's descriptor and reports:
// the pen runner shows reports as Windows' parser reads them, and the tests check the descriptor
// with it. Only under Wine; elsewhere Ok() is false. Wine's parser merges the top-level
// collections into one, so it says nothing about the collection structure.
#pragma once

#include <windows.h>

#include <winternl.h> // NTSTATUS, which hidpi.h uses without declaring

// hidpi.h needs hidusage.h first, and none of them declares extern "C" itself.
// clang-format off
extern "C" {
#include <hidusage.h>
#include <hidpi.h>
}
// clang-format on

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/hid_pen_report.h"

namespace quillspring::hidsim {

// What HidP_GetCollectionDescription fills, as the HID class's parser interface lays it out.
struct HidCollectionDesc {
    USAGE UsagePage;
    USAGE Usage;
    UCHAR CollectionNumber;
    UCHAR Reserved[15];
    USHORT InputLength;
    USHORT OutputLength;
    USHORT FeatureLength;
    USHORT PreparsedDataLength;
    PHIDP_PREPARSED_DATA PreparsedData;
};
struct HidReportIds {
    UCHAR ReportID;
    UCHAR CollectionNumber;
    USHORT InputLength;
    USHORT OutputLength;
    USHORT FeatureLength;
};
struct HidDeviceDesc {
    HidCollectionDesc* CollectionDescs;
    ULONG CollectionDescLength;
    HidReportIds* ReportIDs;
    ULONG ReportIDsLength;
    struct {
        ULONG BreakOffset;
        ULONG ErrorCode;
        ULONG Args[6];
    } Dbg;
};

class WineHidParser {
public:
    explicit WineHidParser(std::span<const uint8_t> descriptor);
    ~WineHidParser();
    WineHidParser(const WineHidParser&) = delete;
    WineHidParser& operator=(const WineHidParser&) = delete;

    // False outside Wine, when hidparse.sys cannot be loaded, or when it refused the descriptor.
    bool Ok() const { return parsed_; }
    NTSTATUS Status() const { return status_; }
    const HidDeviceDesc& Description() const { return desc_; }
    PHIDP_PREPARSED_DATA Preparsed() const {
        return parsed_ ? desc_.CollectionDescs[0].PreparsedData : nullptr;
    }

    // One line per report id and per input or output field: sizes, ranges, units.
    std::vector<std::string> DescribeFields() const;
    // The pen input report as the parser reads it; nullopt when it cannot.
    std::optional<HidPenReport> DecodeInput(std::span<const uint8_t> report) const;

private:
    using GetFn = NTSTATUS(WINAPI*)(const UCHAR*, ULONG, ULONG, HidDeviceDesc*);
    using FreeFn = void(WINAPI*)(HidDeviceDesc*);

    HMODULE module_ = nullptr;
    FreeFn free_ = nullptr;
    NTSTATUS status_ = -1;
    bool parsed_ = false;
    HidDeviceDesc desc_{};
};

} // namespace quillspring::hidsim
