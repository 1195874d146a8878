/*
 * Runs a set of libnice agents in controlled mode, with consent freshness, on one GLib main
 * context driven by its own named thread. Every agent call goes through that thread: runHere posts
 * an idle source and blocks until it has run, and addRemoteCandidate posts a timeout source and
 * returns. Each agent reports its UDP host candidates as candidate lines. The first time component
 * 1 connects, the agent withdraws consent at once or after a timer, as Conduct says. One shared
 * timer makes every connected agent send the same fixed datagram. The destructor removes sources
 * and agents on the loop thread, then quits the loop and joins it.
 */
#include "controlled_ice_peers.hpp"

#include <nice/agent.h>

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <stdexcept>

namespace rtc::test {

namespace {

// Lives on runHere's stack; this works because runHere does not return before finished is set.
struct Call {
    std::function<void()> task;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

// Runs the task first, then signals; returning G_SOURCE_REMOVE makes the idle source fire only
// once.
gboolean runCall(gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->task();
    std::lock_guard<std::mutex> lock(call->mutex);
    call->finished = true;
    call->done.notify_all();
    return G_SOURCE_REMOVE;
}

// Owns its candidate until freeLater runs as the source's destroy notify.
struct Later {
    NiceAgent* agent;
    unsigned stream;
    NiceCandidate* candidate;
};

gboolean addLater(gpointer data) {
    auto* later = static_cast<Later*>(data);
    // The temporary list holds only the pointer; freeing it leaves the candidate to freeLater.
    GSList* list = g_slist_append(nullptr, later->candidate);
    nice_agent_set_remote_candidates(later->agent, later->stream, 1, list);
    g_slist_free(list);
    return G_SOURCE_REMOVE;
}

void freeLater(gpointer data) {
    auto* later = static_cast<Later*>(data);
    nice_candidate_free(later->candidate);
    delete later;
}

struct CandidateContext {
    ControlledIcePeers::Callbacks* callbacks;
    size_t peer;
};

void onCandidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    auto* context = static_cast<CandidateContext*>(data);
    // Only UDP host candidates are passed on, written as candidate lines for component 1 with the
    // agent's foundation and priority.
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || c->type != NICE_CANDIDATE_TYPE_HOST) return;
    char address[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, address);
    const std::string line = "candidate:" + std::string(c->foundation) + " 1 UDP " + std::to_string(c->priority) + " " +
                             address + " " + std::to_string(nice_address_get_port(&c->addr)) + " typ host";
    if (context->callbacks->candidate) context->callbacks->candidate(context->peer, line);
}

// Destroy notify of the signal connection: the context is freed when the handler is disconnected.
void freeCandidateContext(gpointer data, GClosure*) { delete static_cast<CandidateContext*>(data); }

// Which agent a state change or a withdrawal is about.
struct PeerRef {
    ControlledIcePeers* owner;
    size_t peer;
};

void freePeerRef(gpointer data, GClosure*) { delete static_cast<PeerRef*>(data); }

}  // namespace

ControlledIcePeers::ControlledIcePeers(size_t count, std::vector<std::string> addresses, Callbacks callbacks,
                                       Conduct conduct)
    : mCallbacks(std::move(callbacks)), mConduct(conduct), mPeers(count) {
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
    // The loop thread starts first, so the idle source posted by runHere has a thread to run on.
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), kThreadName);
        g_main_context_push_thread_default(mContext);
        g_main_loop_run(mLoop);
        g_main_context_pop_thread_default(mContext);
    });
    runHere([&] {
        for (size_t i = 0; i < mPeers.size(); ++i) {
            Peer& p = mPeers[i];
            p.agent = nice_agent_new_full(mContext, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
            g_object_set(G_OBJECT(p.agent), "controlling-mode", FALSE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
            for (const std::string& a : addresses) {
                NiceAddress address;
                nice_address_init(&address);
                // Addresses that do not parse are skipped without notice.
                if (nice_address_set_from_string(&address, a.c_str())) nice_agent_add_local_address(p.agent, &address);
            }
            p.stream = nice_agent_add_stream(p.agent, 1);
            gchar* ufrag = nullptr;
            gchar* pwd = nullptr;
            nice_agent_get_local_credentials(p.agent, p.stream, &ufrag, &pwd);
            // A null credential becomes an empty string before the GLib copies are freed.
            p.ufrag = ufrag ? ufrag : "";
            p.pwd = pwd ? pwd : "";
            g_free(ufrag);
            g_free(pwd);
            g_signal_connect_data(G_OBJECT(p.agent), "new-candidate-full", G_CALLBACK(&onCandidate),
                                  new CandidateContext{&mCallbacks, i}, &freeCandidateContext, GConnectFlags(0));
            g_signal_connect_data(G_OBJECT(p.agent), "component-state-changed", G_CALLBACK(&onState),
                                  new PeerRef{this, i}, &freePeerRef, GConnectFlags(0));
            // What arrives is dropped; only the checks matter here.
            nice_agent_attach_recv(p.agent, p.stream, 1, mContext,
                                   [](NiceAgent*, guint, guint, guint, gchar*, gpointer) {}, nullptr);
        }
        // With sendEveryMs at 0 no sender is created, and the destructor skips it.
        if (mConduct.sendEveryMs) {
            mSender = g_timeout_source_new(mConduct.sendEveryMs);
            g_source_set_callback(mSender, &sendTick, this, nullptr);
            g_source_attach(mSender, mContext);
        }
    });
}

// Both CONNECTED and READY lead to connected(), which acts only on the first call per peer.
void ControlledIcePeers::onState(NiceAgent*, unsigned, unsigned component, unsigned state, void* data) {
    auto* ref = static_cast<PeerRef*>(data);
    if (component == 1 && (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY))
        ref->owner->connected(ref->peer);
}

void ControlledIcePeers::connected(size_t peer) {
    Peer& p = mPeers[peer];
    if (p.connected) return;
    p.connected = true;
    // withdrawConsentAfterMs 0 withdraws inside this state change; a positive value uses a
    // one-shot timer; a negative value never withdraws.
    if (mConduct.withdrawConsentAfterMs == 0) {
        nice_agent_consent_lost(p.agent, p.stream, 1);
    } else if (mConduct.withdrawConsentAfterMs > 0) {
        p.withdrawal = g_timeout_source_new(guint(mConduct.withdrawConsentAfterMs));
        // The PeerRef is deleted by the source's destroy notify, whether the source fired or was
        // destroyed first.
        g_source_set_callback(p.withdrawal, &withdrawNow, new PeerRef{this, peer},
                              [](gpointer ref) { delete static_cast<PeerRef*>(ref); });
        g_source_attach(p.withdrawal, mContext);
    }
}

int ControlledIcePeers::withdrawNow(void* data) {
    auto* ref = static_cast<PeerRef*>(data);
    Peer& p = ref->owner->mPeers[ref->peer];
    nice_agent_consent_lost(p.agent, p.stream, 1);
    return G_SOURCE_REMOVE;
}

int ControlledIcePeers::sendTick(void* data) {
    auto* self = static_cast<ControlledIcePeers*>(data);
    // Built once, on the first tick, from datagramByte; sends that fail are ignored, and the
    // source keeps firing.
    static const std::vector<gchar> datagram = [] {
        std::vector<gchar> d(kDatagramSize);
        for (size_t i = 0; i < d.size(); ++i) d[i] = gchar(datagramByte(i));
        return d;
    }();
    // Refused (no pair yet, consent to send revoked by our side) is fine: a browser goes on too.
    for (Peer& p : self->mPeers)
        if (p.connected) nice_agent_send(p.agent, p.stream, 1, guint(datagram.size()), datagram.data());
    return G_SOURCE_CONTINUE;
}

ControlledIcePeers::ControlledIcePeers(size_t count, std::vector<std::string> addresses, Callbacks callbacks)
    : ControlledIcePeers(count, std::move(addresses), std::move(callbacks), Conduct{}) {}

ControlledIcePeers::~ControlledIcePeers() {
    runHere([&] {
        // mSender and each withdrawal source still hold the reference they were created with, so
        // each is destroyed and then unreferenced.
        if (mSender) {
            g_source_destroy(mSender);
            g_source_unref(mSender);
        }
        for (Peer& p : mPeers) {
            if (p.withdrawal) {
                g_source_destroy(p.withdrawal);
                g_source_unref(p.withdrawal);
            }
            // Handlers are disconnected before the agent is released, so no handler reaches this
            // object while it is being destroyed.
            g_signal_handlers_disconnect_matched(G_OBJECT(p.agent), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(&onCandidate), nullptr);
            g_signal_handlers_disconnect_matched(G_OBJECT(p.agent), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(&onState), nullptr);
            g_object_unref(p.agent);
        }
        // Quit from here: no source of a freed agent runs after this one.
        g_main_loop_quit(mLoop);
    });
    // Join only after the quit has run on the loop thread; the loop and context are released after
    // the join.
    mThread.join();
    // Candidates still waiting to be added go with the context, unused.
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

// Must not be called on the loop thread: it would wait for a source that only that thread can run.
void ControlledIcePeers::runHere(const std::function<void()>& task) {
    Call call;
    call.task = task;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &runCall, &call, nullptr);
    g_source_attach(source, mContext);
    // Once attached, the context holds the source, so the local reference is dropped at once.
    g_source_unref(source);
    std::unique_lock<std::mutex> lock(call.mutex);
    call.done.wait(lock, [&] { return call.finished; });
}

std::string ControlledIcePeers::ufrag(size_t peer) const { return mPeers[peer].ufrag; }
std::string ControlledIcePeers::pwd(size_t peer) const { return mPeers[peer].pwd; }

void ControlledIcePeers::setRemoteCredentials(size_t peer, const std::string& ufrag, const std::string& pwd) {
    runHere([&] { nice_agent_set_remote_credentials(mPeers[peer].agent, mPeers[peer].stream, ufrag.c_str(), pwd.c_str()); });
}

void ControlledIcePeers::gather() {
    runHere([&] {
        for (Peer& p : mPeers) nice_agent_gather_candidates(p.agent, p.stream);
    });
}

// Callable from any thread: the candidate is built here and handed to the agent on the loop thread
// after laterMs. An unparsable address is dropped without notice.
void ControlledIcePeers::addRemoteCandidate(size_t peer, const std::string& address, unsigned port, unsigned priority,
                                            const std::string& foundation, unsigned laterMs) {
    NiceCandidate* c = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    c->stream_id = mPeers[peer].stream;
    c->component_id = 1;
    c->priority = priority;
    g_strlcpy(c->foundation, foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&c->addr, address.c_str())) {
        nice_candidate_free(c);
        return;
    }
    nice_address_set_port(&c->addr, port);
    // A host candidate is its own base, so the base address is set to the same address and port.
    c->base_addr = c->addr;
    auto* later = new Later{mPeers[peer].agent, mPeers[peer].stream, c};
    GSource* source = g_timeout_source_new(laterMs);
    g_source_set_callback(source, &addLater, later, &freeLater);
    g_source_attach(source, mContext);
    g_source_unref(source);
}

}  // namespace rtc::test
