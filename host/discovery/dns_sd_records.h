// What the DNS-SD service says about the host: the TXT records and the instance name. Portable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillspring {

inline constexpr std::string_view kDnsSdServiceSuffix = "._quillspring._tcp.local";
// Used when the computer's DNS host name cannot be read.
inline constexpr std::string_view kFallbackHostName = "QuillSpring-Host";
inline constexpr size_t kMaxIp4InTxt = 4;

struct TxtRecord {
    std::string key;
    std::string value;
    friend bool operator==(const TxtRecord&, const TxtRecord&) = default;
};
using TxtRecords = std::vector<TxtRecord>;

// v=1 pv=1 enc=0 caps=0x1 busy=<0|1> os=win.
TxtRecords MakeDefaultTxtRecords(bool busy);
// The defaults with enc from the flag and fp appended when the fingerprint is not empty.
TxtRecords MakeTxtRecords(bool busy, bool enc, std::string_view fingerprint);
// The records with ip4 appended: the first four addresses joined by ","; unchanged without any.
TxtRecords AppendIp4TxtRecord(TxtRecords records, std::span<const std::string> addresses);
// The value of key, or empty.
std::string FindTxtValue(const TxtRecords& records, std::string_view key);

// The low 16 bits of the 32-bit FNV-1a hash of the text's bytes.
uint16_t Fnv1aLow16(std::string_view text);
// The host text, then " (xxxx)" with the fingerprint's Fnv1aLow16 in lower-case hexadecimal when
// there is a fingerprint.
std::string MakeInstanceName(std::string_view host, std::string_view fingerprint);

} // namespace quillspring
