/*
 * Backs the phone claimer's tests with in-memory nodes and claim records. Most device calls append
 * a text to calls, which Count tallies; IsPresent and HandshakeInterfacePath are not recorded. A
 * node moves as follows: preparing marks it; installing sets the WinUSB service and, if it was
 * prepared, the handshake interface; uninstalling clears or erases it; re-enumerating gives a
 * present node with no service its default service back.
 */
#include "service/testing/fake_pnp.h"

#include <algorithm>

#include "service/service_log.h"

namespace quillspring::keeper::testing {

std::vector<UsbDeviceEntry> FakePnp::ListUsbDevices() {
    calls.push_back("list");
    std::vector<UsbDeviceEntry> list;
    for (const auto& [id, node] : nodes) {
        if (node.present) list.push_back({id, node.service, node.compatible_ids});
    }
    return list;
}

uint32_t FakePnp::PrepareForWinUsb(const std::wstring& id) {
    calls.push_back("prepare " + Utf8(id));
    auto it = nodes.find(id);
    // An unknown node gets this fixed nonzero error, so the caller sees the prepare fail.
    if (it == nodes.end()) return 0xE000020B;
    if (it->second.prepare_error) return it->second.prepare_error;
    it->second.prepared = true;
    return 0;
}

InstallResult FakePnp::InstallWinUsb(const std::wstring& id, uint32_t& error) {
    calls.push_back("install " + Utf8(id));
    // at() throws for an unknown id, so a test must add the node before any install.
    FakeNode& node = nodes.at(id);
    error = node.install_error;
    // A scripted failure or no-install leaves the node unchanged and reports install_error.
    if (node.install != InstallResult::Installed) return node.install;
    node.service = L"WinUSB";
    // The handshake interface appears only if PrepareForWinUsb succeeded first.
    node.has_interface = node.prepared;
    if (node.leaves_after_install) node.present = false;
    return InstallResult::Installed;
}

UninstallResult FakePnp::Uninstall(const std::wstring& id, uint32_t& error) {
    calls.push_back("uninstall " + Utf8(id));
    auto it = nodes.find(id);
    if (it == nodes.end()) return UninstallResult::Gone;
    if (it->second.uninstall_error) {
        error = it->second.uninstall_error;
        return UninstallResult::Failed;
    }
    // A node that is not present goes with its driver; a present one comes back at re-enumeration.
    if (!it->second.present) {
        nodes.erase(it);
    } else {
        it->second.service.clear();
        it->second.has_interface = false;
        it->second.prepared = false;
    }
    return UninstallResult::Done;
}

void FakePnp::ReenumerateRoot() {
    calls.push_back("reenumerate");
    for (auto& [id, node] : nodes) {
        if (node.present && node.service.empty()) node.service = L"WUDFWpdMtp";
    }
}

bool FakePnp::IsPresent(const std::wstring& id) {
    auto it = nodes.find(id);
    return it != nodes.end() && it->second.present;
}

std::wstring FakePnp::HandshakeInterfacePath(const std::wstring& id) {
    auto it = nodes.find(id);
    // The path is the id behind a four-character prefix, which GetProtocol strips off again.
    if (it == nodes.end() || !it->second.present || !it->second.has_interface) return {};
    return L"\\\\?\\" + id;
}

std::optional<std::optional<uint16_t>> FakePnp::GetProtocol(const std::wstring& path) {
    calls.push_back("get protocol");
    // substr(4) removes that prefix to find the node again.
    auto it = nodes.find(path.substr(4));
    if (it == nodes.end() || !it->second.present) return std::nullopt;
    // This can be nullopt when the interface cannot be opened, an empty inner value when the
    // transfer failed, or a version.
    return it->second.protocol;
}

int FakePnp::Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

uint32_t FakeClaimStore::Read(const std::wstring& id) {
    auto it = values.find(id);
    // A missing id reads as 0, the same state that Write(…, 0) erases.
    return it == values.end() ? 0 : it->second;
}

void FakeClaimStore::Write(const std::wstring& id, uint32_t state) {
    // State 0 is never stored, so ListWithState(0) is always empty.
    if (state == 0) {
        values.erase(id);
    } else {
        values[id] = state;
    }
}

std::vector<std::wstring> FakeClaimStore::ListWithState(uint32_t state) {
    std::vector<std::wstring> out;
    for (const auto& [id, value] : values) {
        if (value == state) out.push_back(id);
    }
    return out;
}

bool FakeClaimStore::DeleteAll(long& error) {
    // With delete_error set, the records stay and deleted stays false.
    if (delete_error) {
        error = delete_error;
        return false;
    }
    values.clear();
    deleted = true;
    return true;
}

} // namespace quillspring::keeper::testing
