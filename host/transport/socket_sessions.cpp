/*
 * Keeps the process's live socket sessions and the LAN listener behind one mutex, and ends them
 * for the tray. A session's thread adds its entry, attaches its driver socket, its sender and,
 * while relaying, a bye-request flag, and its Remove closes both sockets. EndSessions picks
 * entries under the mutex but sends Byes and aborts sockets only after releasing it. An entry that
 * is not relaying gets its Bye and aborts at once. A relaying entry only has its flag set, then
 * gets two grace waits: after the first its driver socket is aborted, after the second both its
 * sockets are aborted and no Bye is sent for it by the registry.
 */
#include "host/transport/socket_sessions.h"

#include <algorithm>
#include <string_view>

#include "host/transport/sealed_device_sender.h"

namespace quillspring {

// Add increments it and Remove decrements it, each under the registry mutex, and each hands back
// the value after its own change.
std::atomic<int> ActiveSocketSessions{0};
std::atomic<int> HeldSocketSessions{0};
std::atomic<bool> WifiListenerUp{false};

namespace {

// Sent as-is through an entry's sender by ByeAndShut; a failed send is ignored because the sockets
// are aborted right after.
constexpr uint8_t kByeMessage[] = {0x09, 0x00, 0x00, 0x00, 0x00};

// The tray shows the address as it is: only dotted-decimal text is kept.
bool IsDottedIPv4Text(std::string_view text) {
    return !text.empty() && text.size() <= 15 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
}

// Checks done first, then returns once done holds after a notify on changed, or after grace; the
// lock is held on return either way.
void SteadyGraceWait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     std::chrono::milliseconds grace, const std::function<bool()>& done) {
    changed.wait_for(lock, grace, done);
}

} // namespace

SocketSessionRegistry::SocketSessionRegistry() : SocketSessionRegistry(SteadyGraceWait) {}

SocketSessionRegistry::SocketSessionRegistry(GraceWait grace_wait)
    : grace_wait_(grace_wait ? std::move(grace_wait) : GraceWait(SteadyGraceWait)) {}

bool SocketSessionRegistry::SetListener(std::shared_ptr<IListeningSocket> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    listener_ = std::move(listener);
    return true;
}

void SocketSessionRegistry::ReleaseListener() {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_.reset();
}

SocketSessionRegistry::EntryId SocketSessionRegistry::Add(SessionStream device, int* n,
                                                          std::string peer_address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refusing once stopped keeps a late session out of a sweep that has already run; the count is
    // left unchanged.
    if (stopped_) return kNoEntry;
    Entry entry;
    // Ids start at 1 and only grow, so kNoEntry (0) never names an entry and a removed id is not
    // handed out again.
    entry.id = next_id_++;
    entry.device_stream = std::move(device);
    if (IsDottedIPv4Text(peer_address)) entry.peer_address = std::move(peer_address);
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

void SocketSessionRegistry::ClearSender(EntryId id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits until every tray Bye that copied this sender has been sent; Remove also notifies, so
    // an entry already gone ends the wait too.
    changed_.wait(lock, [&] {
        const Entry* entry = Find(id);
        return !entry || entry->byes_in_flight == 0;
    });
    if (Entry* entry = Find(id)) entry->sender = nullptr;
}

SocketSessionRegistry::SenderRegistration::SenderRegistration(SocketSessionRegistry& registry,
                                                              EntryId id,
                                                              SealedDeviceSender& sender)
    : registry_(registry), id_(id) {
    registry_.SetSender(id_, &sender);
}

SocketSessionRegistry::SenderRegistration::~SenderRegistration() {
    registry_.ClearSender(id_);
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

int SocketSessionRegistry::Remove(EntryId id) {
    SessionStream device;
    SessionStream driver;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [id](const Entry& entry) { return entry.id == id; });
        // An unknown id changes nothing and just reports the current count.
        if (it == entries_.end()) return ActiveSocketSessions.load();
        device = std::move(it->device_stream);
        driver = std::move(it->driver);
        entries_.erase(it);
        count = --ActiveSocketSessions;
        changed_.notify_all();
    }
    // Close waits for calls still inside the socket, so it is not made under the mutex.
    if (device) device->Close();
    if (driver) driver->Close();
    return count;
}

void SocketSessionRegistry::ByeAndShut(const Ending& ending) {
    if (ending.sender) {
        (void)ending.sender->Send(kByeMessage);
        std::lock_guard<std::mutex> lock(mutex_);
        if (Entry* entry = Find(ending.id)) --entry->byes_in_flight;
        changed_.notify_all();
    }
    // Abort wakes the session's blocked calls; closing is left to Remove on the session's thread.
    if (ending.device_stream) ending.device_stream->Abort();
    if (ending.driver) ending.driver->Abort();
}

std::vector<SocketSessionRegistry::Ending>
SocketSessionRegistry::StillRelaying(const std::vector<EntryId>& relaying) {
    std::vector<Ending> left;
    for (EntryId id : relaying) {
        if (const Entry* entry = Find(id)) {
            // The sender is left null, so a later ByeAndShut for a relay only aborts its sockets
            // and the Bye stays the relay's own.
            left.push_back({id, nullptr, entry->device_stream, entry->driver});
        }
    }
    return left;
}

void SocketSessionRegistry::EndSessions(const std::function<bool(const Entry&)>& which) {
    std::vector<Ending> now;
    std::vector<EntryId> relaying;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& entry : entries_) {
            if (!which(entry)) continue;
            // Only flagged here; its sockets stay open so the relay can put its Bye in at the next
            // message boundary.
            if (entry.bye_request) {
                entry.bye_request->store(true);
                relaying.push_back(entry.id);
                continue;
            }
            // Counted under the mutex so ClearSender cannot withdraw this sender before ByeAndShut
            // has used it.
            if (entry.sender) ++entry.byes_in_flight;
            now.push_back({entry.id, entry.sender, entry.device_stream, entry.driver});
        }
    }
    for (const Ending& ending : now) ByeAndShut(ending);
    if (relaying.empty()) return;

    // A relay puts its Bye in at the next message end the driver sends and then ends by itself.
    // One whose driver stays quiet gets its driver link shut: the relay then says Bye when the
    // stream stands between messages. Whatever still runs after that loses its device socket too.
    std::vector<Ending> left;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto all_gone = [&] { return StillRelaying(relaying).empty(); };
        // Returns as soon as every flagged entry has been removed, else after kSessionByeGrace
        // (250 ms).
        grace_wait_(changed_, lock, kSessionByeGrace, all_gone);
        left = StillRelaying(relaying);
    }
    for (const Ending& ending : left) {
        // With its driver link gone, a relay standing between messages can still send its Bye to
        // the device and end.
        if (ending.driver) ending.driver->Abort();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto all_gone = [&] { return StillRelaying(relaying).empty(); };
        // A second wait of up to 250 ms, so a quiet relay is held at most about 500 ms before both
        // its sockets are aborted.
        grace_wait_(changed_, lock, kSessionByeGrace, all_gone);
        left = StillRelaying(relaying);
    }
    for (const Ending& ending : left) ByeAndShut(ending);
}

void SocketSessionRegistry::StopAll() {
    std::shared_ptr<IListeningSocket> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the sweep: a later Add refuses, and a session reaching SetRelaying afterwards
        // finds its flag already set.
        stopped_ = true;
        listener = std::move(listener_);
    }
    if (listener) listener->Abort();
    EndSessions([](const Entry&) { return true; });
}

bool SocketSessionRegistry::Disconnect(EntryId id) {
    bool found = false;
    EndSessions([&](const Entry& entry) {
        const bool match = entry.id == id;
        // Records whether any entry matched; the same filter chooses which entries the sweep ends.
        found = found || match;
        return match;
    });
    return found;
}

std::vector<SocketSessionView> SocketSessionRegistry::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SocketSessionView> views;
    views.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        // driver_dialled means a driver socket is attached; relaying means a bye-request flag is
        // set.
        views.push_back({entry.id, entry.driver != nullptr, entry.bye_request != nullptr,
                         entry.client_name, entry.peer_version, entry.peer_address});
    }
    return views;
}

bool SocketSessionRegistry::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

SocketSessionRegistry& SocketSessions() {
    // A function-local static: built on first call, with initialisation the language makes
    // thread-safe.
    static SocketSessionRegistry registry;
    return registry;
}

} // namespace quillspring
