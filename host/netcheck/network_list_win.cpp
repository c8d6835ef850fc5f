// The network list manager walk. Under Wine every network reads Public with no name, lists the
// connections of all adapters and refuses SetCategory (E_NOTIMPL); the rules above it are tested
// over fakes.
#include <winsock2.h>
#include <windows.h>

#include <netlistmgr.h>
#include <objbase.h>

#include "common/com_ref_win.h"
#include "common/ui_strings.h"
#include "host/discovery/lan_adapters.h"
#include "host/netcheck/com_scope_win.h"
#include "host/netcheck/network_system_win.h"

namespace quillspring {
namespace {

using Microsoft::WRL::ComPtr;

// Empty when GetName fails or gives no string, which leaves ConnectedNetwork.name empty; the BSTR
// is released on every path, and SysFreeString ignores a null one.
std::string ReadNetworkName(INetwork* network) {
    BSTR name = nullptr;
    std::string out;
    if (SUCCEEDED(network->GetName(&name)) && name) out = Utf16ToUtf8(name);
    SysFreeString(name);
    return out;
}

// Lists the adapter GUID of each connection on the network as braced text from StringFromGUID2,
// the form FilterPublicGatewayNetworks compares against the gateway ids. A failed enumerator gives
// an empty list, and a connection whose id can't be read is skipped.
std::vector<std::string> ReadAdapterIds(INetwork* network) {
    std::vector<std::string> ids;
    IEnumNetworkConnections* raw = nullptr;
    if (FAILED(network->GetNetworkConnections(&raw)) || !raw) return ids;
    const ComPtr<IEnumNetworkConnections> connections = AdoptRef(raw);
    for (;;) {
        INetworkConnection* next = nullptr;
        ULONG fetched = 0;
        // Fetches one connection per call. Anything but S_OK stops the loop, including S_FALSE at
        // the end, so a failure part way returns the ids read so far.
        if (connections->Next(1, &next, &fetched) != S_OK || fetched == 0 || !next) break;
        const ComPtr<INetworkConnection> connection = AdoptRef(next);
        GUID id{};
        // A braced GUID needs 38 characters plus the terminator, so 64 is enough. StringFromGUID2
        // returns 0 when the buffer is too small, and that counts as no id.
        wchar_t text[64] = {};
        if (SUCCEEDED(connection->GetAdapterId(&id)) && StringFromGUID2(id, text, 64) > 0) {
            ids.push_back(Utf16ToUtf8(text));
        }
    }
    return ids;
}

} // namespace

std::vector<std::string> ListGatewayAdapterIds() {
    return ListGatewayAdapterIds(ReadLanAdapters());
}

// com keeps COM initialised for the whole walk. Only connected networks are listed. The result is
// false when COM can't be used or the manager or its enumerator can't be had. A visitor returning
// false only ends the walk, which still succeeds.
bool WalkConnectedNetworks(const NetworkVisitor& visit, std::string& error) {
    const ComScope com;
    if (!com.Usable(error)) return false;
    INetworkListManager* raw_manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr,
                                  CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER |
                                      CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  IID_INetworkListManager, reinterpret_cast<void**>(&raw_manager));
    if (FAILED(hr) || !raw_manager) {
        error = FormatComFailure("NetworkListManager", hr);
        return false;
    }
    const ComPtr<INetworkListManager> manager = AdoptRef(raw_manager);
    IEnumNetworks* raw_networks = nullptr;
    hr = manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &raw_networks);
    if (FAILED(hr) || !raw_networks) {
        error = FormatComFailure("GetNetworks", hr);
        return false;
    }
    const ComPtr<IEnumNetworks> networks = AdoptRef(raw_networks);
    for (;;) {
        INetwork* next = nullptr;
        ULONG fetched = 0;
        if (networks->Next(1, &next, &fetched) != S_OK || fetched == 0 || !next) break;
        const ComPtr<INetwork> network = AdoptRef(next);
        ConnectedNetwork record;
        record.name = ReadNetworkName(network.Get());
        NLM_NETWORK_CATEGORY category{};
        // If GetCategory fails, the record keeps its default kNetworkOther, so the network never
        // passes the Public filter.
        if (SUCCEEDED(network->GetCategory(&category))) {
            record.category = NetworkCategoryFromRaw(static_cast<long>(category));
        }
        record.adapter_ids = ReadAdapterIds(network.Get());
        // The setter holds this iteration's network by reference, so it is only usable during this
        // visit call. It hands back SetCategory's HRESULT as int32_t, so visitors need no COM
        // types.
        const auto set_private = [&network] {
            return static_cast<int32_t>(network->SetCategory(NLM_NETWORK_CATEGORY_PRIVATE));
        };
        if (!visit(record, set_private)) break;
    }
    error.clear();
    return true;
}

bool ForEachConnectedNetwork(std::vector<ConnectedNetwork>& networks, std::string& error) {
    networks.clear();
    return WalkConnectedNetworks(
        [&networks](const ConnectedNetwork& network, const std::function<int32_t()>&) {
            networks.push_back(network);
            return true;
        },
        error);
}

bool QueryGatewayNetworks(std::vector<ConnectedNetwork>& networks,
                          std::vector<std::string>* gateway_ids, std::string& error) {
    if (gateway_ids) *gateway_ids = ListGatewayAdapterIds();
    return ForEachConnectedNetwork(networks, error);
}

std::vector<std::string> PublicNetworksOnGatewayAdapters(std::string& error) {
    std::vector<ConnectedNetwork> networks;
    std::vector<std::string> ids;
    // On a failed query the result is empty, just as when no network is Public; only error tells
    // the two apart.
    if (!QueryGatewayNetworks(networks, &ids, error)) return {};
    return FilterPublicGatewayNetworks(networks, ids);
}

int MakeGatewayNetworksPrivate(std::string& error) {
    MakePrivateSeams seams;
    seams.gateway_adapter_ids = [] { return ListGatewayAdapterIds(); };
    seams.walk_networks = WalkConnectedNetworks;
    return MakeGatewayNetworksPrivate(seams, error);
}

} // namespace quillspring
