/*
 * Checks the pen descriptors byte for byte and by structure. A small walker parses the report
 * descriptor's short items, tracks collection depth and the Push/Pop stack, and totals the bits of
 * each report id's input and output items. The tests compare those totals with the pen report
 * size, and feed the walker cut-off copies to show that it rejects them.
 */
#include "drivers/pen/pen_report_descriptor.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "common/byte_io.h"
#include "common/hid_pen_report.h"

namespace quillspring::pen {
namespace {

// Walks the short items of a report descriptor the way a HID parser sizes reports: main items
// add ReportSize x ReportCount bits to the current report id, Push/Pop keep the globals.
struct DescriptorWalk {
    bool wellFormed = true;
    int topLevelApplications = 0;
    int maxDepth = 0;
    int finalDepth = 0;
    size_t items = 0;
    // Keyed by the Report ID global in force at each main item; bits that come before any Report
    // ID item land under id 0.
    std::map<uint8_t, uint32_t> inputBits;
    std::map<uint8_t, uint32_t> outputBits;
    std::vector<uint16_t> topLevelUsagePages;
};

DescriptorWalk Walk(std::span<const uint8_t> bytes) {
    struct Globals {
        uint32_t reportSize = 0, reportCount = 0, usagePage = 0;
        uint8_t reportId = 0;
    } globals;
    std::vector<Globals> stack;
    DescriptorWalk walk;
    int depth = 0;
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t prefix = bytes[i];
        // The low two bits give the data length, and code 3 means four bytes: 0x27 carries four
        // data bytes, 0x46 carries two.
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // 0xFE opens a long item, which this walker does not parse. A data length that runs past
        // the end means the bytes were cut mid-item.
        if (prefix == 0xFE || i + 1 + size > bytes.size()) return walk.wellFormed = false, walk;
        uint32_t data = 0;
        // Read little-endian and unsigned, so 0xD8 0xDC reads as 0xDCD8, not -9000. Only usage
        // pages, sizes, counts and ids are used, and none of them is signed.
        for (size_t k = 0; k < size; ++k) data |= uint32_t{bytes[i + 1 + k]} << (8 * k);
        const uint8_t tag = prefix & 0xFC;
        ++walk.items;
        switch (tag) {
        case 0x04:
            globals.usagePage = data;
            break;
        case 0x74:
            globals.reportSize = data;
            break;
        case 0x94:
            globals.reportCount = data;
            break;
        case 0x84:
            globals.reportId = static_cast<uint8_t>(data);
            break;
        case 0xA4:
            stack.push_back(globals);
            break;
        case 0xB4:
            if (stack.empty()) return walk.wellFormed = false, walk;
            globals = stack.back();
            stack.pop_back();
            break;
        case 0xA0:
            // Only an Application collection (data 1) at depth 0 is counted, with the usage page
            // in force at that point: 0x0D first, then 0xFF00 from the two-byte 0x06 item.
            if (depth == 0 && data == 1) {
                ++walk.topLevelApplications;
                walk.topLevelUsagePages.push_back(static_cast<uint16_t>(globals.usagePage));
            }
            walk.maxDepth = std::max(walk.maxDepth, ++depth);
            break;
        case 0xC0:
            if (--depth < 0) return walk.wellFormed = false, walk;
            break;
        case 0x80:
            // Example for report 1: the switch bits add 1 x 5 and 1 x 3, then X, Y, pressure, both
            // tilts and twist add 16 each, for 104 bits in all.
            walk.inputBits[globals.reportId] += globals.reportSize * globals.reportCount;
            break;
        case 0x90:
            walk.outputBits[globals.reportId] += globals.reportSize * globals.reportCount;
            break;
        default:
            break;
        }
        i += 1 + size;
    }
    walk.finalDepth = depth;
    walk.wellFormed = walk.wellFormed && stack.empty() && depth == 0;
    return walk;
}

TEST(PenReportDescriptor, HasTwoBalancedTopLevelCollectionsSizedLikeThePenReport) {
    EXPECT_EQ(kPenReportDescriptor.size(), 153u);
    const DescriptorWalk walk = Walk(kPenReportDescriptor);
    EXPECT_TRUE(walk.wellFormed);
    EXPECT_EQ(walk.items, 70u);
    EXPECT_EQ(walk.topLevelApplications, 2);
    EXPECT_EQ(walk.topLevelUsagePages, (std::vector<uint16_t>{0x0D, 0xFF00}));
    EXPECT_EQ(walk.maxDepth, 2);
    // Input report 1 and output report 2 are the 14-byte pen report, id byte included.
    EXPECT_EQ(walk.inputBits, (std::map<uint8_t, uint32_t>{{1, (kHidPenReportSize - 1) * 8}}));
    EXPECT_EQ(walk.outputBits, (std::map<uint8_t, uint32_t>{{2, (kHidPenReportSize - 1) * 8}}));
}

TEST(PenReportDescriptor, WalkerRefusesAnUnbalancedDescriptor) {
    // The walker is what checks the structure, so it must see a lost End Collection.
    std::vector<uint8_t> truncated(kPenReportDescriptor.begin(), kPenReportDescriptor.end() - 1);
    EXPECT_FALSE(Walk(truncated).wellFormed);
    // 27 bytes end on Report Size's prefix 0x75 at offset 26, whose data byte is gone, so the
    // length check rejects it.
    std::vector<uint8_t> cut(kPenReportDescriptor.begin(), kPenReportDescriptor.begin() + 27);
    EXPECT_FALSE(Walk(cut).wellFormed); // inside Physical Maximum's two data bytes
}

TEST(PenReportDescriptor, HidDescriptorAndAttributesAreTheDevicesOwn) {
    // 0x99 is 153, the report descriptor's length, in wReportLength's low byte.
    const std::array<uint8_t, 9> hid = {0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x99, 0x00};
    EXPECT_EQ(kPenHidDescriptor, hid);
    std::array<uint8_t, 32> attributes{};
    const uint8_t head[] = {0x20, 0, 0, 0, 0x4E, 0x0B, 0x01, 0x00, 0x00, 0x02};
    std::copy(std::begin(head), std::end(head), attributes.begin());
    EXPECT_EQ(kPenDeviceAttributes, attributes);
}

} // namespace
} // namespace quillspring::pen
