/*
 * Fakes the software-device API for tests. Create records the info and picks the next scripted
 * attempt for its instance id, then either fails or returns a new handle and starts the callback
 * on a thread of its own. Each attempt's states sit under its device path and are walked by
 * LocatePresent one poll at a time. Close and the destructor join the callback thread, so no
 * callback outlives the device.
 */
#include "service/testing/fake_software_devices.h"

namespace quillspring::keeper::testing {

FakeSoftwareDevices::~FakeSoftwareDevices() {
    // Destroying a std::thread that is still joinable calls std::terminate, so any thread left
    // running is joined here.
    for (auto& [handle, live] : live_) {
        if (live.callback.joinable()) live.callback.join();
    }
}

HResult FakeSoftwareDevices::Create(const SwCreateInfo& info,
                                    std::function<void(HResult, const std::wstring&)> on_created,
                                    SwHandle& handle) {
    created.push_back(info);
    const std::vector<FakeSwAttempt>& script = scripts[info.instance_id];
    const size_t n = attempts_[info.instance_id]++;
    FakeSwAttempt attempt =
        n < script.size() ? script[n] : (script.empty() ? FakeSwAttempt{} : script.back());
    if (attempt.path.empty()) attempt.path = L"SWD\\" + info.instance_id + L"\\" + info.instance_id;
    // A failed create gets no handle, no live entry and no close record.
    if (attempt.create_hr < 0) return attempt.create_hr;
    handle = next_++;
    // A retry with the same path replaces the earlier attempt's states and starts its polls again
    // from the first.
    current_[attempt.path] = attempt;
    polls_[attempt.path] = 0;
    Live& live = live_[handle];
    live.id = info.instance_id;
    if (attempt.callback) {
        live.callback =
            std::thread([on_created, attempt] { on_created(attempt.callback_hr, attempt.path); });
    }
    return 0;
}

void FakeSoftwareDevices::Close(SwHandle handle) {
    auto it = live_.find(handle);
    if (it == live_.end()) return;
    // Joining first guarantees that the callback has finished before the device counts as closed.
    if (it->second.callback.joinable()) it->second.callback.join();
    closed.push_back(it->second.id);
    live_.erase(it);
}

std::optional<DevNodeStatus> FakeSoftwareDevices::LocatePresent(const std::wstring& path) {
    auto it = current_.find(path);
    // No scripted attempt for the path, or an empty states list, means the node is not found.
    if (it == current_.end() || it->second.states.empty()) return std::nullopt;
    const size_t n = polls_[path]++;
    const auto& states = it->second.states;
    // With states {a, b, c}, polls 0, 1 and 2 return a, b and c, and every later poll returns c.
    return states[std::min(n, states.size() - 1)];
}

bool FakeSoftwareDevices::IsDriverPackageStaged(const std::wstring& inf_name) {
    for (const std::wstring& s : staged) {
        if (s == inf_name) return true;
    }
    return false;
}

std::vector<std::wstring> FakeSoftwareDevices::Plugged() const {
    std::vector<std::wstring> out;
    for (const auto& [handle, live] : live_) out.push_back(live.id);
    return out;
}

} // namespace quillspring::keeper::testing
