// End to end on the loopback address: our peer connection against the in-process
// answerer (ICE, DTLS, SRTP, RTP, RTCP), close semantics and failure paths.
#include "certificate.hpp"
#include "harness.hpp"
#include "send_roads.hpp"
#include "sdp.hpp"
#include "test_seams.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <iostream>
#include <random>

using namespace rtc;
using namespace rtctest;
using rtc::impl::LoopbackAnswerer;
using namespace std::chrono_literals;

namespace {

class LoopbackEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // Nothing leaves the machine: gather on the loopback address only.
        rtc::impl::testing::setLocalAddresses({"127.0.0.1"});
        rtc::InitLogger(LogLevel::Warning);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoopbackEnv);

LoopbackAnswerer::Options withSetup(const std::string& setup) {
    LoopbackAnswerer::Options o;
    o.setup = setup;
    return o;
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
    return size_t(std::find(v.begin(), v.end(), s) - v.begin());
}

}  // namespace

TEST(LoopbackSrtp, AgreesOnTheCheapestProfileBothSpeakAndDelivers) {
    // A peer that offers AES-GCM gets it (a fifth of the other profile's cost per packet); one
    // without it still hears us.
    const struct {
        std::vector<impl::SrtpProfile> answererOffers;
        impl::SrtpProfile agreed;
    } cases[] = {
        {{impl::SrtpProfile::AeadAes128Gcm, impl::SrtpProfile::AesCm128HmacSha1_80}, impl::SrtpProfile::AeadAes128Gcm},
        {{impl::SrtpProfile::AesCm128HmacSha1_80}, impl::SrtpProfile::AesCm128HmacSha1_80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(impl::srtpProfileName(c.agreed));
        Sender s;
        LoopbackAnswerer::Options o = withSetup("active");
        o.srtpProfiles = c.answererOffers;
        LoopbackAnswerer a(o);
        ASSERT_TRUE(connect(s, a));
        ASSERT_TRUE(a.waitConnected(5s));
        EXPECT_EQ(a.srtpProfile(), c.agreed);
        EXPECT_EQ(s.sendFrames(10), 10);
        ASSERT_TRUE(a.waitRtpCount(10, 5s));
        ASSERT_TRUE(a.waitRtcpCount(1, 5s)) << "the sender report too";
        EXPECT_EQ(a.rejectedPackets(), 0u);
    }
}

class Loopback : public ::testing::TestWithParam<std::string> {};

TEST_P(Loopback, DeliversRtpAndReportsInEitherDtlsRole) {
    Sender s;
    LoopbackAnswerer a(withSetup(GetParam()));
    EXPECT_FALSE(s.track->send(std::vector<std::byte>(10).data(), 10)) << "not up yet";
    const uint16_t firstSeq = s.rtpConfig->sequenceNumber;
    ASSERT_TRUE(connect(s, a));
    ASSERT_TRUE(a.waitConnected(5s));

    {
        std::lock_guard<std::mutex> l(s.mutex);
        // Description first, then candidates, then gathering complete.
        const size_t desc = indexOf(s.events, "description");
        const size_t firstCand = indexOf(s.events, "candidate");
        const size_t complete = indexOf(s.events, "gathering:2");
        ASSERT_LT(complete, s.events.size());
        EXPECT_EQ(desc, 0u);
        EXPECT_LT(desc, firstCand);
        EXPECT_LT(firstCand, complete);
        for (size_t i = complete; i < s.events.size(); ++i) EXPECT_NE(s.events[i], "candidate");
        // New -> Connecting -> Connected, nothing else.
        ASSERT_EQ(s.states.size(), 2u);
        EXPECT_EQ(s.states[0], PeerConnection::State::Connecting);
        EXPECT_EQ(s.states[1], PeerConnection::State::Connected);
        EXPECT_EQ(s.pc->remoteDescription()->type(), Description::Type::Answer);
    }
    EXPECT_EQ(s.rtpConfig->sequenceNumber, firstSeq) << "a refused send takes no sequence number";

    const uint32_t ts0 = s.rtpConfig->timestamp;
    EXPECT_EQ(s.sendFrames(20), 20);
    s.rtpConfig->timestamp += 960 * 50;  // one second of standby: nothing sent
    EXPECT_EQ(s.sendFrames(20), 20);
    ASSERT_TRUE(a.waitRtpCount(40, 5s));
    ASSERT_TRUE(a.waitRtcpCount(1, 5s));

    const auto rtp = a.rtp();
    ASSERT_EQ(rtp.size(), 40u);
    for (size_t i = 0; i < rtp.size(); ++i) {
        EXPECT_EQ(rtp[i].ssrc, 1u);
        EXPECT_EQ(rtp[i].payloadType, 111u);
        EXPECT_EQ(rtp[i].sequence, uint16_t(firstSeq + i)) << "no gap, not even across the pause";
        const uint32_t expectedTs = ts0 + uint32_t(960 * (i < 20 ? i : i + 50));
        EXPECT_EQ(rtp[i].timestamp, expectedTs) << i;
        ASSERT_EQ(rtp[i].payload.size(), 120u);
        const int frame = int(i < 20 ? i : i - 20);
        EXPECT_EQ(rtp[i].payload[5], uint8_t((frame + 5) & 0xFF));
    }
    const auto rtcp = a.rtcp();
    ASSERT_GE(rtcp.size(), 1u);
    EXPECT_EQ(rtcp[0][1], 200u) << "sender report";
    EXPECT_EQ((uint32_t(rtcp[0][4]) << 24) | (uint32_t(rtcp[0][5]) << 16) | (uint32_t(rtcp[0][6]) << 8) | rtcp[0][7], 1u);
    EXPECT_EQ(a.clearRtpPackets(), 0u);
    EXPECT_EQ(a.rejectedPackets(), 0u);

    s.pc->close();
    EXPECT_FALSE(s.track->send(std::vector<std::byte>(10).data(), 10));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> l(s.mutex);
    EXPECT_EQ(std::count(s.states.begin(), s.states.end(), PeerConnection::State::Closed), 0)
        << "a local close fires no Closed";
}

INSTANTIATE_TEST_SUITE_P(Setup, Loopback, ::testing::Values("active", "passive", ""),
                         [](const auto& info) { return info.param.empty() ? std::string("missing") : info.param; });

class FingerprintMismatch : public ::testing::TestWithParam<std::string> {};

TEST_P(FingerprintMismatch, FailsAndNeverSendsRtp) {
    Sender s;
    auto o = withSetup(GetParam());
    o.advertiseWrongFingerprint = true;
    LoopbackAnswerer a(o);
    EXPECT_FALSE(connect(s, a, 3s));
    int accepted = 0;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!s.waitState(PeerConnection::State::Failed, 20ms) && std::chrono::steady_clock::now() < until)
        accepted += s.sendFrames(1, 100, 0ms);
    EXPECT_TRUE(s.waitState(PeerConnection::State::Failed, 1ms));
    accepted += s.sendFrames(5, 100, 0ms);
    EXPECT_EQ(accepted, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(a.rtp().empty());
    EXPECT_EQ(a.clearRtpPackets(), 0u) << "nothing in the clear, ever";
    std::lock_guard<std::mutex> l(s.mutex);
    EXPECT_EQ(std::count(s.states.begin(), s.states.end(), PeerConnection::State::Connected), 0);
}

INSTANTIATE_TEST_SUITE_P(Setup, FingerprintMismatch, ::testing::Values("active", "passive"));

TEST(LoopbackClose, RemoteCloseNotifyGivesClosed) {
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(connect(s, a));
    EXPECT_EQ(s.sendFrames(3), 3);
    a.closeGracefully();
    EXPECT_TRUE(s.waitState(PeerConnection::State::Closed, 5s));
    EXPECT_EQ(s.sendFrames(3), 0);
}

TEST(LoopbackClose, MdnsAndExcessCandidatesAreHarmless) {
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(s.offerAndGather());
    std::string offer;
    std::vector<std::string> ours;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        offer = s.offer;
        ours = s.candidates;
    }
    s.pc->setRemoteDescription(Description(a.answer(offer), Description::Type::Answer, Description::Role::ActPass));
    for (const auto& c : ours) a.addRemoteCandidate(c);
    EXPECT_NO_THROW(s.pc->addRemoteCandidate(
        Candidate("candidate:1 1 udp 2122260223 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 50001 typ host", "audio")));
    for (const auto& c : a.waitCandidates(20s)) s.pc->addRemoteCandidate(Candidate(c, "audio"));
    for (int i = 0; i < 100; ++i)
        EXPECT_NO_THROW(s.pc->addRemoteCandidate(
            Candidate("candidate:9 1 udp 1 127.0.0.3 " + std::to_string(40000 + i) + " typ host", "audio")));
    EXPECT_TRUE(s.waitState(PeerConnection::State::Connected, 20s));
}

TEST(LoopbackClose, NothingRunsAfterCloseReturns) {
    std::mt19937 rng(7);
    for (int round = 0; round < 25; ++round) {
        Sender s;
        std::atomic<bool> closeReturned{false};
        std::atomic<int> late{0}, ran{0};
        auto guard = [&] {
            ++ran;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (closeReturned.load()) ++late;
        };
        s.pc->onLocalDescription([&](Description) { guard(); });
        s.pc->onLocalCandidate([&](Candidate) { guard(); });
        s.pc->onGatheringStateChange([&](PeerConnection::GatheringState) { guard(); });
        s.pc->onStateChange([&](PeerConnection::State) { guard(); });
        s.pc->setLocalDescription(Description::Type::Offer);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        s.pc->close();
        closeReturned = true;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(late.load(), 0) << "round " << round << " (" << ran.load() << " callbacks ran)";
    }
}

TEST(LoopbackClose, CloseFromInsideACallback) {
    Sender s;
    std::atomic<int> after{0};
    std::atomic<bool> closed{false};
    s.pc->onLocalDescription([&](Description) {
        s.pc->close();  // must not deadlock
        closed = true;
    });
    s.pc->onLocalCandidate([&](Candidate) { ++after; });
    s.pc->onGatheringStateChange([&](PeerConnection::GatheringState) { ++after; });
    s.pc->setLocalDescription(Description::Type::Offer);
    for (int i = 0; i < 2000 && !closed.load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(closed.load());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after.load(), 0);
}

TEST(LoopbackClose, SendConcurrentWithCloseNeverThrows) {
    for (int round = 0; round < 3; ++round) {
        Sender s;
        LoopbackAnswerer a(withSetup("active"));
        ASSERT_TRUE(connect(s, a));
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0}, refused{0};
        std::thread sender([&] {
            std::vector<std::byte> payload(200, std::byte(1));
            while (!stop.load()) {
                bool ok = false;
                EXPECT_NO_THROW(ok = s.track->send(payload.data(), payload.size()));
                (ok ? sent : refused)++;
            }
        });
        for (int i = 0; i < 2000 && sent.load() == 0; ++i) std::this_thread::sleep_for(5ms);
        s.pc->close();
        for (int i = 0; i < 2000 && refused.load() == 0; ++i) std::this_thread::sleep_for(5ms);
        stop = true;
        sender.join();
        EXPECT_GT(sent.load(), 0);
        EXPECT_GT(refused.load(), 0);
        s.pc.reset();  // the track outlives its connection safely
        EXPECT_FALSE(s.track->send(std::vector<std::byte>(4).data(), 4));
    }
}

TEST(LoopbackFailure, PeerThatStopsAnsweringFails) {
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(connect(s, a));
    a.stopResponding();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.waitState(PeerConnection::State::Failed, 60s));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::cout << "peer declared failed after " << took.count() << " s\n";
    // The peer watch, not libnice's own keepalive time-out (50 s), noticed.
    EXPECT_LT(took, impl::IceTransport::kPeerSilenceLimit + 20s);
    EXPECT_EQ(s.sendFrames(2), 0);
}

TEST(LoopbackFailure, QuietPeerThatAnswersItsChecksStaysConnected) {
    // Nothing goes either way but ICE's own checks and their answers, which libnice reads and
    // handles itself: the peer watch hears them all the same.
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(connect(s, a));
    EXPECT_FALSE(s.waitState(PeerConnection::State::Failed, impl::IceTransport::kPeerSilenceLimit + 6s));
    EXPECT_EQ(s.sendFrames(5), 5);
    EXPECT_TRUE(a.waitRtpCount(5, 5s)) << "still connected";
}

TEST(LoopbackFailure, UnansweredChecksTimeOut) {
    // The answer names candidates nobody listens on: the connection gives up.
    Sender s;
    ASSERT_TRUE(s.offerAndGather());
    impl::AnswerParams p;
    p.iceUfrag = "abcd";
    p.icePwd = "0123456789012345678901";
    p.fingerprint = impl::Certificate::generate("x")->fingerprint();
    p.setup = "active";
    s.pc->setRemoteDescription(Description(impl::buildAnswer(p), Description::Type::Answer));
    s.pc->addRemoteCandidate(Candidate("candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "audio"));
    EXPECT_TRUE(s.waitState(PeerConnection::State::Failed, 45s));
}

namespace {
bool isGlibWorker(const std::string& name) { return name.rfind("gmain", 0) == 0 || name.rfind("pool", 0) == 0; }

std::map<std::string, std::string> threadNames() {
    std::map<std::string, std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names[e.path().filename()] = name;
    }
    return names;
}

// Threads of this process, leaving out GLib's own process-wide workers ("gmain",
// "pool-..."), which GLib starts once and keeps; GLib itself is never unloaded.
// GLib names a worker only once it runs: until then it carries the name of the
// thread that started it. A thread counts when it is there under another name in two
// looks a while apart; no thread of ours ever takes one of GLib's names.
size_t threadCount() {
    const auto first = threadNames();
    std::this_thread::sleep_for(250ms);
    const auto second = threadNames();
    size_t n = 0;
    for (const auto& [id, name] : first) {
        if (isGlibWorker(name)) continue;
        const auto later = second.find(id);
        if (later != second.end() && !isGlibWorker(later->second)) ++n;
    }
    return n;
}
}  // namespace

TEST(LoopbackClose, NetworkThreadEndsWithTheLastConnection) {
    // A plug-in can be unloaded by its host: nothing of ours may keep running then.
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    std::this_thread::sleep_for(50ms);
    const size_t before = threadCount();
    {
        Sender s;
        LoopbackAnswerer a(withSetup("active"));
        ASSERT_TRUE(connect(s, a));
        EXPECT_GT(threadCount(), before);
        s.pc->close();
    }
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) ended = threadCount() == before;  // a look takes 250 ms
    EXPECT_EQ(threadCount(), before);
}

TEST(LoopbackClose, ClosedConnectionsLeaveNoDescriptorBehind) {
    // A connection sends on its own copy of the chosen socket: closing it closes that copy too.
    auto session = [] {
        Sender s;
        LoopbackAnswerer a(withSetup("active"));
        ASSERT_TRUE(connect(s, a));
        std::string offer;
        {
            std::lock_guard<std::mutex> l(s.mutex);
            offer = s.offer;
        }
        SendRoadCounter roads(offer);
        EXPECT_EQ(s.sendFrames(10), 10);
        EXPECT_TRUE(a.waitRtpCount(10, 5s));
        // The copy was there to close: the media went by it, none through libnice.
        EXPECT_GE(roads[SendRoadCounter::Road::Direct], 10u);
        EXPECT_EQ(roads[SendRoadCounter::Road::Relayed] + roads[SendRoadCounter::Road::OtherThroughLibnice], 0u);
        s.pc->close();
    };
    session();  // whatever stays for the process's life is opened by now
    std::this_thread::sleep_for(500ms);
    const size_t before = openDescriptors();
    for (int i = 0; i < 5; ++i) session();
    { Sender s; }  // takes over or joins the network thread of the last one
    for (int i = 0; i < 100 && openDescriptors() > before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LE(openDescriptors(), before);
}

namespace {
// Times the network thread was put on a processor so far (the scheduler's count: one per wake-up).
uint64_t networkThreadRuns() {
    uint64_t runs = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm"), stat(e.path() / "schedstat");
        std::string name;
        uint64_t onCpu = 0, waited = 0, count = 0;
        if (std::getline(comm, name) && name == "rtc-network" && (stat >> onCpu >> waited >> count)) runs += count;
    }
    return runs;
}
}  // namespace

TEST(LoopbackIdle, EstablishedConnectionLetsTheNetworkThreadSleep) {
    // Nothing to send, nothing arriving but consent checks every few seconds: the network thread
    // of a plug-in with listeners and a stopped host has next to nothing to do. libnice's 20 ms
    // check timer, left running, wakes it 50 times a second per connection (here two: ours and
    // the answerer's).
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(connect(s, a));
    ASSERT_TRUE(a.waitConnected(5s));
    std::this_thread::sleep_for(1s);  // nomination done, the first checks answered
    const uint64_t before = networkThreadRuns();
    std::this_thread::sleep_for(3s);
    const uint64_t runs = networkThreadRuns() - before;
    std::cout << "network thread woke " << runs << " times in 3 s\n";
    EXPECT_LT(runs, 75u) << "a connection's timer keeps the network thread busy";
    EXPECT_EQ(s.sendFrames(5), 5);
    EXPECT_TRUE(a.waitRtpCount(5, 5s)) << "still connected";
}

// ---------------------------------------------------------------- final states

TEST(LoopbackFailure, FailedStaysFailedWhenTheCandidatesComeLate) {
    // The connect timer fires before any candidate is known; candidates that arrive
    // afterwards must not bring a handshake to an end that opens the connection.
    impl::testing::setConnectTimeoutMs(300);
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(s.offerAndGather());
    std::string offer;
    std::vector<std::string> ours;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        offer = s.offer;
        ours = s.candidates;
    }
    s.pc->setRemoteDescription(Description(a.answer(offer), Description::Type::Answer));
    const bool failed = s.waitState(PeerConnection::State::Failed, 5s);
    impl::testing::setConnectTimeoutMs(0);
    ASSERT_TRUE(failed);
    for (const auto& c : ours) a.addRemoteCandidate(c);
    for (const auto& c : a.waitCandidates(20s)) s.pc->addRemoteCandidate(Candidate(c, "audio"));
    EXPECT_FALSE(a.waitConnected(3s)) << "DTLS and ICE are shut down on failure";
    EXPECT_FALSE(s.track->isOpen());
    EXPECT_EQ(s.sendFrames(20, 120, 0ms), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(a.rtp().empty());
    EXPECT_EQ(s.pc->state(), PeerConnection::State::Failed);
    std::lock_guard<std::mutex> l(s.mutex);
    EXPECT_EQ(std::count(s.states.begin(), s.states.end(), PeerConnection::State::Connected), 0);
}

TEST(LoopbackClose, CloseRacingTheEndOfTheHandshakeStaysClosed) {
    // close() lands after the handshake finished and before the connection opens.
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    std::mutex m;
    std::thread closer;
    std::atomic<bool> closeReturned{false};
    impl::testing::setBeforeOpenHook([&] {
        {
            std::lock_guard<std::mutex> l(m);
            if (closer.joinable()) return;
            closer = std::thread([&] {
                s.pc->close();
                closeReturned = true;
            });
        }
        std::this_thread::sleep_for(200ms);  // close() has marked the connection closed and waits for us
    });
    ASSERT_TRUE(s.offerAndGather());
    std::string offer;
    std::vector<std::string> ours;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        offer = s.offer;
        ours = s.candidates;
    }
    s.pc->setRemoteDescription(Description(a.answer(offer), Description::Type::Answer));
    for (const auto& c : ours) a.addRemoteCandidate(c);
    for (const auto& c : a.waitCandidates(20s)) s.pc->addRemoteCandidate(Candidate(c, "audio"));
    for (int i = 0; i < 3000 && !closeReturned.load(); ++i) std::this_thread::sleep_for(10ms);
    impl::testing::setBeforeOpenHook(nullptr);
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(closer.joinable()) << "the handshake never finished";
    closer.join();
    EXPECT_TRUE(closeReturned.load());
    EXPECT_FALSE(s.track->isOpen());
    EXPECT_EQ(s.sendFrames(3, 120, 0ms), 0);
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> sl(s.mutex);
    EXPECT_EQ(std::count(s.states.begin(), s.states.end(), PeerConnection::State::Connected), 0);
}

// ---------------------------------------------------------------- logging

namespace {
struct RestoreLogger {
    ~RestoreLogger() { rtc::InitLogger(LogLevel::Warning); }
};
}  // namespace

TEST(LoopbackLog, LoggerMayAskTheConnectionForItsState) {
    // A logger that asks the connection for its state, from another thread so that a
    // lock held around the log call shows as a time-out instead of a hang.
    std::mutex m;
    std::shared_ptr<PeerConnection> target;
    std::vector<std::future<void>> probes;
    std::vector<std::string> lines;
    std::atomic<int> blocked{0};
    RestoreLogger restore;
    rtc::InitLogger(LogLevel::Info, [&](LogLevel, std::string message) {
        std::shared_ptr<PeerConnection> pc;
        {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(message);
            pc = target;
        }
        if (!pc) return;
        auto f = std::async(std::launch::async, [pc] {
            (void)pc->state();
            (void)pc->gatheringState();
            (void)pc->localDescription();
            (void)pc->remoteDescription();
        });
        if (f.wait_for(2s) != std::future_status::ready) {
            ++blocked;
            ADD_FAILURE() << "the connection was locked while logging: " << message;
        }
        std::lock_guard<std::mutex> l(m);
        probes.push_back(std::move(f));
    });
    {
        Sender s;
        {
            std::lock_guard<std::mutex> l(m);
            target = s.pc;
        }
        s.pc->setLocalDescription(Description::Type::Offer);
        impl::AnswerParams p;
        p.iceUfrag = "abcd";
        p.icePwd = "0123456789012345678901";
        p.fingerprint = impl::Certificate::generate("x")->fingerprint();
        p.setup = "active";
        p.mid = "other";  // logged as a warning
        s.pc->setRemoteDescription(Description(impl::buildAnswer(p), Description::Type::Answer));
        for (int i = 0; i < int(impl::kMaxRemoteCandidates) + 2; ++i)
            s.pc->addRemoteCandidate(
                Candidate("candidate:9 1 udp 1 127.0.0.3 " + std::to_string(40000 + i) + " typ host", "audio"));
        s.pc->close();
        rtc::InitLogger(LogLevel::Warning);
        std::lock_guard<std::mutex> l(m);
        target.reset();
    }
    std::vector<std::future<void>> done;
    {
        std::lock_guard<std::mutex> l(m);
        done.swap(probes);
    }
    done.clear();
    EXPECT_EQ(blocked.load(), 0);
    auto logged = [&](const std::string& what) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(logged("local offer created"));
    EXPECT_TRUE(logged("answer names another media id"));
    EXPECT_TRUE(logged("too many remote candidates"));
}

// ---------------------------------------------------------------- gathering, handlers, sending

TEST(LoopbackGathering, ConcurrentStartsGatherOnce) {
    // Two callers starting gathering at once: one set of relays and timers. Each set-up
    // of a relay is logged once ("ICE: TURN server ...").
    std::mutex m;
    int relaySetUps = 0;
    RestoreLogger restore;
    rtc::InitLogger(LogLevel::Info, [&](LogLevel, std::string message) {
        if (message.find("ICE: TURN server 127.0.0.1:9 ") == std::string::npos) return;
        std::lock_guard<std::mutex> l(m);
        ++relaySetUps;
    });
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        Sender s({IceServer("127.0.0.1", 9, "u", "p", IceServer::RelayType::TurnUdp)});
        std::atomic<int> ready{0};
        auto start = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
            s.pc->gatherLocalCandidates();
        };
        std::thread t1(start), t2(start);
        t1.join();
        t2.join();
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> l(m);
                if (relaySetUps > round) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(10ms);  // a second set-up would be queued right behind
        s.pc->close();
    }
    rtc::InitLogger(LogLevel::Warning);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(relaySetUps, rounds);
}

TEST(LoopbackClose, CloseReleasesHandlersThatHoldTheirConnection) {
    std::weak_ptr<PeerConnection> weak;
    {
        auto pc = std::make_shared<PeerConnection>(Configuration{});
        weak = pc;
        pc->onStateChange([pc](PeerConnection::State) {});
        pc->onLocalCandidate([pc](Candidate) {});
        pc->onLocalDescription([pc](Description) {});
        pc->onGatheringStateChange([pc](PeerConnection::GatheringState) {});
        pc->close();
    }
    EXPECT_TRUE(weak.expired()) << "a handler kept its closed connection alive";
    {
        auto pc = std::make_shared<PeerConnection>(Configuration{});
        weak = pc;
        pc->close();
        pc->onStateChange([pc](PeerConnection::State) {});  // too late: not kept
    }
    EXPECT_TRUE(weak.expired());
}

namespace {
// A user's link at the head of the chain that runs `probe` on every payload.
class ProbingHandler : public MediaHandler {
public:
    std::function<void()> probe;

protected:
    void outgoing(MessageVector&) override {
        if (probe) probe();
    }
};
}  // namespace

TEST(LoopbackSend, UserHandlerRunsWithoutALockOfTheTrack) {
    // The user's handler has another thread send on the same track (and waits for it):
    // with a lock of ours held around the chain, that send could not go through.
    Sender s;
    LoopbackAnswerer a(withSetup("active"));
    ASSERT_TRUE(connect(s, a));
    auto head = std::make_shared<ProbingHandler>();
    head->addToChain(s.track->getMediaHandler());
    std::atomic<bool> inProbe{false};
    std::atomic<int> blocked{0};
    std::vector<std::future<bool>> inner;
    head->probe = [&] {
        if (inProbe.exchange(true)) return;  // the inner send passes through here too
        auto f = std::async(std::launch::async, [&] {
            std::vector<std::byte> payload(50, std::byte(7));
            return s.track->send(payload.data(), payload.size());
        });
        if (f.wait_for(2s) != std::future_status::ready) ++blocked;
        inner.push_back(std::move(f));
        inProbe = false;
    };
    s.track->setMediaHandler(head);
    EXPECT_EQ(s.sendFrames(3), 3);
    EXPECT_EQ(blocked.load(), 0);
    for (auto& f : inner) EXPECT_TRUE(f.get());
    EXPECT_TRUE(a.waitRtpCount(6, 5s));
}

// ---------------------------------------------------------------- host-name look-ups

namespace {
// A name server that takes two seconds for every name, installed as GLib's default
// resolver. Its worker is one of GLib's pool threads, which can be cancelled.
//
// Each look-up also keeps the caller's main context until its task is gone, so that
// the context is released by the test (release()) rather than by GLib's worker: GLib
// is not built for thread checkers, which would take that hand-over for a race.
std::mutex gSlowMutex;
std::vector<GMainContext*> gSlowContexts;
std::atomic<int> gSlowStarted{0}, gSlowFinished{0};

void releaseSlowLookups() {
    for (int i = 0; i < 400 && gSlowFinished.load() < gSlowStarted.load(); ++i)
        std::this_thread::sleep_for(10ms);
    std::vector<GMainContext*> contexts;
    {
        std::lock_guard<std::mutex> l(gSlowMutex);
        contexts.swap(gSlowContexts);
    }
    for (auto* c : contexts) g_main_context_unref(c);
}

struct SlowResolver {
    GResolver parent_instance;
};
struct SlowResolverClass {
    GResolverClass parent_class;
};
}  // namespace

G_DEFINE_TYPE(SlowResolver, tv_slow_resolver, G_TYPE_RESOLVER)

static void tv_slow_resolver_lookup_async(GResolver* resolver, const gchar*, GCancellable* cancellable,
                                          GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    {
        std::lock_guard<std::mutex> l(gSlowMutex);
        gSlowContexts.push_back(g_main_context_ref_thread_default());
    }
    ++gSlowStarted;
    g_task_set_task_data(task, nullptr, [](gpointer) { ++gSlowFinished; });
    g_task_set_return_on_cancel(task, TRUE);
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer, GCancellable*) {
        g_usleep(2 * G_USEC_PER_SEC);
        GList* list = g_list_append(nullptr, g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
        g_task_return_pointer(t, list, [](gpointer l) { g_resolver_free_addresses(static_cast<GList*>(l)); });
    });
    g_object_unref(task);
}

static GList* tv_slow_resolver_lookup_finish(GResolver*, GAsyncResult* result, GError** error) {
    return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

static void tv_slow_resolver_class_init(SlowResolverClass* klass) {
    GResolverClass* r = G_RESOLVER_CLASS(klass);
    r->lookup_by_name_async = &tv_slow_resolver_lookup_async;
    r->lookup_by_name_finish = &tv_slow_resolver_lookup_finish;
}

static void tv_slow_resolver_init(SlowResolver*) {}

TEST(LoopbackClose, SlowHostNameLookupNeitherHoldsCloseNorOutlivesTheConnection) {
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    std::this_thread::sleep_for(50ms);
    const size_t before = threadCount();
    GResolver* previous = g_resolver_get_default();
    GResolver* slow = G_RESOLVER(g_object_new(tv_slow_resolver_get_type(), nullptr));
    g_resolver_set_default(slow);
    std::atomic<bool> closeReturned{false};
    std::atomic<int> lateLogs{0};
    RestoreLogger restore;
    rtc::InitLogger(LogLevel::Verbose, [&](LogLevel, std::string) {
        if (closeReturned.load()) ++lateLogs;
    });
    {
        Sender s({IceServer("turn.slow.test", 3478, "u", "p", IceServer::RelayType::TurnUdp),
                  IceServer("stun.slow.test", 3478)});
        s.pc->setLocalDescription(Description::Type::Offer);
        for (int i = 0; i < 2000 && gSlowStarted.load() == 0; ++i) std::this_thread::sleep_for(5ms);  // the look-ups are under way
        const auto start = std::chrono::steady_clock::now();
        s.pc->close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "close() waited for the name server";
        closeReturned = true;
    }
    // The name server is still busy for more than a second: nothing of ours waits for it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(threadCount(), before) << "threads of the layer outlived the last connection";
    std::this_thread::sleep_for(2s);  // the look-ups end
    EXPECT_EQ(lateLogs.load(), 0) << "the logger was called after close()";
    EXPECT_EQ(threadCount(), before);
    rtc::InitLogger(LogLevel::Warning);
    releaseSlowLookups();
    g_resolver_set_default(previous);
    g_object_unref(previous);
    g_object_unref(slow);
}

TEST(LoopbackGathering, HostNamesAreLookedUpThroughTheResolver) {
    // The same path, not cancelled: the answer of the (slow) resolver is used.
    GResolver* previous = g_resolver_get_default();
    GResolver* slow = G_RESOLVER(g_object_new(tv_slow_resolver_get_type(), nullptr));
    g_resolver_set_default(slow);
    std::mutex m;
    std::vector<std::string> lines;
    RestoreLogger restore;
    rtc::InitLogger(LogLevel::Info, [&](LogLevel, std::string message) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(std::move(message));
    });
    {
        Sender s({IceServer("stun.slow.test", 3478)});
        EXPECT_TRUE(s.offerAndGather(10s));
    }
    rtc::InitLogger(LogLevel::Warning);
    releaseSlowLookups();
    g_resolver_set_default(previous);
    g_object_unref(previous);
    g_object_unref(slow);
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("ICE: STUN server stun.slow.test:3478") != std::string::npos;
    }));
}
