#include "host/transport/socket_sessions.h"

#include <algorithm>

#include "host/transport/sealed_device_sender.h"

namespace quillspring {

std::atomic<int> ActiveSocketSessions{0};
std::atomic<int> HeldSocketSessions{0};
std::atomic<bool> WifiListenerUp{false};

namespace {

constexpr uint8_t kByeMessage[] = {0x09, 0x00, 0x00, 0x00, 0x00};

} // namespace

bool SocketSessionRegistry::SetListener(SessionSocket listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    listener_ = listener;
    return true;
}

void SocketSessionRegistry::CloseListener() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ == kNoSessionSocket) return;
    close_listener_(listener_);
    listener_ = kNoSessionSocket;
}

SocketSessionRegistry::EntryId SocketSessionRegistry::Add(SessionSocket device,
                                                          SessionStream stream, int* n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return kNoEntry;
    Entry entry;
    entry.id = next_id_++;
    entry.device = device;
    entry.device_stream = std::move(stream);
    entries_.push_back(std::move(entry));
    const int count = ++ActiveSocketSessions;
    if (n) *n = count;
    return entries_.back().id;
}

SocketSessionRegistry::Entry* SocketSessionRegistry::Find(EntryId id) {
    for (Entry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

void SocketSessionRegistry::SetSender(EntryId id, SealedDeviceSender* sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = Find(id)) entry->sender = sender;
}

void SocketSessionRegistry::SetDriverSocket(EntryId id, SessionStream driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = Find(id)) entry->driver = std::move(driver);
}

void SocketSessionRegistry::SetClientName(EntryId id, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = Find(id)) entry->client_name = std::move(name);
}

void SocketSessionRegistry::SetPeerVersion(EntryId id, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = Find(id)) entry->peer_version = std::move(text);
}

void SocketSessionRegistry::SetRelaying(EntryId id, std::shared_ptr<std::atomic<bool>> request) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = Find(id);
    if (!entry) return;
    // Stopped while the session was getting ready: it ends at its first boundary.
    if (stopped_) request->store(true);
    entry->bye_request = std::move(request);
}

void SocketSessionRegistry::ClearRelaying(EntryId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = Find(id)) entry->bye_request.reset();
}

void SocketSessionRegistry::ClearSender(EntryId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = Find(id)) entry->sender = nullptr;
}

int SocketSessionRegistry::Remove(EntryId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [id](const Entry& entry) { return entry.id == id; });
    if (it == entries_.end()) return ActiveSocketSessions.load();
    if (it->device_stream) it->device_stream->Close();
    if (it->driver) it->driver->Close();
    entries_.erase(it);
    removed_.notify_all();
    return --ActiveSocketSessions;
}

bool SocketSessionRegistry::SayBye(Entry& entry) {
    if (entry.bye_request) {
        entry.bye_request->store(true);
        return true;
    }
    if (entry.sender) (void)entry.sender->Send(kByeMessage);
    return false;
}

void SocketSessionRegistry::ShutSockets(const Entry& entry) {
    if (entry.device_stream) entry.device_stream->Abort();
    if (entry.driver) entry.driver->Abort();
}

void SocketSessionRegistry::EndSessions(const std::function<bool(const Entry&)>& which) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<EntryId> relaying;
    for (Entry& entry : entries_) {
        if (!which(entry)) continue;
        if (SayBye(entry)) {
            relaying.push_back(entry.id);
        } else {
            ShutSockets(entry);
        }
    }
    if (relaying.empty()) return;
    // A relay puts its Bye in at the next message end the driver sends and then ends by itself.
    // One whose driver stays quiet gets its driver link shut: the relay then says Bye when the
    // stream stands between messages. Whatever still runs after that loses its device socket too.
    auto any_left = [&] {
        return std::any_of(relaying.begin(), relaying.end(),
                           [&](EntryId id) { return Find(id) != nullptr; });
    };
    removed_.wait_for(lock, kSessionByeGrace, [&] { return !any_left(); });
    for (EntryId id : relaying) {
        if (Entry* entry = Find(id); entry && entry->driver) entry->driver->Abort();
    }
    removed_.wait_for(lock, kSessionByeGrace, [&] { return !any_left(); });
    for (EntryId id : relaying) {
        if (Entry* entry = Find(id)) ShutSockets(*entry);
    }
}

void SocketSessionRegistry::StopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        if (listener_ != kNoSessionSocket) {
            close_listener_(listener_);
            listener_ = kNoSessionSocket;
        }
    }
    EndSessions([](const Entry&) { return true; });
}

bool SocketSessionRegistry::Disconnect(EntryId id) {
    bool found = false;
    EndSessions([&](const Entry& entry) {
        const bool match = entry.id == id;
        found = found || match;
        return match;
    });
    return found;
}

std::vector<SocketSessionView> SocketSessionRegistry::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SocketSessionView> views;
    for (const Entry& entry : entries_) {
        views.push_back({entry.device, entry.driver != nullptr, entry.client_name,
                         entry.peer_version, entry.id});
    }
    return views;
}

bool SocketSessionRegistry::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

} // namespace quillspring
