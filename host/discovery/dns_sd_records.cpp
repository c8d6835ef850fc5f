/*
 * Builds the TXT records and the instance name the DNS-SD service advertises. MakeTxtRecords
 * starts from the defaults, sets enc in place and appends fp. AppendIp4TxtRecord then adds ip4 at
 * the end, and FindTxtValue reads a value back. The instance name's suffix comes from an FNV-1a
 * hash of the fingerprint.
 */
#include "host/discovery/dns_sd_records.h"

#include <cstdio>

namespace quillspring {

TxtRecords MakeDefaultTxtRecords(bool busy) {
    return {{"v", "1"},   {"pv", "1"}, {"enc", "0"}, {"caps", "0x1"}, {"busy", busy ? "1" : "0"},
            {"os", "win"}};
}

TxtRecords MakeTxtRecords(bool busy, bool enc, std::string_view fingerprint) {
    TxtRecords records = MakeDefaultTxtRecords(busy);
    for (TxtRecord& record : records) {
        // enc is changed where it stands, so the record order matches the defaults.
        if (record.key == "enc") record.value = std::string(enc ? "1" : "0");
    }
    if (!fingerprint.empty()) records.push_back({"fp", std::string(fingerprint)});
    return records;
}

TxtRecords AppendIp4TxtRecord(TxtRecords records, std::span<const std::string> addresses) {
    if (addresses.empty()) return records;
    std::string joined;
    // Addresses beyond kMaxIp4InTxt (4) are dropped. For example, five addresses give "a,b,c,d".
    for (size_t i = 0; i < addresses.size() && i < kMaxIp4InTxt; ++i) {
        if (i) joined += ',';
        joined += addresses[i];
    }
    records.push_back({"ip4", joined});
    return records;
}

std::string FindTxtValue(const TxtRecords& records, std::string_view key) {
    for (const TxtRecord& record : records) {
        // With duplicate keys, the first one wins.
        if (record.key == key) return record.value;
    }
    return {};
}

uint16_t Fnv1aLow16(std::string_view text) {
    // Uses the 32-bit FNV-1a offset basis and prime. Each byte is widened as unsigned char so that
    // bytes of 0x80 and above are not sign-extended.
    uint32_t hash = 0x811C9DC5u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return static_cast<uint16_t>(hash & 0xFFFF);
}

std::string MakeInstanceName(std::string_view host, std::string_view fingerprint) {
    std::string name(host);
    if (!fingerprint.empty()) {
        char suffix[16];
        // The longest suffix, " (ffff)", is 7 characters plus the terminator, which fits in 16. A
        // hash whose low bits are 0x00ab prints as " (00ab)".
        std::snprintf(suffix, sizeof suffix, " (%04x)", Fnv1aLow16(fingerprint));
        name += suffix;
    }
    return name;
}

} // namespace quillspring
