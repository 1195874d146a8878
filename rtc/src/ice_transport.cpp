#include "ice_transport.hpp"

#include "log.hpp"
#include "netloop.hpp"
#include "sdp.hpp"

#include <gio/gio.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {

namespace {

// libnice paces its checks with a 20 ms timer that it stops only once no check has been in flight
// for its idle time-out (5 s by default). An established connection sends a consent check every
// 4 to 6 s, which starts that wait again: left at 5 s, every idle connection would wake the network
// thread 50 times a second for as long as it lives. Once the pair is chosen, the timer has nothing
// left to wait for but the checks in flight, which keep it running anyway.
constexpr unsigned kIdleTimeoutWhenReadyMs = 200;

// How often the peer watch looks for what has arrived.
constexpr unsigned kWatchIntervalMs = 1000;

// libnice registers its GObject types (the agent's class, its enums) with GObject, which the
// host keeps loaded: were libnice unloaded with us, those types would point into code that is
// gone, and the next copy of the layer the host loads would crash making its first agent. So the
// library that holds libnice is opened once more, never closed and marked not to be unloaded.
void keepLibniceLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&nice_agent_new_full), &info) != 0 && info.dli_fname)
            ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

std::mutex gLocalAddressesMutex;
std::vector<std::string> gLocalAddresses;

std::atomic<bool> gForceRelayWithTurn{false};
std::atomic<testing::SendObserver> gSendObserver{nullptr};

void observeSend(const std::string& ufrag, testing::SendRoad road) {
    if (const testing::SendObserver observer = gSendObserver.load(std::memory_order_relaxed)) observer(ufrag, road);
}

std::vector<std::string> localAddresses() {
    std::lock_guard<std::mutex> lock(gLocalAddressesMutex);
    return gLocalAddresses;
}

const char* typeName(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_HOST: return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
        default: return nullptr;
    }
}

std::string addressText(const NiceAddress* a) {
    char buf[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(a, buf);
    return buf;
}

}  // namespace

namespace testing {
void setLocalAddresses(std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(gLocalAddressesMutex);
    gLocalAddresses = std::move(addresses);
}
void setForceRelayWithTurn(bool on) { gForceRelayWithTurn = on; }
void setSendObserver(SendObserver observer) { gSendObserver = observer; }
}  // namespace testing

IceTransport::IceTransport(std::shared_ptr<NetLoop> loop, bool controlling, Callbacks callbacks)
    : mLoop(std::move(loop)), mCallbacks(std::move(callbacks)), mLife(std::make_shared<Life>()) {
    mLife->transport = this;
    keepLibniceLoaded();
    // Aggressive nomination (no REGULAR_NOMINATION): every check of ours carries USE-CANDIDATE and the
    // controlled side (a browser) selects among the pairs that succeed. libnice's regular nomination,
    // run only by a controlling agent, asserts on pair states that delayed, lost or reordered checks
    // can leave behind, and its g_assert aborts the host. Only UDP remote candidates are accepted
    // (addRemoteCandidate), so libnice never switches a controlling agent back to regular nomination,
    // as it does when a TCP candidate arrives before the checks start.
    // No consent freshness either: with it, libnice takes a peer's "403 Forbidden" answer as consent
    // withdrawn, and its handling of that answer reads a selected pair that may not exist yet and
    // fails a component that a success in the same read then connects again (a g_assert): any
    // listener could take the host down. Our checks still go out every 4 to 6 s as binding requests
    // (keepalive-conncheck) that a live peer answers; the peer watch notices when nothing comes back.
    NiceAgent* agent = nice_agent_new_full(mLoop->context(), NICE_COMPATIBILITY_RFC5245, NiceAgentOption(0));
    if (!agent) throw std::runtime_error("ICE agent creation failed");
    g_object_set(G_OBJECT(agent), "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE,
                 "keepalive-conncheck", TRUE, nullptr);
    std::vector<std::string> addresses = localAddresses();
    if (addresses.empty()) {
        // libnice skips loopback interfaces; on a host (or network namespace) that has
        // nothing else, the loopback address is all there is to offer.
        GList* ips = nice_interfaces_get_local_ips(FALSE);
        if (!ips) addresses.push_back("127.0.0.1");
        g_list_free_full(ips, g_free);
    }
    for (const auto& a : addresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent, &addr);
    }
    mStream = nice_agent_add_stream(agent, 1);
    if (mStream == 0) {
        g_object_unref(agent);
        throw std::runtime_error("ICE stream creation failed");
    }
    nice_agent_set_stream_name(agent, mStream, "audio");
    mUfrag = randomIceString(8);
    mPwd = randomIceString(24);
    nice_agent_set_local_credentials(agent, mStream, mUfrag.c_str(), mPwd.c_str());
    g_signal_connect(G_OBJECT(agent), "new-candidate-full", G_CALLBACK(&IceTransport::onCandidate), this);
    g_signal_connect(G_OBJECT(agent), "candidate-gathering-done", G_CALLBACK(&IceTransport::onGatheringDone), this);
    g_signal_connect(G_OBJECT(agent), "component-state-changed", G_CALLBACK(&IceTransport::onComponentState), this);
    g_signal_connect(G_OBJECT(agent), "new-selected-pair-full", G_CALLBACK(&IceTransport::onSelectedPair), this);
    nice_agent_attach_recv(agent, mStream, 1, mLoop->context(),
                           reinterpret_cast<NiceAgentRecvFunc>(&IceTransport::onReceive), this);
    std::lock_guard<std::mutex> lock(mAgentMutex);
    mAgent = agent;
}

IceTransport::~IceTransport() { shutdown(); }

void IceTransport::shutdown(std::function<void()> afterClose) {
    setDirectRoute(-1, nullptr, 0);
    NiceAgent* agent;
    {
        std::lock_guard<std::mutex> lock(mAgentMutex);
        agent = mAgent;
        mAgent = nullptr;
    }
    if (!agent) {  // already done (on the network thread)
        if (afterClose) afterClose();
        return;
    }
    mShutdown = true;
    mLife->transport = nullptr;
    mLoop->cancelTimer(mWatchTimer);
    g_signal_handlers_disconnect_by_data(G_OBJECT(agent), this);
    {
        // A detach still running on another thread finishes first.
        std::lock_guard<std::mutex> lock(mReceiverMutex);
        if (!mReceiverDetached.exchange(true)) {
            // The sockets stay open until the close below has finished. Without a receiver
            // libnice leaves what arrives unread and GLib reports the socket readable again
            // and again: a reader that drops everything keeps the network thread idle.
            nice_agent_attach_recv(agent, mStream, 1, mLoop->context(), &dropReceived, nullptr);
        } else if (!mStreamRemoved) {
            // Failed, its removal not run yet: a receiver now would have libnice process the late
            // answers that failing stopped, and without one the stream's sockets keep the loop busy.
            mStreamRemoved = true;
            nice_agent_remove_stream(agent, mStream);
        }
    }
    // Releases TURN allocations (a refresh with lifetime 0), then frees the agent and
    // its sockets; the loop runs on for it after its last user has gone. Its end is
    // reported in the calling thread's context: only ours can hold the loop.
    void* hold = mLoop->onLoopThread() ? mLoop->takeCloseHold(std::move(afterClose)) : nullptr;
    nice_agent_close_async(agent, hold ? &onClosed : nullptr, hold);
    g_object_unref(agent);
    if (!hold && afterClose) afterClose();
}

void IceTransport::dropReceived(NiceAgent*, unsigned, unsigned, unsigned, char*, void*) {}

void IceTransport::onClosed(GObject*, GAsyncResult*, void* hold) { NetLoop::releaseCloseHold(hold); }

void IceTransport::gather(const std::vector<ResolvedServer>& servers) {
    NiceAgent* agent = mAgent;
    if (!agent || mReceiverDetached) return;
    bool stunSet = false;
    const bool forceRelay =
        gForceRelayWithTurn && std::any_of(servers.begin(), servers.end(),
                                           [](const ResolvedServer& s) { return s.type == IceServer::Type::Turn; });
    if (forceRelay) g_object_set(G_OBJECT(agent), "force-relay", TRUE, nullptr);
    for (const auto& s : servers) {
        if (s.type == IceServer::Type::Stun) {
            if (stunSet) {
                logWarning("ICE: only one STUN server is used, skipping " + s.label);
                continue;
            }
            g_object_set(G_OBJECT(agent), "stun-server", s.ip.c_str(), "stun-server-port", guint(s.port), nullptr);
            stunSet = true;
            logInfo("ICE: STUN server " + s.label);
        } else {
            if (!nice_agent_set_relay_info(agent, mStream, 1, s.ip.c_str(), s.port, s.username.c_str(),
                                           s.password.c_str(), s.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP)) {
                logWarning("ICE: TURN server " + s.label + " refused");
                continue;
            }
            logInfo(std::string("ICE: TURN server ") + s.label + (s.tcp ? " (tcp)" : " (udp)"));
            if (s.tcp) mTcpRelays = true;
        }
    }
    if (!nice_agent_gather_candidates(agent, mStream)) {
        logError("ICE: candidate gathering could not start");
        if (mCallbacks.gatheringDone) mCallbacks.gatheringDone();
    }
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
    if (!mAgent || mReceiverDetached) return;
    nice_agent_set_remote_credentials(mAgent, mStream, ufrag.c_str(), pwd.c_str());
    if (mState == State::New) {
        mState = State::Checking;
        if (mCallbacks.stateChanged) mCallbacks.stateChanged(mState);
    }
}

bool IceTransport::addRemoteCandidate(const Candidate& c) {
    if (!mAgent || mReceiverDetached || !c.isResolved() || c.transport() != "UDP" || c.component() != 1) return false;
    NiceCandidateType type;
    switch (c.type()) {
        case Candidate::Type::Host: type = NICE_CANDIDATE_TYPE_HOST; break;
        case Candidate::Type::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
        case Candidate::Type::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
        case Candidate::Type::Relayed: type = NICE_CANDIDATE_TYPE_RELAYED; break;
        default: return false;
    }
    NiceCandidate* nc = nice_candidate_new(type);
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->stream_id = mStream;
    nc->component_id = 1;
    nc->priority = c.priority();
    std::strncpy(nc->foundation, c.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
    nc->foundation[NICE_CANDIDATE_MAX_FOUNDATION - 1] = '\0';
    bool ok = nice_address_set_from_string(&nc->addr, c.address().c_str());
    if (ok) {
        nice_address_set_port(&nc->addr, c.port());
        nc->base_addr = nc->addr;
        GSList* list = g_slist_append(nullptr, nc);
        ok = nice_agent_set_remote_candidates(mAgent, mStream, 1, list) > 0;
        g_slist_free(list);
    }
    nice_candidate_free(nc);
    return ok;
}

bool IceTransport::send(const uint8_t* data, size_t size) {
    NiceAgent* agent;
    {
        std::lock_guard<std::mutex> lock(mAgentMutex);
        if (mDirectFd >= 0) {
            // A full send buffer drops the packet, as libnice's own send does.
            const ssize_t sent = ::sendto(mDirectFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&mDirectTo), mDirectToLength);
            observeSend(mUfrag, testing::SendRoad::Direct);
            return sent == ssize_t(size);
        }
        agent = mAgent;
        if (!agent) return false;
        g_object_ref(agent);  // kept alive across a concurrent shutdown
        observeSend(mUfrag, mRelayedPair ? testing::SendRoad::Relayed : testing::SendRoad::OtherThroughLibnice);
    }
    gint r = nice_agent_send(agent, mStream, 1, guint(size), reinterpret_cast<const gchar*>(data));
    g_object_unref(agent);
    return r == gint(size);
}

void IceTransport::onNetwork(std::function<void(IceTransport&)> task) {
    if (mLoop->onLoopThread()) {
        task(*this);
        return;
    }
    mLoop->post([life = mLife, task = std::move(task)] {
        if (life->transport) task(*life->transport);
    });
}

void IceTransport::onCandidate(NiceAgent*, void* candidate, void* selfp) {
    auto* self = static_cast<IceTransport*>(selfp);
    auto* c = static_cast<NiceCandidate*>(candidate);
    if (self->mShutdown || c->component_id != 1 || c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    const char* type = typeName(c->type);
    if (!type) return;
    std::string line = "candidate:" + std::string(c->foundation) + " 1 UDP " + std::to_string(c->priority) + " " +
                       addressText(&c->addr) + " " + std::to_string(nice_address_get_port(&c->addr)) + " typ " + type;
    if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr))
        line += " raddr " + addressText(&c->base_addr) + " rport " + std::to_string(nice_address_get_port(&c->base_addr));
    logDebug("ICE: local candidate " + line);
    self->onNetwork([line = std::move(line)](IceTransport& t) {
        if (t.mCallbacks.candidate) t.mCallbacks.candidate(line);
    });
}

void IceTransport::onGatheringDone(NiceAgent*, unsigned, void* selfp) {
    auto* self = static_cast<IceTransport*>(selfp);
    if (self->mShutdown) return;
    self->onNetwork([](IceTransport& t) {
        logInfo("ICE: gathering done");
        if (t.mCallbacks.gatheringDone) t.mCallbacks.gatheringDone();
    });
}

void IceTransport::onComponentState(NiceAgent*, unsigned, unsigned component, unsigned state, void* selfp) {
    auto* self = static_cast<IceTransport*>(selfp);
    if (self->mShutdown || component != 1) return;
    // Failed is final here. Whatever thread this is, libnice reads nothing more for the stream from
    // now on: a success among the checks still in flight would take the failed component straight
    // to connected, a change its g_assert refuses. The stream itself goes later, on the network
    // thread: libnice may still be inside its read of that stream's sockets.
    if (state == NICE_COMPONENT_STATE_FAILED) self->stopReceiving();
    // Failed or checking again: nothing more goes out but through libnice.
    if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY)
        self->setDirectRoute(-1, nullptr, 0);
    self->onNetwork([state](IceTransport& t) { t.handleComponentState(state); });
}

void IceTransport::handleComponentState(unsigned state) {
    logDebug(std::string("ICE: component state ") + nice_component_state_to_string(NiceComponentState(state)));
    State next = mState;
    switch (state) {
        case NICE_COMPONENT_STATE_CONNECTED: next = State::Connected; break;
        case NICE_COMPONENT_STATE_READY:
            next = State::Connected;
            g_object_set(G_OBJECT(mAgent), "idle-timeout", guint(kIdleTimeoutWhenReadyMs), nullptr);
            break;
        case NICE_COMPONENT_STATE_FAILED: fail(); return;
        default: break;
    }
    if (next == mState || mState == State::Failed) return;
    mState = next;
    if (next == State::Connected && mWatchTimer == 0) {
        mHeardAt = std::chrono::steady_clock::now();
        scheduleWatch();
    }
    if (mCallbacks.stateChanged) mCallbacks.stateChanged(next);
}

void IceTransport::fail() {
    stopReceiving();
    setDirectRoute(-1, nullptr, 0);
    mLoop->cancelTimer(mWatchTimer);
    if (mState == State::Failed) return;
    mState = State::Failed;
    // Not from inside a libnice call (this may be one): removing the stream frees its sockets and
    // buffers, which libnice may still be reading.
    mLoop->post([life = mLife] {
        if (life->transport) life->transport->removeStream();
    });
    if (mCallbacks.stateChanged) mCallbacks.stateChanged(State::Failed);
}

void IceTransport::removeStream() {
    if (!mAgent || mStreamRemoved) return;
    mStreamRemoved = true;
    nice_agent_remove_stream(mAgent, mStream);
}

void IceTransport::stopReceiving() {
    if (mReceiverDetached.exchange(true)) return;
    std::lock_guard<std::mutex> lock(mReceiverMutex);
    NiceAgent* agent;
    {
        std::lock_guard<std::mutex> agentLock(mAgentMutex);
        agent = mAgent;
        if (!agent) return;  // shut down meanwhile
        g_object_ref(agent);
    }
    nice_agent_attach_recv(agent, mStream, 1, mLoop->context(), nullptr, nullptr);
    g_object_unref(agent);
}

void IceTransport::watchPeer() {
    mWatchTimer = 0;
    if (mState != State::Connected || mReceiverDetached) return;
    // Everything the peer sends counts: what reaches us (DTLS, RTCP) and what libnice reads and
    // answers itself (its checks, its answers to ours), seen on the sockets: our UDP ones, which
    // also carry what a TURN server relays over UDP. A pair relayed over TCP (TURN over TCP or
    // TLS) shows nothing there, and libnice's own keepalive time-out is left to notice its peer:
    // so a pair that may be one (not one of our sockets as it is, with such a server given) is
    // not watched.
    std::vector<int> datagramFds;
    if (GPtrArray* sockets = nice_agent_get_sockets(mAgent, mStream, 1)) {
        for (guint i = 0; i < sockets->len; ++i) {
            const int fd = g_socket_get_fd(G_SOCKET(g_ptr_array_index(sockets, i)));
            if (ReceiveStamps::isDatagramSocket(fd)) datagramFds.push_back(fd);
        }
        g_ptr_array_unref(sockets);
    }
    const bool arrived = mStamps.arrivedSince(datagramFds);
    const bool watched = mPairPlain || !mTcpRelays;
    const auto now = std::chrono::steady_clock::now();
    if (arrived || mHeardData || !watched) mHeardAt = now;
    mHeardData = false;
    if (now - mHeardAt >= kPeerSilenceLimit) {
        logWarning("ICE: nothing heard from the peer for " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - mHeardAt).count()) + " s");
        fail();
        return;
    }
    scheduleWatch();
}

void IceTransport::scheduleWatch() {
    mWatchTimer = mLoop->addTimer(kWatchIntervalMs, [life = mLife] {
        if (life->transport) life->transport->watchPeer();
    });
}

void IceTransport::onSelectedPair(NiceAgent*, unsigned, unsigned component, void*, void*, void* selfp) {
    auto* self = static_cast<IceTransport*>(selfp);
    if (self->mShutdown || component != 1) return;
    self->onNetwork([](IceTransport& t) { t.handleSelectedPair(); });
}

void IceTransport::handleSelectedPair() {
    NiceAgent* agent = mAgent;
    if (!agent || mReceiverDetached) return;
    // The signal may be an old one: libnice queues them and emits what is still queued from inside
    // its own calls, the two below included. So the pair is read as it is now, socket and address
    // alike, and when a later signal's handler ran inside those calls, that one has decided.
    const uint64_t generation = ++mPairGeneration;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    const bool chosen = nice_agent_get_selected_pair(agent, mStream, 1, &local, &remote);
    if (mPairGeneration != generation) return;
    // Only a pair whose local side is one of our own UDP sockets as it is: a relayed (or
    // peer-reflexive) local candidate may wrap its packets for a TURN server, which only
    // libnice's send does.
    const bool plain = chosen && local && remote && local->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
                       (local->type == NICE_CANDIDATE_TYPE_HOST || local->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
    const bool relayed = chosen && local && local->type == NICE_CANDIDATE_TYPE_RELAYED;
    mPairPlain = plain;
    int fd = -1;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    if (plain) {
        nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
        toLength = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        GSocket* socket = nice_agent_get_selected_socket(agent, mStream, 1);
        if (socket && mPairGeneration == generation) fd = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
        if (socket) g_object_unref(socket);
        if (mPairGeneration != generation) {
            if (fd >= 0) ::close(fd);
            return;
        }
    }
    if (plain && fd < 0) logDebug("ICE: chosen pair sent through libnice");
    setDirectRoute(fd, &to, toLength, relayed);
}

void IceTransport::setDirectRoute(int fd, const sockaddr_storage* to, socklen_t toLength, bool relayedPair) {
    int previous;
    {
        std::lock_guard<std::mutex> lock(mAgentMutex);
        previous = mDirectFd;
        mDirectFd = fd;
        mRelayedPair = relayedPair;
        if (fd >= 0) {
            mDirectTo = *to;
            mDirectToLength = toLength;
        }
    }
    if (previous >= 0) ::close(previous);
}

// Network thread: libnice calls its receiver in the stream's context, ours.
void IceTransport::onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* selfp) {
    auto* self = static_cast<IceTransport*>(selfp);
    if (self->mShutdown || self->mReceiverDetached || len == 0 || !buf) return;
    self->mHeardData = true;
    if (self->mCallbacks.received) self->mCallbacks.received(reinterpret_cast<const uint8_t*>(buf), len);
}

}  // namespace rtc::impl
