// Send path of the WebRTC layer: CPU per Opus packet per listener.
//
// Links: tvrtc_loopback (the in-process answering peer, and with it the layer's
// internal headers) and benchmark::benchmark; nothing of JUCE.
//
// What is measured (thread CPU time of the sending thread, as the broadcast thread
// would spend it):
// - BM_PacketizeProtect/0: RTP packetization + RTCP sender-report accounting + SRTP
//   protection of one 160-byte payload, no network at all; /1: the same with the cheapest system
//   call (getppid) after each packet (that call alone: BM_TrivialSyscall). A kernel that
//   isolates its page tables without PCID (meltdown "Mitigation: PTI", no pcid flag: some virtual
//   machines) empties the TLB at every system call, so user work between two sends walks the page
//   tables again for every page it touches: /1 less /0 less the call is that refill, which a bare
//   sendto loop (a few pages) hardly pays.
// - BM_SrtpProtect/<profile>: libsrtp2's protection alone of the same RTP packet, in place, as the
//   send path does it (the share of the send that is cryptography), in AES-CM with HMAC-SHA1 (0)
//   and AES-GCM (1), and for comparison in libsrtp2's own AES-GCM (2: through NSS in Debian's
//   build), which our sessions replace with OpenSSL's.
// - BM_UdpSendto: the anchor: a bare sendto of a datagram of the protected packet's size to a
//   socket on 127.0.0.1 (what any sender pays for the network alone).
// - BM_TrackSend/<listeners>: the real Track::send of one payload on every listener's
//   connection: packetize, SR reporter, SRTP protect, and one UDP sendto on the chosen
//   pair's socket to a real peer on 127.0.0.1 that completed ICE and DTLS-SRTP with us.
//   The peer decrypts on the library's network thread; that work is not counted.
//   Reported per listener with the "per_listener" counter (seconds per packet per
//   listener; Google Benchmark prints it as a time).
#include "ice_transport.hpp"
#include "libsrtp_gcm_policy.hpp"
#include "loopback_answerer.hpp"
#include "srtp_session.hpp"
#include "openssl_ctr_hmac.h"

#include <benchmark/benchmark.h>
#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kFmtp = "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";
constexpr size_t kPayload = 160;  // a 20 ms Opus frame at 64 kbit/s

struct Listener {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::unique_ptr<rtc::impl::LoopbackAnswerer> peer;
};

std::unique_ptr<Listener> connectListener() {
    auto l = std::make_unique<Listener>();
    l->pc = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
    rtc::Description::Audio media("audio", rtc::Description::Direction::SendOnly);
    media.addOpusCodec(111, kFmtp);
    media.addSSRC(1, "TorvelVey", "stream1", "audio1");
    l->track = l->pc->addTrack(media);
    l->config = std::make_shared<rtc::RtpPacketizationConfig>(1, "TorvelVey", 111, 48000);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(l->config);
    packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(l->config));
    l->track->setMediaHandler(packetizer);

    std::mutex m;
    std::condition_variable cv;
    std::string offer;
    std::vector<std::string> candidates;
    bool complete = false, connected = false;
    l->pc->onLocalDescription([&](rtc::Description d) {
        std::lock_guard<std::mutex> g(m);
        offer = std::string(d);
    });
    l->pc->onLocalCandidate([&](rtc::Candidate c) {
        std::lock_guard<std::mutex> g(m);
        candidates.push_back(c.candidate());
    });
    l->pc->onGatheringStateChange([&](rtc::PeerConnection::GatheringState s) {
        std::lock_guard<std::mutex> g(m);
        complete = s == rtc::PeerConnection::GatheringState::Complete;
        cv.notify_all();
    });
    l->pc->onStateChange([&](rtc::PeerConnection::State s) {
        std::lock_guard<std::mutex> g(m);
        connected = s == rtc::PeerConnection::State::Connected;
        cv.notify_all();
    });
    l->pc->setLocalDescription(rtc::Description::Type::Offer);
    {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return complete; })) throw std::runtime_error("no gathering");
    }
    l->peer = std::make_unique<rtc::impl::LoopbackAnswerer>(rtc::impl::LoopbackAnswerer::Options{});
    l->pc->setRemoteDescription(rtc::Description(l->peer->answer(offer), rtc::Description::Type::Answer));
    for (const auto& c : candidates) l->peer->addRemoteCandidate(c);
    for (const auto& c : l->peer->waitCandidates(std::chrono::seconds(20)))
        l->pc->addRemoteCandidate(rtc::Candidate(c, "audio"));
    {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return connected; })) throw std::runtime_error("no connection");
    }
    // The handlers above refer to this frame's locals.
    l->pc->onLocalDescription(nullptr);
    l->pc->onLocalCandidate(nullptr);
    l->pc->onGatheringStateChange(nullptr);
    l->pc->onStateChange(nullptr);
    return l;
}

void BM_PacketizeProtect(benchmark::State& state) {
    const bool withSyscall = state.range(0) == 1;
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "TorvelVey", 111, 48000);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
    packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    std::vector<uint8_t> key(28, 7), remote(28, 9);
    rtc::impl::SrtpSession srtp(key, remote, rtc::impl::SrtpProfile::AeadAes128Gcm);  // what browsers agree on
    const rtc::binary payload(kPayload, std::byte(0x33));
    for (auto _ : state) {
        rtc::MessageVector messages{rtc::Message{rtc::Message::Type::Media, payload}};
        packetizer->outgoingChain(messages);
        for (auto& msg : messages) {
            std::vector<uint8_t> p(reinterpret_cast<const uint8_t*>(msg.data.data()),
                                   reinterpret_cast<const uint8_t*>(msg.data.data()) + msg.data.size());
            p.reserve(p.size() + rtc::impl::SrtpSession::kMaxTrailer);
            bool ok = msg.type == rtc::Message::Type::Control ? srtp.protectRtcp(p) : srtp.protectRtp(p);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(p.data());
        }
        config->timestamp += 960;
        if (withSyscall) benchmark::DoNotOptimize(::syscall(SYS_getppid));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketizeProtect)->Arg(0)->Arg(1);

void BM_TrivialSyscall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrivialSyscall);

constexpr size_t kProtected = 12 + kPayload + 10;  // header, payload, 80-bit authentication tag

// For comparison only: the same primitives straight from OpenSSL (openssl_ctr_hmac.h).
void BM_OpenSslCtrHmacSha1(benchmark::State& state) {
    OpenSslCtrHmacSha1 openssl;
    std::vector<unsigned char> packet(12 + kPayload + 4 + 20, 0x33);
    unsigned seq = 0;
    for (auto _ : state) {
        openssl.protect(packet.data(), kPayload, seq++);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslCtrHmacSha1);

// The SRTP benches' loop: one RTP packet of the payload's size, protected in place with the next
// sequence number each time. `protect(packet, room)` reports success.
template <typename Protect>
void protectEachPacket(benchmark::State& state, Protect protect) {
    std::vector<uint8_t> packet(12 + kPayload + rtc::impl::SrtpSession::kMaxTrailer, 0x33);
    packet[0] = 0x80;
    packet[1] = 111;
    uint16_t seq = 0;
    for (auto _ : state) {
        packet[2] = uint8_t(seq >> 8);
        packet[3] = uint8_t(seq & 0xFF);
        ++seq;
        bool ok = protect(packet.data(), packet.size());
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument: 0 = AES_CM_128_HMAC_SHA1_80, 1 = AEAD_AES_128_GCM (the one browsers agree on with us).
void BM_SrtpProtect(benchmark::State& state) {
    const auto profile = state.range(0) == 1 ? rtc::impl::SrtpProfile::AeadAes128Gcm : rtc::impl::SrtpProfile::AesCm128HmacSha1_80;
    const size_t keyLength = rtc::impl::srtpKeyLength(profile) + rtc::impl::srtpSaltLength(profile);
    std::vector<uint8_t> key(keyLength, 7), remote(keyLength, 9);
    rtc::impl::SrtpSession srtp(key, remote, profile);
    protectEachPacket(state, [&](uint8_t* packet, size_t room) {
        size_t size = 12 + kPayload;
        return srtp.protect(packet, size, room, false);
    });
}
BENCHMARK(BM_SrtpProtect)->Arg(0)->Arg(1);

// libsrtp2's own AES-GCM, as a session of ours would run without OpenSSL's.
void BM_SrtpProtectLibsrtpGcm(benchmark::State& state) {
    std::vector<uint8_t> key(SRTP_AES_GCM_128_KEY_LEN_WSALT, 7);
    rtc::impl::SrtpSession starter(key, key, rtc::impl::SrtpProfile::AeadAes128Gcm);  // starts libsrtp2 once
    const srtp_policy_t policy = rtctest::libsrtpGcmPolicy(SRTP_AES_GCM_128, ssrc_any_outbound, key.data());
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        state.SkipWithError("no libsrtp2 session");
        return;
    }
    protectEachPacket(state, [&](uint8_t* packet, size_t) {
        int len = int(12 + kPayload);
        return srtp_protect(session, packet, &len) == srtp_err_status_ok;
    });
    srtp_dealloc(session);
}
BENCHMARK(BM_SrtpProtectLibsrtpGcm);

void BM_UdpSendto(benchmark::State& state) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    if (receiver < 0 || sender < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    // Drained on its own thread, as the answerer's network thread drains the real listener.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buffer[2048];
        while (!stop.load()) {
            pollfd p{receiver, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) (void)::recv(receiver, buffer, sizeof buffer, 0);
        }
    });
    std::vector<uint8_t> datagram(kProtected, 0x33);
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    stop = true;
    drain.join();
    ::close(sender);
    ::close(receiver);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpSendto)->Unit(benchmark::kMicrosecond);

void BM_TrackSend(benchmark::State& state) {
    rtc::impl::testing::setLocalAddresses({"127.0.0.1"});  // nothing leaves the machine
    rtc::InitLogger(rtc::LogLevel::Error);
    const int listeners = int(state.range(0));
    std::vector<std::unique_ptr<Listener>> all;
    try {
        for (int i = 0; i < listeners; ++i) all.push_back(connectListener());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const rtc::binary payload(kPayload, std::byte(0x33));
    int64_t refused = 0;
    for (auto _ : state) {
        for (auto& l : all) {
            refused += !l->track->send(payload.data(), payload.size());
            l->config->timestamp += 960;
        }
    }
    state.SetItemsProcessed(state.iterations() * listeners);
    state.counters["per_listener"] =
        benchmark::Counter(double(state.iterations() * listeners), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["refused"] = double(refused);
    for (auto& l : all) l->pc->close();
}
BENCHMARK(BM_TrackSend)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
