/*
 * Binds LanAdvertiserSystem to Windows. The DNS-SD functions are looked up at run time in
 * dnsapi.dll, and registration works through the DNS_SERVICE_* calls with a completion callback.
 * The adapter list and NotifyUnicastIpAddressChange serve address changes. Each register or
 * deregister call allocates a PendingCall that the system gets as its context. The callback
 * deletes that PendingCall, so the completion and the record outlive a waiter that gave up.
 */
#include "host/discovery/lan_advertiser_win.h"

// netioapi.h needs ws2ipdef.h before it.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windns.h>
// clang-format on

#include <mutex>

#include "host/discovery/lan_adapters.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

struct DnsSdCalls {
    decltype(&DnsServiceConstructInstance) construct = nullptr;
    decltype(&DnsServiceFreeInstance) free_instance = nullptr;
    decltype(&DnsServiceRegister) register_service = nullptr;
    decltype(&DnsServiceDeRegister) deregister_service = nullptr;
};

// The cast goes through void* because GetProcAddress returns a generic function pointer type.
template <typename F> void Resolve(HMODULE module, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Null when dnsapi.dll lacks any of the four calls.
const DnsSdCalls* LoadDnsSdCalls() {
    // Function-local statics resolved once under call_once. Every registrar shares them for the
    // process lifetime, which lets WindowsDnsSdRecord keep a reference.
    static DnsSdCalls calls;
    static bool complete = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // The search is limited to System32, so dnsapi.dll is not picked up from another
        // directory.
        HMODULE module = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return;
        Resolve(module, "DnsServiceConstructInstance", calls.construct);
        Resolve(module, "DnsServiceFreeInstance", calls.free_instance);
        Resolve(module, "DnsServiceRegister", calls.register_service);
        Resolve(module, "DnsServiceDeRegister", calls.deregister_service);
        // All four functions must resolve, or the registrar stays empty and Start reports the API
        // as missing.
        complete = calls.construct && calls.free_instance && calls.register_service &&
                   calls.deregister_service;
    });
    return complete ? &calls : nullptr;
}

// The system's instance and the register request that names it.
class WindowsDnsSdRecord final : public DnsSdRecord {
public:
    WindowsDnsSdRecord(const DnsSdCalls& calls, PDNS_SERVICE_INSTANCE instance)
        : calls_(calls), instance_(instance) {}
    // Frees the instance that construct returned, once the last shared owner (advertiser or
    // PendingCall) lets go.
    ~WindowsDnsSdRecord() override { calls_.free_instance(instance_); }

    // Lives in the record rather than on the stack, because the system may still read the request
    // after the call returns. Register and deregister reuse it in turn.
    DNS_SERVICE_REGISTER_REQUEST request{};

    PDNS_SERVICE_INSTANCE instance() const { return instance_; }

private:
    const DnsSdCalls& calls_;
    PDNS_SERVICE_INSTANCE instance_;
};

// One pending call: what the system's callback finds behind its context pointer. The callback
// deletes it, so a completion that comes after its waiter gave up still finds it, and with it the
// record the system may still be reading.
struct PendingCall {
    std::shared_ptr<DnsSdCompletion> completion;
    std::shared_ptr<DnsSdRecord> record;
    const DnsSdCalls* calls = nullptr;
};

VOID WINAPI OnDnsServiceRegisterComplete(DWORD status, PVOID context,
                                         PDNS_SERVICE_INSTANCE instance) {
    auto* call = static_cast<PendingCall*>(context);
    // The instance handed to the callback is the system's own and is freed here, apart from the
    // record's instance.
    if (instance && call) call->calls->free_instance(instance);
    if (!call) return;
    call->completion->Complete(status);
    // Deleting the PendingCall drops its shared pointers. This may destroy the record and free its
    // instance.
    delete call;
}

using DnsCall = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);

long CallPending(const DnsSdCalls& calls, DnsCall function,
                 const std::shared_ptr<DnsSdRecord>& record,
                 std::shared_ptr<DnsSdCompletion> completion) {
    // Relies on the record having come from this registrar's construct.
    auto& windows_record = static_cast<WindowsDnsSdRecord&>(*record);
    auto* call = new PendingCall{std::move(completion), record, &calls};
    DNS_SERVICE_REGISTER_REQUEST& request = windows_record.request;
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.pServiceInstance = windows_record.instance();
    request.pRegisterCompletionCallback = &OnDnsServiceRegisterComplete;
    request.pQueryContext = call;
    request.hCredentials = nullptr;
    request.unicastEnabled = FALSE;
    // There is no cancel handle, so a pending call can only finish through the callback.
    const DWORD answer = function(&request, nullptr);
    // Only a pending answer brings the callback that deletes the PendingCall, so any other answer
    // deletes it here.
    if (answer != static_cast<DWORD>(kDnsRequestPending)) delete call; // no callback will come
    return static_cast<long>(answer);
}

DnsSdRegistrar WindowsRegistrar() {
    const DnsSdCalls* calls = LoadDnsSdCalls();
    if (!calls) return {};
    DnsSdRegistrar registrar;
    registrar.construct = [calls](const DnsSdServiceSpec& spec) -> std::shared_ptr<DnsSdRecord> {
        const std::wstring name = Utf8ToUtf16(spec.instance_name);
        const std::wstring host = Utf8ToUtf16(spec.target_host);
        std::vector<std::wstring> keys, values;
        for (const TxtRecord& txt : spec.txt) {
            keys.push_back(Utf8ToUtf16(txt.key));
            values.push_back(Utf8ToUtf16(txt.value));
        }
        // The pointers are taken only after both string vectors are complete, so no later
        // push_back can move the strings they point into.
        std::vector<PCWSTR> key_pointers, value_pointers;
        for (size_t i = 0; i < keys.size(); ++i) {
            key_pointers.push_back(keys[i].c_str());
            value_pointers.push_back(values[i].c_str());
        }
        PDNS_SERVICE_INSTANCE instance = calls->construct(
            name.c_str(), host.c_str(), nullptr, nullptr, spec.port, 0, 0,
            static_cast<DWORD>(keys.size()), key_pointers.data(), value_pointers.data());
        // A null instance makes Register log the construct failure and run without discovery.
        if (!instance) return nullptr;
        return std::make_shared<WindowsDnsSdRecord>(*calls, instance);
    };
    registrar.register_service = [calls](const std::shared_ptr<DnsSdRecord>& record,
                                         std::shared_ptr<DnsSdCompletion> completion) {
        return CallPending(*calls, calls->register_service, record, std::move(completion));
    };
    registrar.deregister_service = [calls](const std::shared_ptr<DnsSdRecord>& record,
                                           std::shared_ptr<DnsSdCompletion> completion) {
        return CallPending(*calls, calls->deregister_service, record, std::move(completion));
    };
    return registrar;
}

// The address-change notification. Under Wine it succeeds with a null handle and never calls.
struct AddressWatch {
    // The mutex serialises watch_addresses with cancel_watch. The callback reads on_change without
    // taking it.
    std::mutex mutex;
    HANDLE handle = nullptr;
    std::function<void()> on_change;
};

// Every IPv4 unicast change notification forwards to the advertiser without looking at the row or
// the kind of change.
VOID WINAPI OnUnicastIpAddressChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW,
                                     MIB_NOTIFICATION_TYPE) {
    auto* watch = static_cast<AddressWatch*>(context);
    watch->on_change();
}

} // namespace

std::string GetDnsHostName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    // Returns empty on failure, and Register then falls back to its default host name. On success
    // size holds the character count without the terminator.
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
    return Utf16ToUtf8(std::wstring(name, size));
}

LanAdvertiserSystem WindowsLanAdvertiserSystem() {
    LanAdvertiserSystem system;
    system.registrar = WindowsRegistrar();
    system.list_addresses = [] {
        const std::vector<LanAdapter> adapters = ReadLanAdapters();
        return ListGatewayIpv4Addresses(adapters);
    };
    system.host_name = GetDnsHostName;
    // Shared by both lambdas, so the context pointer given to the system stays valid as long as
    // the LanAdvertiserSystem copies live.
    auto watch = std::make_shared<AddressWatch>();
    system.watch_addresses = [watch](std::function<void()> on_change) {
        std::lock_guard<std::mutex> lock(watch->mutex);
        // Set before the notification is registered, so the first callback finds it.
        watch->on_change = std::move(on_change);
        HANDLE handle = nullptr;
        // FALSE asks for no initial notification, so only real changes wake the watcher.
        if (NotifyUnicastIpAddressChange(AF_INET, &OnUnicastIpAddressChange, watch.get(), FALSE,
                                         &handle) != NO_ERROR) {
            return false;
        }
        watch->handle = handle;
        return true;
    };
    system.cancel_watch = [watch] {
        std::lock_guard<std::mutex> lock(watch->mutex);
        // A null handle skips the cancel. Clearing it makes a second cancel do nothing.
        if (watch->handle) CancelMibChangeNotify2(watch->handle);
        watch->handle = nullptr;
    };
    return system;
}

} // namespace quillspring
