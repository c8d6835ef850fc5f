// A small Plug and Play model for the phone claimer's tests: USB device nodes with their driver
// service, presence and accessory-handshake interface, the answer each gives to GET_PROTOCOL, and
// knobs for every failure; plus claim records in memory. Every call is recorded in order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/usb_claim.h"

namespace quillspring::keeper::testing {

struct FakeNode {
    bool present = true;
    std::wstring service = L"WUDFWpdMtp";
    std::vector<std::wstring> compatible_ids = {L"USB\\Class_06", L"USB\\MS_COMP_MTP"};
    // GET_PROTOCOL: the protocol version, nullopt inside for a failed transfer, nullopt for an
    // interface that cannot be opened.
    std::optional<std::optional<uint16_t>> protocol = std::optional<uint16_t>(2);
    uint32_t prepare_error = 0;
    InstallResult install = InstallResult::Installed;
    uint32_t install_error = 0;
    uint32_t uninstall_error = 0;
    bool leaves_after_install = false; // the host switches it to accessory mode at once
    bool has_interface = false;
    bool prepared = false;
};

class FakePnp final : public IPhoneDeviceLayer {
public:
    std::map<std::wstring, FakeNode> nodes;
    std::vector<std::string> calls;

    std::vector<UsbDeviceEntry> ListUsbDevices() override;
    uint32_t PrepareForWinUsb(const std::wstring& id) override;
    InstallResult InstallWinUsb(const std::wstring& id, uint32_t& error) override;
    UninstallResult Uninstall(const std::wstring& id, uint32_t& error) override;
    void ReenumerateRoot() override;
    bool IsPresent(const std::wstring& id) override;
    std::wstring HandshakeInterfacePath(const std::wstring& id) override;
    std::optional<std::optional<uint16_t>> GetProtocol(const std::wstring& path) override;

    int Count(const std::string& call) const;
};

class FakeClaimStore final : public IClaimStore {
public:
    std::map<std::wstring, uint32_t> values;
    bool deleted = false;
    long delete_error = 0;

    uint32_t Read(const std::wstring& id) override;
    void Write(const std::wstring& id, uint32_t state) override;
    std::vector<std::wstring> ListWithState(uint32_t state) override;
    bool DeleteAll(long& error) override;
};

} // namespace quillspring::keeper::testing
