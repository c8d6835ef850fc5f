// A software-device API for tests: each instance id follows a script, attempt by attempt (the
// create result, whether and how the creation callback comes, the path, the node's states). The
// callback runs on a thread of the fake's own; Close joins it, as the platform promises that no
// callback runs after the close returns. Every create and close is recorded.
#pragma once

#include <map>
#include <thread>

#include "service/software_devices.h"

namespace quillspring::keeper::testing {

struct FakeSwAttempt {
    HResult create_hr = 0;
    bool callback = true;
    HResult callback_hr = 0;
    std::wstring path{};                 // default: SWD\<id>\<id>
    std::vector<DevNodeStatus> states{}; // one per poll, the last repeats; empty: not found
};

class FakeSoftwareDevices final : public ISoftwareDeviceApi {
public:
    ~FakeSoftwareDevices() override;

    std::map<std::wstring, std::vector<FakeSwAttempt>> scripts; // by instance id
    std::vector<std::wstring> staged;
    std::vector<SwCreateInfo> created;
    std::vector<std::wstring> closed; // instance ids in order

    HResult Create(const SwCreateInfo& info,
                   std::function<void(HResult, const std::wstring&)> on_created,
                   SwHandle& handle) override;
    void Close(SwHandle handle) override;
    std::optional<DevNodeStatus> LocatePresent(const std::wstring& path) override;
    bool IsDriverPackageStaged(const std::wstring& inf_name) override;

    std::vector<std::wstring> Plugged() const; // created and not closed

private:
    struct Live {
        std::wstring id;
        std::thread callback;
    };
    std::map<SwHandle, Live> live_;
    std::map<std::wstring, size_t> attempts_;
    std::map<std::wstring, FakeSwAttempt> current_; // by path
    std::map<std::wstring, size_t> polls_;
    SwHandle next_ = 1;
};

} // namespace quillspring::keeper::testing
