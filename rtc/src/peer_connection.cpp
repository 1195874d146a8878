/*
 * Implements a send-only audio peer connection that makes one offer, applies one answer and
 * carries SRTP-protected media over ICE and DTLS. Public calls check and record state under
 * `mutex`, then post work to the shared network loop, where the ICE transport, DTLS session,
 * timers, TURN-over-TLS tunnels and server resolver live. User handlers run later through the
 * callback queue, in the order they were posted. Once DTLS connects, the SRTP session and ICE
 * transport are published under `sendMutex` as the send link that each Track::send takes. Failed
 * and Closed are final: endOnNet and close clear that link under both locks and shut DTLS and ICE
 * down.
 */
#include "callback_queue.hpp"
#include "certificate.hpp"
#include "dtls_transport.hpp"
#include "ice_transport.hpp"
#include "log.hpp"
#include "netloop.hpp"
#include "resolver.hpp"
#include "sdp.hpp"
#include "srtp_session.hpp"
#include "test_seams.hpp"
#include "tls_tunnel.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <ostream>
#include <stdexcept>

namespace rtc {

using namespace impl;

namespace {
constexpr size_t kRtpHeaderRoom = 12;  // the packetizer's header: no CSRC, no extension
// Both in milliseconds: the connect timer is armed when the answer is applied on the network
// thread, the gathering bound once libnice is told to gather.
constexpr unsigned kConnectTimeoutMs = 30000;
constexpr unsigned kGatheringTimeoutMs = 20000;

// Test seams, read and written only under gSeamMutex; a connect time-out of zero means the
// built-in one.
std::mutex gSeamMutex;
unsigned gConnectTimeoutMs = 0;
std::function<void()> gBeforeOpenHook;

// Example: after setConnectTimeoutMs(500) the answer's timer fires after 500 ms, and after
// setConnectTimeoutMs(0) it is back to 30000.
unsigned connectTimeoutMs() {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    return gConnectTimeoutMs ? gConnectTimeoutMs : kConnectTimeoutMs;
}

// The hook is copied under the lock and run outside it, so a hook that sets another hook does not
// deadlock on gSeamMutex.
void runBeforeOpenHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gSeamMutex);
        hook = gBeforeOpenHook;
    }
    if (hook) hook();
}
}  // namespace

namespace impl::testing {
void setConnectTimeoutMs(unsigned ms) {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    gConnectTimeoutMs = ms;
}
void setBeforeOpenHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    gBeforeOpenHook = std::move(hook);
}
}  // namespace impl::testing

// Shared by the Track handle and the connection; `pc` is weak, so a track the user keeps does not
// keep the connection alive, and sends on it just fail once the connection is gone.
struct Track::Impl {
    std::weak_ptr<PeerConnection::Impl> pc;
    std::string mid;
    Description::Direction direction = Description::Direction::SendOnly;
    mutable std::mutex handlerMutex;
    // Guarded by handlerMutex; Track::send copies it once per send and runs its chain with no lock
    // held.
    std::shared_ptr<MediaHandler> handler;
    // The sending thread's messages, kept between sends (sends on one track never overlap): the
    // payload, its RTP header and its SRTP trailer go into the same buffer, so a send allocates
    // nothing once it has grown.
    MessageVector outgoing;
};

// Derives from enable_shared_from_this so callbacks, timers and posted tasks can hold weak
// pointers and do nothing once the connection is destroyed.
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
    explicit Impl(Configuration c) : config(std::move(c)) {}

    void init();
    void startGathering(std::vector<IceServer> additional);
    void gatherOnNet(std::vector<ResolvedServer> servers, std::vector<std::string> tlsNames);
    void startGatheringTimer();
    void applyAnswerOnNet(RemoteAnswer answer);
    void addCandidateOnNet(const Candidate& c);
    void onIceState(IceTransport::State s);
    void onIceReceive(const uint8_t* data, size_t size);
    void scheduleDtlsTimer();
    void onDtlsConnected(SrtpKeys keys);
    void failOnNet(const std::string& reason);
    void endOnNet(State final, const std::string& reason);
    void setState(State s);
    void setGathering(GatheringState g);
    void postGatheringLocked(GatheringState g);
    // What a send goes through, taken under one lock per send; empty while not open.
    struct SendLink {
        std::shared_ptr<SrtpSession> srtp;
        std::shared_ptr<IceTransport> ice;
    };
    // Copies both pointers under sendMutex. It returns false while not open, so a caller never
    // gets a transport without the SRTP session that protects its packets.
    bool sendLink(SendLink& link);
    // Protects the message in place (its buffer grows by the SRTP trailer) and sends it.
    static bool protectAndSend(const SendLink& link, Message& m);
    bool isOpen();
    void close();

    template <typename Fn>
    void postCallback(Fn fn) {  // caller holds `mutex` so that posts keep their order
        // The task holds only a weak pointer: a callback still queued when Impl is destroyed does
        // nothing.
        callbacks.post([w = weak_from_this(), fn = std::move(fn)]() mutable {
            if (auto self = w.lock()) fn(*self);
        });
    }

    const std::shared_ptr<NetLoop> loop = NetLoop::acquire();  // first: released last
    const Configuration config;
    std::shared_ptr<Certificate> certificate;
    std::string iceUfrag, icePwd;
    CallbackQueue callbacks;

    // Guards state, gathering, both descriptions, media, track, closed and the remote candidate
    // count.
    mutable std::mutex mutex;
    State state = State::New;
    GatheringState gathering = GatheringState::New;
    std::optional<Description> local, remote;
    std::optional<Description::Media> media;
    std::shared_ptr<Track::Impl> track;
    bool closed = false;
    // Counts every remote candidate offered, starting with those in the answer, and keeps counting
    // past the limit, so the warning in addRemoteCandidate is logged exactly once.
    size_t remoteCandidateCount = 0;

    std::mutex handlersMutex;
    bool handlersDropped = false;  // set by close(): handlers set later are not kept
    std::function<void(Description)> localDescriptionHandler;
    std::function<void(Candidate)> localCandidateHandler;
    std::function<void(State)> stateHandler;
    std::function<void(GatheringState)> gatheringHandler;

    // Taken after `mutex` where both are needed (opening, failing, closing): the
    // decision to open is made against the final states under both.
    std::mutex sendMutex;
    // True only from a successful onDtlsConnected until endOnNet or close clears it, always under
    // sendMutex.
    bool open = false;
    std::shared_ptr<SrtpSession> srtp;
    // A copy of `ice` for sending threads: `ice` itself is touched only on the network thread,
    // this one only under sendMutex.
    std::shared_ptr<IceTransport> sendIce;

    // network thread only
    std::shared_ptr<IceTransport> ice;
    std::unique_ptr<DtlsTransport> dtls;
    // Ids from NetLoop::addTimer, 0 when not armed; cancelTimer sets them back to 0, and each
    // timer clears its own id when it fires.
    unsigned dtlsTimer = 0, connectTimer = 0, gatheringTimer = 0;
    // Tunnels for TURN-over-TLS servers, created in gatherOnNet and kept until close hands them to
    // the ICE shutdown.
    std::vector<std::unique_ptr<TlsTunnel>> tunnels;
    std::shared_ptr<ServerResolver> resolver;
    // Set on the first Connected from ICE. It decides whether a DTLS client may start when the
    // answer arrives, and which failure reason onIceState gives.
    bool iceConnected = false;
    bool netClosed = false;  // close() ran
    bool netEnded = false;   // Failed or Closed: DTLS and ICE are shut down
};

// ---------------------------------------------------------------- set-up

void PeerConnection::Impl::init() {
    // Either both PEM paths or neither: one given alone throws before any network work, and with
    // neither a fresh certificate is generated.
    const bool hasCert = config.certificatePemFile.has_value() && !config.certificatePemFile->empty();
    const bool hasKey = config.keyPemFile.has_value() && !config.keyPemFile->empty();
    if (hasCert != hasKey) throw std::invalid_argument("DTLS certificate and key must be given together");
    certificate = hasCert ? Certificate::fromPem(*config.certificatePemFile, *config.keyPemFile) : Certificate::generate();

    // Every ICE callback holds a weak pointer, so the transport never keeps the connection alive.
    std::weak_ptr<Impl> w = weak_from_this();
    IceTransport::Callbacks cb;
    // Runs on the network thread. The candidate is posted under `mutex`, as setGathering posts
    // Complete, so candidate callbacks reach the user in order and none comes after Complete.
    cb.candidate = [w](const std::string& line) {
        auto self = w.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->closed || self->gathering == GatheringState::Complete) return;  // never after Complete
        // Without a track the candidate is tagged with the mid "audio".
        const std::string mid = self->media ? self->media->mid() : "audio";
        self->postCallback([line, mid](Impl& s) {
            std::function<void(Candidate)> h;
            {
                std::lock_guard<std::mutex> l(s.handlersMutex);
                h = s.localCandidateHandler;
            }
            if (h) h(Candidate(line, mid));
        });
    };
    // Cancels the gathering bound first so its timer cannot report Complete a second time;
    // setGathering would also ignore the repeat.
    cb.gatheringDone = [w] {
        auto self = w.lock();
        if (!self) return;
        self->loop->cancelTimer(self->gatheringTimer);
        self->setGathering(GatheringState::Complete);
    };
    cb.stateChanged = [w](IceTransport::State s) {
        if (auto self = w.lock()) self->onIceState(s);
    };
    cb.received = [w](const uint8_t* d, size_t n) {
        if (auto self = w.lock()) self->onIceReceive(d, n);
    };
    // The transport is built on the network thread, as its constructor requires, as the
    // controlling agent. runSync waits, so the ICE credentials are stored before init returns and
    // before any offer can use them.
    loop->runSync([&] {
        ice = std::make_shared<IceTransport>(loop, true, std::move(cb));
        iceUfrag = ice->localUfrag();
        icePwd = ice->localPwd();
    });
}

void PeerConnection::Impl::setState(State s) {
    std::lock_guard<std::mutex> lock(mutex);
    // Ignored after close and once Failed or Closed, so a late Connected cannot revive an ended
    // connection; posting the state it already has posts nothing.
    if (closed || state == s || state == State::Failed || state == State::Closed) return;
    state = s;
    postCallback([s](Impl& self) {
        std::function<void(State)> h;
        {
            std::lock_guard<std::mutex> l(self.handlersMutex);
            h = self.stateHandler;
        }
        if (h) h(s);
    });
}

// Ignored after close and when nothing changes, so each gathering state reaches the user at most
// once.
void PeerConnection::Impl::setGathering(GatheringState g) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || gathering == g) return;
    gathering = g;
    postGatheringLocked(g);
}

// Caller holds `mutex`, which keeps this post in order with the others.
void PeerConnection::Impl::postGatheringLocked(GatheringState g) {
    postCallback([g](Impl& self) {
        std::function<void(GatheringState)> h;
        {
            std::lock_guard<std::mutex> l(self.handlersMutex);
            h = self.gatheringHandler;
        }
        if (h) h(g);
    });
}

// Both setLocalDescription and gatherLocalCandidates reach this. Only the first call, finding New,
// goes on; later calls return at once, and any extra servers they bring are not used.
void PeerConnection::Impl::startGathering(std::vector<IceServer> additional) {
    {
        // Checked and set in one step: only one caller sets up relays and timers.
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || gathering != GatheringState::New) return;
        gathering = GatheringState::InProgress;
        postGatheringLocked(gathering);
    }
    // The configured servers come first, then the ones passed to this call.
    std::vector<IceServer> servers = config.iceServers;
    servers.insert(servers.end(), additional.begin(), additional.end());
    std::weak_ptr<Impl> w = weak_from_this();
    // Host names are looked up from the network thread (never the caller's), in a way
    // that close() can cancel.
    loop->post([w, servers = std::move(servers)]() mutable {
        auto self = w.lock();
        // Checked again on the network thread, because close() or a failure may have run between
        // the post and now.
        if (!self || self->netClosed || self->netEnded) return;
        // Kept in `resolver` so close() can cancel a slow look-up. The result comes back through
        // the weak pointer, and gatherOnNet checks again whether the connection has ended.
        self->resolver = ServerResolver::start(std::move(servers), [w](std::vector<ResolvedServer> resolved,
                                                                       std::vector<std::string> tlsNames) {
            if (auto s = w.lock()) s->gatherOnNet(std::move(resolved), std::move(tlsNames));
        });
    });
}

// `tlsNames` runs parallel to `servers`, one entry per server: a non-empty name marks a
// TURN-over-TLS server that needs a verified local tunnel first. Gathering starts once every such
// tunnel has reported, or at once when there is none.
void PeerConnection::Impl::gatherOnNet(std::vector<ResolvedServer> servers, std::vector<std::string> tlsNames) {
    if (netClosed || netEnded || !ice) return;
    // TURN over TLS: libnice is pointed at our local tunnel only once the tunnel has
    // proven the server (verified TLS); a refused server is left out.
    struct Pending {
        std::vector<ResolvedServer> servers;
        std::vector<bool> usable;
        // Tunnels that have not reported yet. Only the network thread changes it, so it needs no
        // lock.
        size_t waiting = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->servers = std::move(servers);
    pending->usable.assign(pending->servers.size(), true);
    std::weak_ptr<Impl> w = weak_from_this();
    // Checks again because tunnel reports arrive later, possibly after a close or failure. A
    // server whose tunnel failed is simply left out of the list.
    auto finish = [w, pending] {
        auto self = w.lock();
        if (!self || self->netClosed || self->netEnded || !self->ice) return;
        std::vector<ResolvedServer> usable;
        for (size_t i = 0; i < pending->servers.size(); ++i)
            if (pending->usable[i]) usable.push_back(pending->servers[i]);
        self->ice->gather(usable);
        self->startGatheringTimer();
    };
    for (size_t i = 0; i < pending->servers.size(); ++i) {
        if (tlsNames[i].empty()) continue;
        auto& s = pending->servers[i];
        try {
            // Counted before the tunnel exists, so the catch below can undo the count when the
            // constructor throws.
            ++pending->waiting;
            // The loop is not held by the tunnel, which can outlive the connection's
            // use of the loop while libnice closes.
            std::weak_ptr<NetLoop> weakLoop = loop;
            // Whichever thread the tunnel reports from, post applies the result on the network
            // thread, so `pending` is only changed there. Once the loop is gone, the report is
            // dropped.
            auto tunnel = std::make_unique<TlsTunnel>(tlsNames[i], s.ip, s.port, [weakLoop, pending, i, finish](bool ok) {
                auto l = weakLoop.lock();
                if (!l) return;
                l->post([pending, i, ok, finish] {
                    if (!ok) pending->usable[i] = false;
                    // Example: with two TLS servers and one of them refused, the first report
                    // marks that one unusable and leaves `waiting` at 1. The second brings it to
                    // 0, and finish gathers with the accepted server and any plain ones.
                    if (--pending->waiting == 0) finish();
                });
            });
            // The entry is rewritten so libnice speaks TCP to the tunnel's loopback port; the
            // label keeps the real name and port for log lines.
            s.label = tlsNames[i] + ":" + std::to_string(s.port) + " via TLS";
            s.ip = "127.0.0.1";
            s.port = tunnel->localPort();
            s.tcp = true;
            tunnels.push_back(std::move(tunnel));
        } catch (const std::exception& e) {
            // A tunnel that cannot be created leaves its server out and takes back its count, so
            // finish is not held up.
            --pending->waiting;
            logError(std::string("TURN TLS: ") + e.what());
            pending->usable[i] = false;
        }
    }
    // Covers lists with no TLS server and those whose tunnels all failed to start; otherwise the
    // last tunnel report calls finish.
    if (pending->waiting == 0) finish();
}

void PeerConnection::Impl::startGatheringTimer() {
    // libnice can wait for ever on a relay that accepted the connection and went
    // quiet; gathering is declared complete after a bound.
    std::weak_ptr<Impl> w = weak_from_this();
    gatheringTimer = loop->addTimer(kGatheringTimeoutMs, [w] {
        auto self = w.lock();
        if (!self) return;
        // Zeroed before anything else: the source is already gone, so a later cancelTimer must not
        // look its id up.
        self->gatheringTimer = 0;
        if (self->netClosed) return;
        bool complete;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            complete = self->gathering == GatheringState::Complete;
        }
        // When libnice finished in time, gatheringDone has already cancelled this timer; this
        // check covers Complete having been set some other way.
        if (!complete) {
            logWarning("ICE: gathering took too long, completing with the candidates found");
            self->setGathering(GatheringState::Complete);
        }
    });
}

// ---------------------------------------------------------------- answer and candidates

void PeerConnection::Impl::applyAnswerOnNet(RemoteAnswer answer) {
    if (netClosed || netEnded || !ice) return;
    // The credentials go in before any of the answer's candidates, so libnice can check the pairs
    // they form.
    ice->setRemoteCredentials(answer.iceUfrag, answer.icePwd);
    std::weak_ptr<Impl> w = weak_from_this();
    DtlsTransport::Callbacks cb;
    // DTLS datagrams go out through the ICE transport; once `ice` has been released they are
    // dropped.
    cb.send = [this](const uint8_t* d, size_t n) {
        if (ice) ice->send(d, n);
    };
    cb.connected = [this](SrtpKeys keys) { onDtlsConnected(std::move(keys)); };
    cb.failed = [this](const std::string& reason) { failOnNet(reason); };
    cb.closed = [this] { endOnNet(State::Closed, "peer closed the connection"); };
    // A DTLS set-up error fails the connection at once, and no connect timer is armed then.
    try {
        dtls = std::make_unique<DtlsTransport>(certificate, answer.weAreDtlsClient, answer.fingerprints, std::move(cb));
    } catch (const std::exception& e) {
        failOnNet(e.what());
        return;
    }
    logInfo(std::string("DTLS: role ") + (answer.weAreDtlsClient ? "client" : "server"));
    // The DTLS server starts at once and waits for the client's first message. A client starts
    // here only when ICE has already connected; otherwise onIceState starts it on ICE's first
    // Connected.
    if (!answer.weAreDtlsClient || iceConnected) {
        dtls->start();
        scheduleDtlsTimer();
    }
    // Candidates in the answer skip the checks of addRemoteCandidate: only unresolved ones are
    // skipped, silently, and malformed ones are logged and skipped.
    for (const auto& line : answer.candidates) {
        try {
            Candidate c(line, answer.mid);
            if (c.isResolved()) addCandidateOnNet(c);
        } catch (const std::invalid_argument&) {
            logWarning("ignoring a malformed candidate of the answer");
        }
    }
    // Covers the whole set-up: ICE checks, the DTLS handshake and SRTP. If the state is not
    // Connected when it fires, the connection fails; onDtlsConnected and endOnNet cancel it.
    connectTimer = loop->addTimer(connectTimeoutMs(), [w] {
        auto self = w.lock();
        if (!self) return;
        self->connectTimer = 0;
        bool connected;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            connected = self->state == State::Connected;
        }
        if (!connected) self->failOnNet("connection timed out");
    });
}

void PeerConnection::Impl::addCandidateOnNet(const Candidate& c) {
    if (netClosed || netEnded || !ice) return;
    // A candidate the transport refuses is only logged; it never fails the connection.
    if (!ice->addRemoteCandidate(c)) logDebug("ICE: remote candidate not usable");
}

// ---------------------------------------------------------------- transport events (network thread)

void PeerConnection::Impl::onIceState(IceTransport::State s) {
    // Ignored once closed or ended. A repeated Connected is ignored, and states other than
    // Connected and Failed change nothing.
    if (netClosed || netEnded) return;
    switch (s) {
        case IceTransport::State::Connected:
            if (iceConnected) return;
            iceConnected = true;
            logInfo("ICE: connected");
            // Starts DTLS only if the answer has created it and it has not started yet. A DTLS
            // server has already started in applyAnswerOnNet; without an answer, the client's
            // start waits for applyAnswerOnNet.
            if (dtls && dtls->state() == DtlsTransport::State::New) {
                dtls->start();
                scheduleDtlsTimer();
            }
            break;
        case IceTransport::State::Failed:
            // A failure after a connection means the peer stopped answering consent checks; one
            // before it means no pair ever worked.
            failOnNet(iceConnected ? "ICE: consent lost, peer stopped answering" : "ICE: connectivity checks failed");
            break;
        default: break;
    }
}

void PeerConnection::Impl::onIceReceive(const uint8_t* data, size_t size) {
    if (netClosed || netEnded || size == 0) return;
    const uint8_t b = data[0];  // RFC 7983
    // The first byte tells the protocols apart: 20 to 63 is a DTLS record, 128 to 191 is RTP or
    // RTCP, and any other datagram is dropped here.
    if (b >= 20 && b <= 63) {
        if (dtls) {
            dtls->handleDatagram(data, size);
            // A datagram can move DTLS's retransmission deadline, so the timer is armed again from
            // it.
            scheduleDtlsTimer();
        }
    } else if (b >= 128 && b <= 191) {
        // The session is published under sendMutex; before DTLS connects, and after the end, it is
        // null and media is dropped.
        std::shared_ptr<SrtpSession> s;
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            s = srtp;
        }
        if (!s) return;
        // RTCP is unprotected only so it can be logged. It is copied because unprotecting works in
        // place and can shorten the packet.
        if (isRtcp(data, size)) {
            std::vector<uint8_t> packet(data, data + size);
            if (s->unprotectRtcp(packet)) logVerbose("RTCP from peer, " + std::to_string(packet.size()) + " bytes");
        }
        // RTP towards a send-only track is dropped.
    }
}

void PeerConnection::Impl::scheduleDtlsTimer() {
    // Always cancels first, so at most one DTLS timer is armed. A negative time-out means DTLS
    // waits for nothing.
    loop->cancelTimer(dtlsTimer);
    if (!dtls || netClosed || netEnded) return;
    const long ms = dtls->timeoutMs();
    if (ms < 0) return;
    std::weak_ptr<Impl> w = weak_from_this();
    // Example: a time-out of 0 arms a 1 ms timer and 250 arms a 250 ms one. After handleTimeout,
    // the timer arms itself again from the new deadline.
    dtlsTimer = loop->addTimer(unsigned(ms < 1 ? 1 : ms), [w] {
        auto self = w.lock();
        if (!self) return;
        self->dtlsTimer = 0;
        if (self->netClosed || self->netEnded || !self->dtls) return;
        self->dtls->handleTimeout();
        self->scheduleDtlsTimer();
    });
}

void PeerConnection::Impl::onDtlsConnected(SrtpKeys keys) {
    std::shared_ptr<SrtpSession> session;
    try {
        // An SRTP set-up error fails the connection instead of opening it without protection.
        session = std::make_shared<SrtpSession>(keys.local, keys.remote, keys.profile);
    } catch (const std::exception& e) {
        failOnNet(e.what());
        return;
    }
    // Runs before the locks are taken, so a test can close or fail the connection just before the
    // decision to open.
    runBeforeOpenHook();
    bool opened = false;
    {
        // Under both locks: a close() or a failure in between must not be undone.
        std::scoped_lock lock(mutex, sendMutex);
        if (!closed && state != State::Failed && state != State::Closed) {
            srtp = session;
            sendIce = ice;
            open = true;
            opened = true;
        }
    }
    // If a close or a failure got there first, nothing opens and the new session is dropped when
    // this function returns.
    if (!opened) return;
    loop->cancelTimer(connectTimer);
    logInfo("connection established");
    // The Connected state goes through setState, which takes `mutex` again and still ignores a
    // close that came in between.
    setState(State::Connected);
}

void PeerConnection::Impl::failOnNet(const std::string& reason) { endOnNet(State::Failed, reason); }

// Failed and Closed are final: nothing is sent any more, and DTLS and ICE are shut
// down so that a handshake finishing late can never open the connection again.
void PeerConnection::Impl::endOnNet(State final, const std::string& reason) {
    // Both timers are cancelled first, so neither fires into a connection that is ending.
    loop->cancelTimer(connectTimer);
    loop->cancelTimer(dtlsTimer);
    // The old session and transport are moved out under the locks and released when this function
    // returns, so their destructors run with no lock held.
    std::shared_ptr<SrtpSession> oldSrtp;
    std::shared_ptr<IceTransport> oldSendIce;
    bool report = false;
    {
        std::scoped_lock lock(mutex, sendMutex);
        open = false;
        oldSrtp = std::move(srtp);
        oldSendIce = std::move(sendIce);
        // Only the first ending is reported: Failed after Closed, or Closed after Failed, changes
        // nothing, and after close() no state is posted at all.
        if (!closed && state != State::Failed && state != State::Closed) {
            state = final;
            report = true;
            postCallback([final](Impl& self) {
                std::function<void(State)> h;
                {
                    std::lock_guard<std::mutex> l(self.handlersMutex);
                    h = self.stateHandler;
                }
                if (h) h(final);
            });
        }
    }
    // netEnded keeps DTLS and ICE from being shut down twice; after close() they have already been
    // handled there.
    if (!netEnded && !netClosed) {
        netEnded = true;
        if (dtls) dtls->close();  // a no-op when DTLS itself failed or was closed by the peer
        // Shut down outside the ICE callback that may be running now.
        if (ice) loop->post([i = ice] { i->shutdown(); });
    }
    // Logged after both locks are released.
    if (report && final == State::Failed) logError("connection failed: " + reason);
    if (report && final == State::Closed) logInfo("connection closed: " + reason);
}

// ---------------------------------------------------------------- media

bool PeerConnection::Impl::isOpen() {
    std::lock_guard<std::mutex> lock(sendMutex);
    return open;
}

bool PeerConnection::Impl::sendLink(SendLink& link) {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (!open || !srtp || !sendIce) return false;  // never in the clear
    link.srtp = srtp;
    link.ice = sendIce;
    return true;
}

bool PeerConnection::Impl::protectAndSend(const SendLink& link, Message& m) {
    // Example: a 172-byte packet grows to 172 plus kMaxTrailer, is protected in place, and is cut
    // to the protected length. When protection fails it is cut back to 172 and nothing is sent.
    // Control messages are protected as RTCP.
    const size_t size = m.data.size();
    m.data.resize(size + SrtpSession::kMaxTrailer);
    auto* bytes = reinterpret_cast<uint8_t*>(m.data.data());
    size_t length = size;
    const bool ok = link.srtp->protect(bytes, length, m.data.size(), m.type == Message::Type::Control);
    m.data.resize(ok ? length : size);
    return ok && link.ice->send(bytes, length);
}

// ---------------------------------------------------------------- close

void PeerConnection::Impl::close() {
    std::shared_ptr<SrtpSession> oldSrtp;
    std::shared_ptr<IceTransport> oldSendIce;
    {
        // Under both locks: sends stop at once, and a DTLS success arriving later finds `closed`
        // and does not open.
        std::scoped_lock lock(mutex, sendMutex);
        closed = true;
        open = false;
        oldSrtp = std::move(srtp);
        oldSendIce = std::move(sendIce);
    }
    std::vector<std::unique_ptr<TlsTunnel>> oldTunnels;
    std::shared_ptr<IceTransport> oldIce;
    std::unique_ptr<DtlsTransport> oldDtls;
    // runSync waits, and runs inline when close() is called on the network thread. Everything on
    // the network side runs only once, guarded by netClosed.
    loop->runSync([&] {
        if (netClosed) return;
        netClosed = true;
        if (resolver) resolver->cancel();  // a slow name server holds up nothing
        resolver.reset();
        loop->cancelTimer(dtlsTimer);
        loop->cancelTimer(connectTimer);
        loop->cancelTimer(gatheringTimer);
        if (dtls) dtls->close();  // close_notify tells the peer at once
        oldDtls = std::move(dtls);
        // A TURN-over-TLS tunnel carries libnice's release of its allocation: it stays
        // until libnice's close has finished (or the loop gives up on it).
        auto carried = std::make_shared<std::vector<std::unique_ptr<TlsTunnel>>>(std::move(tunnels));
        if (ice) ice->shutdown([carried] { carried->clear(); });
        else oldTunnels = std::move(*carried);
        oldIce = std::move(ice);
    });
    for (auto& t : oldTunnels) t->stop();
    oldTunnels.clear();
    callbacks.stop();
    // The user's handlers go now: one that holds its own connection would otherwise
    // keep it, and the network thread, alive for ever. They die outside our lock.
    std::function<void(Description)> h1;
    std::function<void(Candidate)> h2;
    std::function<void(State)> h3;
    std::function<void(GatheringState)> h4;
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        handlersDropped = true;
        h1.swap(localDescriptionHandler);
        h2.swap(localCandidateHandler);
        h3.swap(stateHandler);
        h4.swap(gatheringHandler);
    }
}

// ---------------------------------------------------------------- PeerConnection

PeerConnection::PeerConnection(Configuration config) : mImpl(std::make_shared<Impl>(std::move(config))) {
    // init can throw (certificate paths, PEM errors), and then the constructor throws too.
    mImpl->init();
}

PeerConnection::~PeerConnection() {
    // close() can throw from runSync, which rethrows a task's exception; a destructor must not
    // throw.
    try {
        close();
    } catch (...) {
    }
}

void PeerConnection::close() { mImpl->close(); }

PeerConnection::State PeerConnection::state() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->state;
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->gathering;
}

std::optional<Description> PeerConnection::localDescription() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->local;
}

std::optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->remote;
}

std::string PeerConnection::localFingerprint() const { return mImpl->certificate->fingerprint(); }

// The media is checked before the lock is taken. Under the lock: at most one track, and only
// before the offer; the connection keeps the shared Track::Impl as `track`.
std::shared_ptr<Track> PeerConnection::addTrack(Description::Media media) {
    if (media.type() != "audio") throw std::invalid_argument("only audio tracks are supported");
    if (media.direction() != Description::Direction::SendOnly && media.direction() != Description::Direction::SendRecv)
        throw std::invalid_argument("only sending tracks are supported");
    auto t = std::make_shared<Track::Impl>();
    t->pc = mImpl;
    t->mid = media.mid();
    t->direction = media.direction();
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->closed) throw std::logic_error("peer connection is closed");
    if (mImpl->local) throw std::logic_error("tracks must be added before the offer is made");
    if (mImpl->media) throw std::logic_error("only one track per connection is supported");
    mImpl->media = std::move(media);
    mImpl->track = t;
    return std::shared_ptr<Track>(new Track(t));
}

void PeerConnection::setLocalDescription(Description::Type type) {
    // Unspec is taken as an offer. A second call returns without a new offer and without starting
    // gathering again.
    if (type != Description::Type::Offer && type != Description::Type::Unspec)
        throw std::logic_error("only offers can be made");
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->closed) throw std::logic_error("peer connection is closed");
        if (mImpl->local) return;
        if (!mImpl->media) throw std::logic_error("no track to offer");
        OfferParams p;
        // The session id comes from 8 random bytes read big-endian into 64 bits; clearing its two
        // top bits keeps it below 2^62.
        unsigned char r[8];
        if (RAND_bytes(r, sizeof r) != 1) throw std::runtime_error("random generator failed");
        for (unsigned char c : r) p.sessionId = (p.sessionId << 8) | c;
        p.sessionId &= 0x3FFFFFFFFFFFFFFFull;
        p.iceUfrag = mImpl->iceUfrag;
        p.icePwd = mImpl->icePwd;
        p.fingerprint = mImpl->certificate->fingerprint();
        p.media.push_back(*mImpl->media);
        // Built and stored under `mutex` together with the post, so the description callback is
        // ordered before any candidate callback.
        Description offer(buildOffer(p), Description::Type::Offer, Description::Role::ActPass);
        mImpl->local = offer;
        mImpl->postCallback([offer](Impl& s) {
            std::function<void(Description)> h;
            {
                std::lock_guard<std::mutex> l(s.handlersMutex);
                h = s.localDescriptionHandler;
            }
            if (h) h(offer);
        });
    }
    logInfo("local offer created");  // never under our lock: the logger may call us
    mImpl->startGathering({});
}

void PeerConnection::gatherLocalCandidates(std::vector<IceServer> additionalIceServers) {
    mImpl->startGathering(std::move(additionalIceServers));
}

void PeerConnection::setRemoteDescription(Description description) {
    // validateAnswer throws before any state changes. Only one answer is taken, and one that names
    // another mid is accepted with a warning.
    RemoteAnswer answer = validateAnswer(description);
    bool otherMid = false;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->closed) throw std::logic_error("peer connection is closed");
        if (!mImpl->local) throw std::logic_error("no local offer to answer");
        if (mImpl->remote) throw std::logic_error("remote description already set");
        otherMid = !answer.mid.empty() && mImpl->media && answer.mid != mImpl->media->mid();
        mImpl->remote = Description(description.generateSdp(), Description::Type::Answer, description.role());
        // The count starts with the answer's own candidates, so they count against the limit for
        // trickled ones.
        mImpl->remoteCandidateCount = answer.candidates.size();
    }
    if (otherMid) logWarning("answer names another media id than the offer");
    logInfo(std::string("remote answer applied (DTLS ") + (answer.weAreDtlsClient ? "client" : "server") + ")");
    // The state is set before the answer reaches the network thread, whose connect timer fails the
    // connection unless Connected follows.
    mImpl->setState(State::Connecting);
    std::weak_ptr<Impl> w = mImpl;
    mImpl->loop->post([w, answer = std::move(answer)]() mutable {
        if (auto self = w.lock()) self->applyAnswerOnNet(std::move(answer));
    });
}

// Ignored without error after close; before the remote description it throws.
void PeerConnection::addRemoteCandidate(Candidate candidate) {
    bool tooMany = false, firstTooMany = false;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->closed) return;
        if (!mImpl->remote) throw std::logic_error("remote candidate before the remote description");
        // Example with a limit of N: the call that finds the count at N logs the warning, and
        // every later call, finding more than N, returns quietly. The count keeps rising in both
        // cases.
        tooMany = mImpl->remoteCandidateCount >= kMaxRemoteCandidates;
        firstTooMany = mImpl->remoteCandidateCount == kMaxRemoteCandidates;
        ++mImpl->remoteCandidateCount;
    }
    if (tooMany) {
        if (firstTooMany) logWarning("too many remote candidates, ignoring the rest");
        return;
    }
    if (!candidate.isResolved()) {
        logInfo("ignoring a remote candidate with an unresolved (mDNS) address");
        return;
    }
    // Only UDP candidates go on; any other transport is dropped without a log line.
    if (candidate.transport() != "UDP") return;
    std::weak_ptr<Impl> w = mImpl;
    mImpl->loop->post([w, candidate = std::move(candidate)] {
        if (auto self = w.lock()) self->addCandidateOnNet(candidate);
    });
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    // Replaces any earlier handler. Queued callbacks read the handler when they run, so a handler
    // set now also sees events posted before it.
    std::lock_guard<std::mutex> lock(mImpl->handlersMutex);
    if (mImpl->handlersDropped) return;  // closed: it would never run
    mImpl->localDescriptionHandler = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    std::lock_guard<std::mutex> lock(mImpl->handlersMutex);
    if (mImpl->handlersDropped) return;  // closed: it would never run
    mImpl->localCandidateHandler = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard<std::mutex> lock(mImpl->handlersMutex);
    if (mImpl->handlersDropped) return;  // closed: it would never run
    mImpl->stateHandler = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    std::lock_guard<std::mutex> lock(mImpl->handlersMutex);
    if (mImpl->handlersDropped) return;  // closed: it would never run
    mImpl->gatheringHandler = std::move(callback);
}

// ---------------------------------------------------------------- Track

Track::Track(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) {}
Track::~Track() = default;

std::string Track::mid() const { return mImpl->mid; }
Description::Direction Track::direction() const { return mImpl->direction; }

bool Track::isOpen() const {
    // False once the connection is gone, as well as while it is not open.
    auto pc = mImpl->pc.lock();
    return pc && pc->isOpen();
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard<std::mutex> lock(mImpl->handlerMutex);
    mImpl->handler = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
    std::lock_guard<std::mutex> lock(mImpl->handlerMutex);
    return mImpl->handler;
}

bool Track::send(const std::byte* data, size_t size) {
    // The send link comes first: with no open connection, nothing is built.
    if (!data || size == 0) return false;
    auto pc = mImpl->pc.lock();
    PeerConnection::Impl::SendLink link;
    if (!pc || !pc->sendLink(link)) return false;
    std::shared_ptr<MediaHandler> handler = getMediaHandler();
    // No lock of ours while the chain runs: a handler is user code and may call us.
    MessageVector& messages = mImpl->outgoing;
    // resize(1) keeps the first message and its buffer's capacity from the previous send on this
    // track.
    messages.resize(1);
    Message& first = messages.front();
    first.type = Message::Type::Media;
    // Room for the RTP header in front (the packetizer inserts it) and the SRTP trailer behind.
    first.data.reserve(size + kRtpHeaderRoom + SrtpSession::kMaxTrailer);
    first.data.assign(data, data + size);
    // With a handler, its chain may rewrite the message and add others. Without one, data that
    // looks like RTCP is marked Control so it is protected as SRTCP.
    if (handler) {
        handler->outgoingChain(messages);
    } else if (isRtcp(reinterpret_cast<const uint8_t*>(data), size)) {
        first.type = Message::Type::Control;
    }
    // An empty chain result sends nothing and returns false. Otherwise every message is tried even
    // after one fails, and the result is false if any of them failed.
    bool ok = !messages.empty();
    for (auto& m : messages) ok = PeerConnection::Impl::protectAndSend(link, m) && ok;
    if (messages.size() > 1) messages.resize(1);  // a sender report goes; the media buffer stays
    return ok;
}

// ---------------------------------------------------------------- printing

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    // Names follow the enum's order; any value outside 0 to 5 prints as "unknown".
    static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    const int i = int(state);
    return out << (i >= 0 && i < 6 ? names[i] : "unknown");
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state) {
    // Names follow the enum's order; any value outside 0 to 2 prints as "unknown".
    static const char* names[] = {"new", "in-progress", "complete"};
    const int i = int(state);
    return out << (i >= 0 && i < 3 ? names[i] : "unknown");
}

}  // namespace rtc
