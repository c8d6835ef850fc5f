/*
 * Runs the LAN tier. WifiListenerThread listens on the configured port, publishes the bound port,
 * loads the identity and starts advertising, then AcceptLoop gives each accepted socket a thread
 * of its own. That thread adds the socket to the session registry and runs Wi-Fi admission. If the
 * socket is admitted, it waits for the client's start, then dials or holds the driver and relays.
 * Every connection thread of one listener run shares the approval and silent-session gates held in
 * ListenerShared. On exit the advertiser stops, the port is cleared, the listener is aborted, all
 * threads are joined and the thread waits for the active sessions to reach zero.
 */
#include "host/transport/wifi_listener_win.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text_kit.h"
#include "host/base/log.h"
#include "host/discovery/dns_sd_records.h"
#include "host/discovery/lan_advertiser.h"
#include "host/pairing/wifi_admission_win.h"
#include "host/transport/pairing_qr_key.h"
#include "host/transport/socket_channel.h"

namespace quillspring {
namespace {

// Read through WifiListeningPort from other threads; it is 0 while no listener is up.
std::atomic<uint16_t> g_listening_port{0};

struct ListenerShared {
    explicit ListenerShared(const WifiListenerConfig& c) : config(c) {}
    // Held by value, so the connection threads read a copy that lives as long as this object.
    const WifiListenerConfig config;
    ApprovalGate approvals;
    SilentSessionGate silent;
};

// The connection threads stay joinable and are joined once they have ended. A detached thread
// that ends at once (a peer that connects and resets) races the C runtime's own detach of it,
// which can hand the next new thread a start record already taken back.
class ConnectionThreads {
public:
    // Blocks until every connection thread has ended.
    ~ConnectionThreads() { JoinAll(); }

    // Throws std::system_error when no thread can be started; the socket is then the caller's.
    void Start(ListenerShared& shared, SOCKET s, const std::string& peer_address) {
        // Set by the thread after Serve returns, so JoinEnded can pick out finished threads
        // without blocking on running ones.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // push_back needs no allocation after the thread exists. A throw at that point would
        // destroy a joinable std::thread, and that terminates the process.
        threads_.reserve(threads_.size() + 1); // so that a started thread is never dropped
        // shared is captured by reference and must outlive the thread. The socket, peer address
        // and flag are captured by copy.
        threads_.push_back({std::thread([&shared, s, peer_address, ended] {
                                Serve(shared, s, peer_address);
                                *ended = true;
                            }),
                            ended});
    }

    // Joins the threads that have ended; how many are still running.
    size_t JoinEnded() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (*it->ended) {
                // The flag is set as the thread's body finishes, so this join returns at once or
                // nearly so.
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        // Example: with three threads where one has set its flag, that one is joined and 2 is
        // returned for AcceptLoop to compare against max_connections.
        return threads_.size();
    }

    void JoinAll() {
        // Joins each thread in turn, whether or not it has finished.
        for (Running& running : threads_) running.thread.join();
        threads_.clear();
    }

private:
    static void Serve(ListenerShared& shared, SOCKET s, const std::string& peer_address);

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Running> threads_;
};

// An admitted connection: its first bytes, then the driver and the session.
void ServeAdmitted(ListenerShared& shared, IStreamSocket& device,
                   SocketSessionRegistry::EntryId entry, const AdmissionResult& admission) {
    const WifiListenerConfig& config = shared.config;
    SocketChannel channel(device);
    SealedDeviceSender sender(channel, admission.keys.h2c, admission.encrypted);
    RecordOpener opener(admission.keys.c2h);
    // The sender stays registered with the entry for this scope, so it is unregistered before
    // Serve removes the entry.
    const SocketSessionRegistry::SenderRegistration registered(*config.tier.registry, entry,
                                                               sender);
    // Filled by AwaitSocketClientStart and moved into the relay, so bytes read during the wait
    // reach it.
    std::vector<uint8_t> held;
    // If the wait does not succeed, nothing is dialled and control returns to Serve, which removes
    // the entry.
    if (AwaitSocketClientStart(channel, sender, opener, admission.encrypted,
                               config.host_transports(), held,
                               SocketWaitSeams(device, config.tier.quit))) {
        DialOrHoldThenRelay(config.tier, {device,
                                          entry,
                                          channel,
                                          sender,
                                          opener,
                                          admission.encrypted,
                                          admission.label.c_str(),
                                          "[bridge] wifi:",
                                          " (driver down / pool full?)",
                                          std::move(held),
                                          {},
                                          &shared.silent});
    }
}

void ConnectionThreads::Serve(ListenerShared& shared, SOCKET s, const std::string& peer_address) {
    const WifiListenerConfig& config = shared.config;
    const std::shared_ptr<IStreamSocket> device = AdoptDeviceSocket(s);
    SocketSessionRegistry& registry = *config.tier.registry;
    int n = 0;
    // Add returns kNoEntry once the registry is stopped. Otherwise n is the active count including
    // this session.
    const auto entry = registry.Add(device, &n, peer_address);
    if (entry == SocketSessionRegistry::kNoEntry) {
        device->Close(); // the host is stopping
    } else {
        HostLog("[bridge] wifi: device connected (%d session%s active)\n", n, n == 1 ? "" : "s");
        // current_identity is optional; without it, admission gets a null identity.
        const HostIdentity* identity =
            config.current_identity ? config.current_identity() : nullptr;
        const AdmissionRequest request{identity, config.enc_required, PairingQrKey(),
                                       static_cast<int64_t>(std::time(nullptr))};
        const AdmissionResult admission =
            AdmitWifiSocket(s, *device, request, shared.approvals, config.pairing);
        if (admission.admitted) ServeAdmitted(shared, *device, entry, admission);
        // Runs whether or not admission succeeded, so each entry added here is taken out again. m
        // is what remains.
        const int m = registry.Remove(entry);
        HostLog("[bridge] wifi: session ended; %d still active\n", m);
    }
}

void StartAdvertising(const WifiListenerConfig& config, uint16_t port) {
    // Without an advertiser the tier still listens but is not announced.
    if (!config.advertiser) return;
    const HostIdentity* identity = config.current_identity ? config.current_identity() : nullptr;
    // With an identity, the TXT records carry its fingerprint. Start's result is ignored.
    const TxtRecords txt = identity ? MakeTxtRecords(false, true, identity->fingerprint())
                                    : MakeDefaultTxtRecords(false);
    (void)config.advertiser->Start(port, txt, "");
}

// Accepts until quit or until the tray aborted the listening socket. Other accept failures (a peer
// that reset before it was accepted, a short lack of buffers or handles) pause and go on.
void AcceptLoop(ListenerShared& shared, IListeningSocket& listener,
                ConnectionThreads& connections) {
    const WifiListenerConfig& config = shared.config;
    // Each kind of failure is logged only once per listener run, so repeated resets or refusals
    // log one line each.
    OnceFlag accept_failure_logged;
    OnceFlag cap_logged;
    while (!config.tier.quit()) {
        const AcceptResult accepted = listener.Accept();
        // Runs after every accept, whether it failed or not, so the count checked against the cap
        // is current.
        const size_t running = connections.JoinEnded();
        if (accepted.socket == kInvalidSocketHandle) {
            // A failure after quit or after the registry stopped means the listener was aborted,
            // and the loop ends.
            if (config.tier.quit() || config.tier.registry->stopped()) break;
            if (accept_failure_logged.First()) {
                HostLog("[bridge] wifi: accept failed (%lu); still listening\n",
                        static_cast<unsigned long>(accepted.error));
            }
            // The pause keeps a failure that repeats from spinning the thread.
            Sleep(100);
            continue;
        }
        // Example: with max_connections 4 and four threads running, a fifth socket is closed at
        // once. Once one thread has ended and been joined, the next accept is served.
        if (running >= static_cast<size_t>(config.max_connections)) {
            listener.CloseAccepted(accepted.socket);
            if (cap_logged.First()) {
                HostLog("[bridge] wifi: too many open LAN connections; refusing new ones until "
                        "some end\n");
            }
            continue;
        }
        // Start throws std::system_error if no thread can start; the socket is still this loop's,
        // so it is closed here.
        try {
            connections.Start(shared, static_cast<SOCKET>(accepted.socket), accepted.peer_address);
        } catch (const std::system_error& e) {
            HostLog("[bridge] wifi: no thread for a new LAN connection (%d); closing it\n",
                    e.code().value());
            listener.CloseAccepted(accepted.socket);
        }
    }
}

} // namespace

uint16_t WifiListeningPort() {
    return g_listening_port.load();
}

void WifiListenerThread(const WifiListenerConfig& config) {
    // A backlog of 8 pending connections.
    ListenResult listen = Listen(ListenAddress::Any, config.port, 8);
    if (!listen.socket) {
        if (listen.failedStep == ListenStep::BindListen) {
            HostLog("[bridge] wifi: bind/listen on :%u failed (%lu); LAN pairing disabled\n",
                    static_cast<unsigned>(config.port), static_cast<unsigned long>(listen.error));
        } else {
            HostLog("[bridge] wifi: socket() failed (%lu)\n",
                    static_cast<unsigned long>(listen.error));
        }
        return;
    }
    const std::shared_ptr<IListeningSocket> listener = std::move(listen.socket);
    // The port is read back from the socket rather than taken from config.
    const uint16_t port = listener->Port();
    // SetListener fails once the host has stopped. The listener then goes when its last shared
    // pointer does.
    if (!config.tier.registry->SetListener(listener)) return; // the host stopped first
    g_listening_port = port;
    WifiListenerUp = true;
    HostLog("[bridge] wifi: listening for LAN devices on 0.0.0.0:%u (fan-out)\n",
            static_cast<unsigned>(port));
    // The identity is loaded before advertising, so the TXT records can carry its fingerprint.
    if (config.load_identity) config.load_identity();
    StartAdvertising(config, port);

    ListenerShared shared(config);
    ConnectionThreads connections; // joined before shared goes
    AcceptLoop(shared, *listener, connections);

    // Advertising stops and the published port and up flag are cleared before the listener is
    // released and aborted, and the connection threads are joined after that.
    if (config.advertiser) config.advertiser->Stop();
    WifiListenerUp = false;
    g_listening_port = 0;
    config.tier.registry->ReleaseListener();
    listener->Abort();
    connections.JoinAll();
    while (ActiveSocketSessions.load() > 0) Sleep(20);
}

} // namespace quillspring
