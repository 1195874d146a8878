/*
 * Plays the answering side of a call in-process. answer() reads the offer's first media section,
 * builds an ICE transport and a DTLS transport on the shared network loop, starts server
 * resolution (which leads to gathering) and returns an answer carrying the local ICE credentials
 * and the certificate fingerprint. Fields that test threads read sit under the mutex and are
 * signalled through the condition variable. The transports, the timer, the resolver, iceConnected
 * and gone are touched only on the network thread, through runSync or post. Incoming datagrams are
 * split by first byte into DTLS records and SRTP/SRTCP, which are decrypted and recorded for the
 * wait methods.
 */
#include "loopback_answerer.hpp"

#include "certificate.hpp"
#include "dtls_transport.hpp"
#include "ice_transport.hpp"
#include "log.hpp"
#include "netloop.hpp"
#include "resolver.hpp"
#include "sdp.hpp"
#include "srtp_session.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace rtc::impl {

// Impl is held by shared_ptr so that transport callbacks can keep weak references to it;
// enable_shared_from_this gives scheduleTimer its weak reference.
struct LoopbackAnswerer::Impl : std::enable_shared_from_this<LoopbackAnswerer::Impl> {
    explicit Impl(Options o) : options(std::move(o)) {}

    void onReceive(const uint8_t* data, size_t size);
    void scheduleTimer();

    // Acquired when Impl is constructed; every ICE, DTLS, resolver and timer call below is made on
    // this loop's thread.
    const std::shared_ptr<NetLoop> loop = NetLoop::acquire();
    Options options;
    std::shared_ptr<Certificate> certificate;

    // Guards candidates through profile; cv is notified after each change that a wait method
    // tests.
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> candidates;
    bool gatheringDone = false;
    bool connected = false;
    bool failed = false;
    std::vector<RtpPacket> rtpPackets;
    std::vector<std::vector<uint8_t>> rtcpPackets;
    size_t rejected = 0;
    size_t clearRtp = 0;
    std::shared_ptr<SrtpSession> srtp;
    // Holds this default until the DTLS connected callback stores the negotiated profile.
    SrtpProfile profile = SrtpProfile::AesCm128HmacSha1_80;

    // network thread only
    std::shared_ptr<IceTransport> ice;
    std::unique_ptr<DtlsTransport> dtls;
    unsigned timer = 0;
    std::shared_ptr<ServerResolver> resolver;
    // Makes sure the handshake is started only on the first Connected report.
    bool iceConnected = false;
    // Set by the destructor, stopResponding and closeGracefully; state callbacks, the timer, the
    // resolver callback, remote candidates and onReceive all do nothing once it is set.
    bool gone = false;
};

LoopbackAnswerer::LoopbackAnswerer(Options options) : mImpl(std::make_shared<Impl>(std::move(options))) {
    mImpl->certificate = Certificate::generate("answerer");
}

// The copied shared_ptr keeps Impl alive through the teardown, which must run on the network
// thread because ice, dtls and resolver belong to it.
LoopbackAnswerer::~LoopbackAnswerer() {
    auto impl = mImpl;
    impl->loop->runSync([impl] {
        impl->gone = true;
        impl->resolver.reset();
        impl->loop->cancelTimer(impl->timer);
        if (impl->ice) impl->ice->shutdown();
        impl->dtls.reset();
    });
}

std::string LoopbackAnswerer::certificateFingerprint() const { return mImpl->certificate->fingerprint(); }

std::string LoopbackAnswerer::answer(const std::string& offerSdp) {
    Description offer(offerSdp, Description::Type::Offer);
    auto parsed = offer.parsed();
    if (parsed->sections.empty()) throw std::invalid_argument("offer without media");
    const auto& sec = parsed->sections.front();
    const std::string remoteUfrag = parsed->ufragOf(sec), remotePwd = parsed->pwdOf(sec);
    const auto& remoteFps = parsed->fingerprintsOf(sec);
    if (remoteFps.empty()) throw std::invalid_argument("offer without fingerprint");
    const Fingerprint remoteFp = parseFingerprint(remoteFps.front());
    // "active" or no a=setup: we are the DTLS client (an absent setup means active).
    const bool weAreClient = mImpl->options.setup != "passive";

    // A weak reference avoids a cycle: Impl owns ice, ice owns these callbacks, and a strong
    // capture would keep Impl alive forever.
    std::weak_ptr<Impl> w = mImpl;
    auto impl = mImpl;
    std::string ufrag, pwd;
    // ufrag and pwd are written inside this task by reference and read after runSync returns.
    impl->loop->runSync([&] {
        IceTransport::Callbacks cb;
        cb.candidate = [w](const std::string& line) {
            if (auto self = w.lock()) {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->candidates.push_back(line);
            }
        };
        cb.gatheringDone = [w] {
            if (auto self = w.lock()) {
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    self->gatheringDone = true;
                }
                self->cv.notify_all();
            }
        };
        // On the first Connected, a DTLS transport still in New (the client side) starts its
        // handshake and arms the retransmission timer; Failed wakes the waiters.
        cb.stateChanged = [w](IceTransport::State s) {
            auto self = w.lock();
            if (!self || self->gone) return;
            if (s == IceTransport::State::Connected && !self->iceConnected) {
                self->iceConnected = true;
                if (self->dtls && self->dtls->state() == DtlsTransport::State::New) {
                    self->dtls->start();
                    self->scheduleTimer();
                }
            } else if (s == IceTransport::State::Failed) {
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    self->failed = true;
                }
                self->cv.notify_all();
            }
        };
        cb.received = [w](const uint8_t* d, size_t n) {
            if (auto self = w.lock()) self->onReceive(d, n);
        };
        impl->ice = std::make_shared<IceTransport>(impl->loop, false, std::move(cb));
        ufrag = impl->ice->localUfrag();
        pwd = impl->ice->localPwd();
        impl->ice->setRemoteCredentials(remoteUfrag, remotePwd);

        DtlsTransport::Callbacks dcb;
        // The DTLS callbacks capture Impl raw; dtls is owned by Impl and reset in the destructor's
        // teardown.
        Impl* raw = impl.get();
        dcb.send = [raw](const uint8_t* d, size_t n) {
            if (raw->ice) raw->ice->send(d, n);
        };
        // From here onReceive decrypts with this session instead of counting RTP as clear.
        dcb.connected = [raw](SrtpKeys keys) {
            auto s = std::make_shared<SrtpSession>(keys.local, keys.remote, keys.profile);
            {
                std::lock_guard<std::mutex> lock(raw->mutex);
                raw->srtp = s;
                raw->profile = keys.profile;
                raw->connected = true;
            }
            raw->cv.notify_all();
        };
        dcb.failed = [raw](const std::string&) {
            {
                std::lock_guard<std::mutex> lock(raw->mutex);
                raw->failed = true;
            }
            raw->cv.notify_all();
        };
        impl->dtls = std::make_unique<DtlsTransport>(impl->certificate, weAreClient, std::vector<Fingerprint>{remoteFp}, std::move(dcb),
                                                     impl->options.srtpProfiles);
        // As DTLS server it starts now and waits for the client's first flight; a client waits for
        // ICE Connected.
        if (!weAreClient) impl->dtls->start();
    });

    std::weak_ptr<Impl> w2 = mImpl;
    // Runs after the first task, so ice already exists when the resolver's callback hands it the
    // servers to gather with.
    impl->loop->runSync([&] {
        impl->resolver = ServerResolver::start(impl->options.iceServers, [w2](std::vector<ResolvedServer> servers,
                                                                               std::vector<std::string>) {
            auto self = w2.lock();
            if (self && !self->gone && self->ice) self->ice->gather(servers);
        });
    });

    AnswerParams p;
    // The session id is fixed, and the mid falls back to "audio" when the offer has none.
    p.sessionId = 4242;
    p.mid = sec.mid.empty() ? "audio" : sec.mid;
    p.iceUfrag = ufrag;
    p.icePwd = pwd;
    p.setup = mImpl->options.setup;
    std::string fp = mImpl->certificate->fingerprint();
    // Only the advertised value changes; DTLS still presents the real certificate, so the
    // offerer's fingerprint check should fail.
    if (mImpl->options.advertiseWrongFingerprint) fp = Certificate::generate("someone else")->fingerprint();
    p.fingerprint = fp;
    return buildAnswer(p);
}

std::vector<std::string> LoopbackAnswerer::waitCandidates(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    // Returns nothing on time-out, even if some candidates had already arrived.
    if (!mImpl->cv.wait_for(lock, timeout, [&] { return mImpl->gatheringDone; })) return {};
    return mImpl->candidates;
}

void LoopbackAnswerer::addRemoteCandidate(const std::string& line) {
    // Parsed with mid "audio" whatever the offer's mid was; with onlyRelayFromOfferer, every
    // non-relay line is dropped here.
    Candidate c(line, "audio");
    if (mImpl->options.onlyRelayFromOfferer && c.type() != Candidate::Type::Relayed) return;
    auto impl = mImpl;
    // Posted without waiting; the candidate is captured by value.
    impl->loop->post([impl, c] {
        if (!impl->gone && impl->ice) impl->ice->addRemoteCandidate(c);
    });
}

bool LoopbackAnswerer::waitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    // Waits for either outcome, so a DTLS or ICE failure ends the wait early and returns false.
    mImpl->cv.wait_for(lock, timeout, [&] { return mImpl->connected || mImpl->failed; });
    return mImpl->connected;
}

bool LoopbackAnswerer::waitRtpCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    // True as soon as at least count packets are recorded; rejected packets do not count.
    return mImpl->cv.wait_for(lock, timeout, [&] { return mImpl->rtpPackets.size() >= count; });
}

bool LoopbackAnswerer::waitRtcpCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    return mImpl->cv.wait_for(lock, timeout, [&] { return mImpl->rtcpPackets.size() >= count; });
}

std::vector<LoopbackAnswerer::RtpPacket> LoopbackAnswerer::rtp() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->rtpPackets;
}

std::vector<std::vector<uint8_t>> LoopbackAnswerer::rtcp() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->rtcpPackets;
}

size_t LoopbackAnswerer::rejectedPackets() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->rejected;
}

size_t LoopbackAnswerer::clearRtpPackets() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->clearRtp;
}

bool LoopbackAnswerer::dtlsFailed() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->failed;
}

SrtpProfile LoopbackAnswerer::srtpProfile() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->profile;
}

// Unlike the destructor, this keeps dtls and the resolver but sends nothing more and ignores what
// arrives.
void LoopbackAnswerer::stopResponding() {
    auto impl = mImpl;
    impl->loop->runSync([impl] {
        impl->gone = true;
        impl->loop->cancelTimer(impl->timer);
        if (impl->ice) impl->ice->shutdown();
    });
}

void LoopbackAnswerer::closeGracefully() {
    auto impl = mImpl;
    impl->loop->runSync([impl] {
        // close() runs while ICE is still up, so its close_notify can go out before the shutdown.
        if (impl->dtls) impl->dtls->close();
        impl->gone = true;
        impl->loop->cancelTimer(impl->timer);
        if (impl->ice) impl->ice->shutdown();
    });
}

// Re-arms from dtls->timeoutMs(): a negative value means nothing is pending, and 0 is raised to 1
// ms. Each firing handles the timeout and schedules the next one.
void LoopbackAnswerer::Impl::scheduleTimer() {
    loop->cancelTimer(timer);
    if (!dtls || gone) return;
    const long ms = dtls->timeoutMs();
    if (ms < 0) return;
    std::weak_ptr<Impl> w = weak_from_this();
    timer = loop->addTimer(unsigned(ms < 1 ? 1 : ms), [w] {
        auto self = w.lock();
        if (!self || self->gone || !self->dtls) return;
        // The firing timer is spent; zeroing the id keeps the next scheduleTimer from cancelling
        // an id that is already gone.
        self->timer = 0;
        self->dtls->handleTimeout();
        self->scheduleTimer();
    });
}

// First byte 20–63 is a DTLS record, which may move the handshake on and so re-arms the timer;
// 128–191 is RTP or RTCP. Anything else, such as STUN, is ignored here.
void LoopbackAnswerer::Impl::onReceive(const uint8_t* data, size_t size) {
    if (gone || size == 0) return;
    const uint8_t b = data[0];
    if (b >= 20 && b <= 63) {
        if (dtls) {
            dtls->handleDatagram(data, size);
            scheduleTimer();
        }
        return;
    }
    if (b < 128 || b > 191) return;
    std::shared_ptr<SrtpSession> s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The session is copied out under the lock so that decryption runs without holding the
        // mutex.
        s = srtp;
        if (!s) {
            ++clearRtp;
            return;
        }
    }
    std::vector<uint8_t> packet(data, data + size);
    if (isRtcp(data, size)) {
        const bool ok = s->unprotectRtcp(packet);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ok) rtcpPackets.push_back(std::move(packet));
            else ++rejected;
        }
    } else {
        // A packet that decrypts but is shorter than the 12-byte fixed RTP header is counted as
        // rejected.
        const bool ok = s->unprotectRtp(packet) && packet.size() >= 12;
        RtpPacket p;
        if (ok) {
            p.payloadType = packet[1] & 0x7F;
            p.sequence = uint16_t((packet[2] << 8) | packet[3]);
            p.timestamp = (uint32_t(packet[4]) << 24) | (uint32_t(packet[5]) << 16) | (uint32_t(packet[6]) << 8) | packet[7];
            p.ssrc = (uint32_t(packet[8]) << 24) | (uint32_t(packet[9]) << 16) | (uint32_t(packet[10]) << 8) | packet[11];
            // Fixed header plus 4 bytes per CSRC (low four bits of byte 0): byte 0 = 0x82 gives 12
            // + 8 = 20.
            const size_t header = 12 + 4 * (packet[0] & 0x0F);
            // If the CSRC list would run past the end, the packet is still recorded, with an empty
            // payload.
            if (header <= packet.size()) p.payload.assign(packet.begin() + long(header), packet.end());
            p.arrival = std::chrono::steady_clock::now();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ok) rtpPackets.push_back(std::move(p));
            else ++rejected;
        }
    }
    cv.notify_all();
}

}  // namespace rtc::impl
