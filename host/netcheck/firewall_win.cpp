// Windows Firewall's public profile and inbound rules. Under Wine every profile getter answers
// E_NOTIMPL and no rule enumerates, so the query fails at its first step and the check counts the
// port as blocked; the verdict rules are tested over fakes.
#include <winsock2.h>
#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include <filesystem>

#include "common/com_ref_win.h"
#include "common/ui_strings.h"
#include "host/netcheck/com_scope_win.h"
#include "host/netcheck/network_system_win.h"
#include "host/startup/host_main.h"

namespace quillspring {
namespace {

using Microsoft::WRL::ComPtr;

// Not in mingw-w64's libuuid.
constexpr CLSID kNetFwPolicy2Class = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
constexpr IID kNetFwPolicy2Interface = {
    0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
constexpr IID kNetFwRuleInterface = {
    0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
// The expansion buffer holds this many characters plus the terminating zero. An expansion that
// needs more is treated as too long, and the raw path is used instead.
constexpr size_t kMaxExpandedPath = 520;

// Reads a BSTR property and frees it; empty when the call fails or answers nothing.
template <typename Getter> std::wstring ReadBstr(Getter get) {
    BSTR text = nullptr;
    std::wstring out;
    // text starts null, so SysFreeString does nothing when the getter fails without writing. The
    // length comes from SysStringLen, so embedded zeros are kept.
    if (SUCCEEDED(get(&text)) && text) out.assign(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

std::string NormalisedPath(const std::wstring& raw) {
    std::wstring expanded(kMaxExpandedPath + 1, L'\0');
    // An empty raw path skips the call and takes the failure branch below. Example: with ROOT set
    // to D:\apps, expanding %ROOT%\a.exe gives D:\apps\a.exe and returns 14 (13 characters plus
    // the zero), so characters is 13 and the buffer is cut to 13. A return of 0 gives 521, which
    // is above the limit.
    const DWORD needed = raw.empty()
                             ? 0
                             : ExpandEnvironmentStringsW(raw.c_str(), expanded.data(),
                                                         static_cast<DWORD>(expanded.size()));
    // needed counts the terminating zero; 0 (a failure) or too long keeps the raw text.
    const size_t characters = needed == 0 ? kMaxExpandedPath + 1 : needed - 1;
    if (characters <= kMaxExpandedPath) expanded.resize(characters);
    // The raw text, the expansion (empty when it failed or was too long) and the character count
    // all go to NormaliseRulePath.
    return NormaliseRulePath(
        Utf16ToUtf8(raw), characters <= kMaxExpandedPath ? Utf16ToUtf8(expanded) : "", characters);
}

std::optional<FirewallRule> ReadRule(INetFwRule* rule) {
    FirewallRule kept;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // Each flag here is false when its getter fails, except allow below.
    kept.enabled = SUCCEEDED(rule->get_Enabled(&enabled)) && enabled != VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction{};
    kept.inbound = SUCCEEDED(rule->get_Direction(&direction)) && direction == kFwDirectionIn;
    NET_FW_ACTION action{};
    // A rule whose action cannot be read counts as allowing.
    kept.allow = FAILED(rule->get_Action(&action)) || action == kFwActionAllow;
    long profiles = 0;
    kept.public_profile =
        SUCCEEDED(rule->get_Profiles(&profiles)) && IncludesPublicProfile(profiles);
    long protocol = 0;
    kept.tcp_or_any = SUCCEEDED(rule->get_Protocol(&protocol)) && IsTcpOrAnyProtocol(protocol);
    // Only enabled inbound rules on the public profile for TCP or any protocol are kept, and the
    // three string properties are read only for those.
    if (!(kept.enabled && kept.inbound && kept.public_profile && kept.tcp_or_any)) {
        return std::nullopt;
    }
    kept.local_ports = Utf16ToUtf8(ReadBstr([&](BSTR* b) { return rule->get_LocalPorts(b); }));
    kept.application =
        NormalisedPath(ReadBstr([&](BSTR* b) { return rule->get_ApplicationName(b); }));
    kept.service = Utf16ToUtf8(ReadBstr([&](BSTR* b) { return rule->get_ServiceName(b); }));
    return kept;
}

// Appends the kept rules to rules without clearing it. Every failure happens before the walk, so a
// failed call adds nothing and error names the COM step that failed.
bool ReadRules(INetFwPolicy2* policy, std::vector<FirewallRule>& rules, std::string& error) {
    INetFwRules* raw_rules = nullptr;
    HRESULT hr = policy->get_Rules(&raw_rules);
    // A success that leaves the pointer null also counts as failure; error then carries that
    // success code.
    if (FAILED(hr) || !raw_rules) {
        error = FormatComFailure("get_Rules", hr);
        return false;
    }
    const ComPtr<INetFwRules> all = AdoptRef(raw_rules);
    IUnknown* raw_enum = nullptr;
    hr = all->get__NewEnum(&raw_enum);
    if (FAILED(hr) || !raw_enum) {
        error = FormatComFailure("get__NewEnum", hr);
        return false;
    }
    const ComPtr<IUnknown> unknown = AdoptRef(raw_enum);
    ComPtr<IEnumVARIANT> variants;
    // The enumerator arrives as IUnknown and is queried for IEnumVARIANT.
    hr = unknown.As(&variants);
    if (FAILED(hr)) {
        error = FormatComFailure("IEnumVARIANT", hr);
        return false;
    }
    for (;;) {
        VARIANT item;
        VariantInit(&item);
        ULONG fetched = 0;
        // Next answers S_FALSE once the collection is exhausted. Any other code, or an empty
        // fetch, also ends the walk, so a failing enumerator yields the rules read so far and the
        // function still returns true.
        if (variants->Next(1, &item, &fetched) != S_OK || fetched == 0) {
            VariantClear(&item);
            break;
        }
        // A rule may arrive as VT_DISPATCH or VT_UNKNOWN; any other variant type is skipped.
        IUnknown* object = (item.vt == VT_DISPATCH)  ? item.pdispVal
                           : (item.vt == VT_UNKNOWN) ? item.punkVal
                                                     : nullptr;
        INetFwRule* raw_rule = nullptr;
        if (object &&
            SUCCEEDED(
                object->QueryInterface(kNetFwRuleInterface, reinterpret_cast<void**>(&raw_rule))) &&
            raw_rule) {
            const ComPtr<INetFwRule> rule = AdoptRef(raw_rule);
            if (std::optional<FirewallRule> kept = ReadRule(rule.Get())) {
                rules.push_back(std::move(*kept));
            }
        }
        // VariantClear releases the variant's own reference once the rule interface has been taken
        // from it.
        VariantClear(&item);
    }
    return true;
}

} // namespace

bool QueryFirewallBlocksPort(uint16_t port, bool& blocks, std::string& error) {
    // Declared first so it is destroyed last: every ComPtr below is released before COM is
    // uninitialised.
    const ComScope com;
    if (!com.Usable(error)) return false;
    INetFwPolicy2* raw_policy = nullptr;
    HRESULT hr = CoCreateInstance(kNetFwPolicy2Class, nullptr, CLSCTX_INPROC_SERVER,
                                  kNetFwPolicy2Interface, reinterpret_cast<void**>(&raw_policy));
    if (FAILED(hr) || !raw_policy) {
        error = FormatComFailure("NetFwPolicy2", hr);
        return false;
    }
    const ComPtr<INetFwPolicy2> policy = AdoptRef(raw_policy);
    // All three policy reads below use the public profile only.
    const auto profile = static_cast<NET_FW_PROFILE_TYPE2>(kFwProfilePublic);
    FirewallPolicy read;
    VARIANT_BOOL flag = VARIANT_FALSE;
    hr = policy->get_FirewallEnabled(profile, &flag);
    // Only this first read is fatal. The block-all and default-action reads below count as false
    // when they fail.
    if (FAILED(hr)) {
        error = FormatComFailure("get_FirewallEnabled", hr);
        return false;
    }
    read.enabled = flag != VARIANT_FALSE;
    // Reset so that a failed second read cannot inherit the first answer.
    flag = VARIANT_FALSE;
    read.block_all_inbound =
        SUCCEEDED(policy->get_BlockAllInboundTraffic(profile, &flag)) && flag != VARIANT_FALSE;
    NET_FW_ACTION action{};
    read.default_inbound_allow =
        SUCCEEDED(policy->get_DefaultInboundAction(profile, &action)) && action == kFwActionAllow;
    std::vector<FirewallRule> rules;
    if (!ReadRules(policy.Get(), rules, error)) return false;
    // The program's own path is normalised in the same way as each rule's application path.
    const std::filesystem::path self = ProgramPath();
    if (self.empty()) {
        error = "GetModuleFileName failed";
        return false;
    }
    // blocks is written only on this successful path; every failure leaves it as the caller set
    // it.
    blocks = FirewallBlocksPort(read, rules, NormalisedPath(self.wstring()), port);
    error.clear();
    return true;
}

} // namespace quillspring
