/*
 * Hands each transport the factory opens the next queued step: null for an unreachable step or an
 * empty script, otherwise a transport that replays the step's answer bytes and records what the
 * host sends. The steps, the per-connection records and the receive hook live in one State shared
 * by the service, the factory closure and every transport, so a transport may outlive the service
 * object. Every access to State takes its mutex, and the getters copy results out under it.
 */
#include "host/usbmux/testing/scripted_usbmux_service.h"

#include <cstring>

namespace quillspring::testing {

struct ScriptedUsbmuxService::State {
    struct Step {
        bool reachable = true;
        bool failSends = false;
        std::vector<uint8_t> answer;
    };
    // A connection's index is its order of opening; received counts only the bytes of Receive
    // calls that succeeded.
    struct Connection {
        std::vector<uint8_t> sent;
        size_t received = 0;
    };

    mutable std::mutex mutex;
    std::deque<Step> script;
    std::vector<Connection> connections;
    std::function<void()> onReceive;
    // Transports made minus transports destroyed; unreachable steps never add to it.
    int alive = 0;
};

namespace {

class ScriptedTransport final : public IUsbmuxTransport {
public:
    using State = ScriptedUsbmuxService::State;

    ScriptedTransport(std::shared_ptr<State> state, size_t index, State::Step step)
        : state_(std::move(state)), index_(index), step_(std::move(step)) {}

    ~ScriptedTransport() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->alive;
    }

    bool Send(const uint8_t* data, size_t n) override {
        // A failing step records nothing, so Sent() shows an empty entry for this connection.
        if (step_.failSends) return false;
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Indexed rather than held by reference, because later connections push_back and may
        // reallocate the vector.
        auto& sent = state_->connections[index_].sent;
        sent.insert(sent.end(), data, data + n);
        return true;
    }

    bool Receive(uint8_t* buffer, size_t n) override {
        // The hook is copied under the lock and run outside it, so it may call the service's own
        // locking methods without deadlocking on the non-recursive mutex.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            hook = state_->onReceive;
        }
        if (hook) hook();
        // All or nothing: with 5 answer bytes left and 16 asked, this returns false and position_
        // stays put; position_ never passes the size, so the subtraction cannot wrap.
        if (step_.answer.size() - position_ < n) return false;
        std::memcpy(buffer, step_.answer.data() + position_, n);
        position_ += n;
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->connections[index_].received += n;
        return true;
    }

private:
    std::shared_ptr<State> state_;
    size_t index_;
    State::Step step_;
    size_t position_ = 0;
};

} // namespace

ScriptedUsbmuxService::ScriptedUsbmuxService() : state_(std::make_shared<State>()) {}

void ScriptedUsbmuxService::Unreachable() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Step step;
    step.reachable = false;
    state_->script.push_back(std::move(step));
}

void ScriptedUsbmuxService::Answer(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Step step;
    step.answer = std::move(bytes);
    state_->script.push_back(std::move(step));
}

void ScriptedUsbmuxService::FailSends() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Step step;
    step.failSends = true;
    state_->script.push_back(std::move(step));
}

void ScriptedUsbmuxService::OnReceive(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onReceive = std::move(hook);
}

UsbmuxTransportFactory ScriptedUsbmuxService::Factory() {
    // The closure holds state_ by value, so a transport it returns keeps State alive past the
    // service.
    return [state = state_]() -> std::unique_ptr<IUsbmuxTransport> {
        std::lock_guard<std::mutex> lock(state->mutex);
        // An exhausted script behaves like a service that went away.
        if (state->script.empty()) return nullptr;
        State::Step step = std::move(state->script.front());
        state->script.pop_front();
        // A consumed unreachable step adds no connection entry, so opened() counts only transports
        // actually handed out.
        if (!step.reachable) return nullptr;
        state->connections.push_back({});
        ++state->alive;
        // The new transport's index is the entry just appended.
        return std::make_unique<ScriptedTransport>(state, state->connections.size() - 1,
                                                   std::move(step));
    };
}

bool ScriptedUsbmuxService::Exhausted() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->script.empty();
}

int ScriptedUsbmuxService::opened() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->connections.size());
}

int ScriptedUsbmuxService::alive() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->alive;
}

std::vector<std::vector<uint8_t>> ScriptedUsbmuxService::Sent() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& c : state_->connections) sent.push_back(c.sent);
    return sent;
}

std::vector<size_t> ScriptedUsbmuxService::Received() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<size_t> received;
    for (const auto& c : state_->connections) received.push_back(c.received);
    return received;
}

} // namespace quillspring::testing
