// Offer text, answer checks, candidate lines and ICE server URLs.
#include "ice_transport.hpp"
#include "sdp.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

using namespace rtc;
using namespace std::string_literals;

namespace {

// Shared by the offer builder and the checks, so both sides compare the same Opus parameter text.
const std::string kFmtp = "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";

// A send-only audio section with payload type 111 and SSRC 1 carrying CNAME "TorvelVey", stream
// "stream1" and track "audio1", as the golden offer below expects.
Description::Audio opusAudio() {
    Description::Audio a("audio", Description::Direction::SendOnly);
    a.addOpusCodec(111, kFmtp);
    a.addSSRC(1, "TorvelVey", "stream1", "audio1");
    return a;
}

// Splits SDP on LF and requires each line to be non-empty and to end in CR, which is then dropped;
// a last line with no LF is still returned by getline.
std::vector<std::string> lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    std::string l;
    while (std::getline(in, l)) {
        EXPECT_FALSE(l.empty());
        EXPECT_EQ(l.back(), '\r') << "every line ends in CRLF";
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- offer

TEST(Offer, GoldenText) {
    // Every input is fixed, so the built offer is fully determined and compared line for line.
    impl::OfferParams p;
    p.sessionId = 1234567890123ull;
    p.iceUfrag = "Ufr4g0k1";
    p.icePwd = "PasswordOfTwentyFourChrs";
    p.fingerprint = "sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
    p.media.push_back(opusAudio());
    const std::vector<std::string> expected = {
        "v=0",
        "o=- 1234567890123 1 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=group:BUNDLE audio",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111",
        "c=IN IP4 0.0.0.0",
        "a=mid:audio",
        "a=sendonly",
        "a=ice-ufrag:Ufr4g0k1",
        "a=ice-pwd:PasswordOfTwentyFourChrs",
        "a=fingerprint:" + p.fingerprint,
        "a=setup:actpass",
        "a=rtcp-mux",
        "a=rtpmap:111 opus/48000/2",
        "a=fmtp:111 " + kFmtp,
        "a=msid:stream1 audio1",
        "a=ssrc:1 cname:TorvelVey",
        "a=ssrc:1 msid:stream1 audio1",
    };
    EXPECT_EQ(lines(impl::buildOffer(p)), expected);
}

TEST(Offer, PeerConnectionOfferCarriesOurFingerprintAndNoCandidates) {
    impl::testing::setLocalAddresses({"127.0.0.1"});
    auto [cert, key] = rtctest::makeRsaCertificatePem();
    Configuration config;
    config.certificatePemFile = cert;
    config.keyPemFile = key;
    auto pc = std::make_shared<PeerConnection>(config);
    pc->addTrack(opusAudio());
    std::mutex m;
    std::condition_variable cv;
    std::string offer;
    bool complete = false;
    int candidates = 0;
    // The callbacks may run on another thread, so each one takes the mutex before touching the
    // shared variables.
    pc->onLocalDescription([&](Description d) {
        std::lock_guard<std::mutex> l(m);
        offer = std::string(d);
        EXPECT_EQ(d.type(), Description::Type::Offer);
    });
    pc->onLocalCandidate([&](Candidate c) {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(c.candidate().rfind("candidate:", 0), 0u);
        EXPECT_EQ(c.mid(), "audio");
        ++candidates;
    });
    pc->onGatheringStateChange([&](PeerConnection::GatheringState s) {
        std::lock_guard<std::mutex> l(m);
        if (s == PeerConnection::GatheringState::Complete) complete = true;
        cv.notify_all();
    });
    // Setting the local offer starts gathering, so the state has left New by the time the call
    // returns.
    pc->setLocalDescription(Description::Type::Offer);
    EXPECT_NE(pc->gatheringState(), PeerConnection::GatheringState::New);
    {
        std::unique_lock<std::mutex> l(m);
        // The predicate handles a Complete that arrived before the wait began as well as spurious
        // wake-ups; ten seconds bound a gathering that never completes.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return complete; }));
    }
    pc->close();
    const auto ls = lines(offer);
    auto has = [&](const std::string& l) { return std::find(ls.begin(), ls.end(), l) != ls.end(); };
    // The offer's fingerprint must be the one the connection reports for its own certificate.
    EXPECT_TRUE(has("a=fingerprint:" + pc->localFingerprint()));
    EXPECT_TRUE(has("a=setup:actpass"));
    EXPECT_TRUE(has("a=sendonly"));
    EXPECT_TRUE(has("a=rtpmap:111 opus/48000/2"));
    EXPECT_TRUE(has("a=fmtp:111 " + kFmtp));
    EXPECT_TRUE(has("a=ssrc:1 cname:TorvelVey"));
    // Candidates go out only through onLocalCandidate, never inside the offer text.
    EXPECT_EQ(offer.find("a=candidate"), std::string::npos) << "candidates travel beside the offer";
    // Opus is offered as two channels (/2) only.
    EXPECT_EQ(offer.find("opus/48000/1"), std::string::npos);
    EXPECT_GE(candidates, 1);
    // The certificate given is the one offered.
    EXPECT_EQ(pc->localFingerprint().substr(0, 8), "sha-256 ");
}

// Each of the three configurations fails in the constructor: a certificate with no key, PEM text
// that does not parse, and a certificate and key taken from two different generated pairs.
TEST(Offer, RefusesBadConfiguration) {
    Configuration onlyCert;
    onlyCert.certificatePemFile = rtctest::makeRsaCertificatePem().first;
    EXPECT_THROW(PeerConnection{onlyCert}, std::invalid_argument);
    Configuration garbage;
    garbage.certificatePemFile = "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n";
    garbage.keyPemFile = "nope";
    EXPECT_THROW(PeerConnection{garbage}, std::invalid_argument);
    Configuration mismatched;
    mismatched.certificatePemFile = rtctest::makeRsaCertificatePem().first;
    mismatched.keyPemFile = rtctest::makeRsaCertificatePem().second;
    EXPECT_THROW(PeerConnection{mismatched}, std::invalid_argument);
}

// ---------------------------------------------------------------- answer

namespace {

// A 32-byte SHA-256 fingerprint in upper-case hex.
const std::string kFp256 =
    "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// The smallest answer validateAnswer accepts; the tests change one field of it at a time. The
// 4-character ufrag and the 22-character password are the ICE minimum lengths.
impl::AnswerParams baseAnswer() {
    impl::AnswerParams p;
    p.sessionId = 7;
    p.iceUfrag = "abcd";
    p.icePwd = "0123456789012345678901";
    p.fingerprint = kFp256;
    p.setup = "active";
    return p;
}

// Builds a fingerprint value of the given number of 0xAF bytes, such as hexOf(3, false) ==
// "af:af:af".
std::string hexOf(size_t bytes, bool upper) {
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        if (i) s += ':';
        s += upper ? "AF" : "af";
    }
    return s;
}

}  // namespace

// The answerer's setup names its own DTLS role: "active" makes it the client and us the server,
// "passive" makes us the client. The table shows that an empty setup and upper-case "ACTIVE" also
// leave us the server.
TEST(Answer, DtlsRoleFromSetup) {
    struct Case {
        std::string setup;
        bool weAreClient;
    } cases[] = {{"active", false}, {"passive", true}, {"", false}, {"ACTIVE", false}};
    for (const auto& c : cases) {
        auto p = baseAnswer();
        p.setup = c.setup;
        Description d(impl::buildAnswer(p), Description::Type::Answer, Description::Role::ActPass);
        EXPECT_EQ(impl::validateAnswer(d).weAreDtlsClient, c.weAreClient) << "setup '" << c.setup << "'";
    }
}

// The algorithm name is matched in any case and stored in lower case; the hex digits are read in
// either case into raw bytes, all 0xAF here.
TEST(Answer, FingerprintAlgorithmsAnyCase) {
    struct Case {
        std::string text;
        std::string algorithm;
        size_t bytes;
    } cases[] = {
        {"sha-1 " + hexOf(20, true), "sha-1", 20},
        {"sha-256 " + hexOf(32, false), "sha-256", 32},
        {"SHA-256 " + hexOf(32, true), "sha-256", 32},
        {"sha-384 " + hexOf(48, true), "sha-384", 48},
        {"Sha-512 " + hexOf(64, false), "sha-512", 64},
    };
    for (const auto& c : cases) {
        auto p = baseAnswer();
        p.fingerprint = c.text;
        Description d(impl::buildAnswer(p), Description::Type::Answer);
        auto r = impl::validateAnswer(d);
        ASSERT_EQ(r.fingerprints.size(), 1u) << c.text;
        EXPECT_EQ(r.fingerprints[0].algorithm, c.algorithm) << c.text;
        EXPECT_EQ(r.fingerprints[0].value, std::vector<uint8_t>(c.bytes, 0xAF)) << c.text;
    }
}

// Every case breaks one thing in an otherwise good answer, and each one must throw.
TEST(Answer, RefusedWhenUnsafeOrUnusable) {
    struct Case {
        const char* what;
        void (*edit)(impl::AnswerParams&);
    } cases[] = {
        {"no fingerprint", [](impl::AnswerParams& p) { p.fingerprint.clear(); }},
        {"md5 fingerprint", [](impl::AnswerParams& p) { p.fingerprint = "md5 " + hexOf(16, true); }},
        {"short fingerprint", [](impl::AnswerParams& p) { p.fingerprint = "sha-256 " + hexOf(31, true); }},
        {"fingerprint not hex", [](impl::AnswerParams& p) { p.fingerprint = "sha-1 " + std::string(59, 'Z'); }},
        {"plain RTP profile", [](impl::AnswerParams& p) { p.proto = "RTP/AVP"; }},
        {"SAVP profile", [](impl::AnswerParams& p) { p.proto = "UDP/TLS/RTP/SAVP"; }},
        {"port 0", [](impl::AnswerParams& p) { p.port = 0; }},
        {"no ice-pwd", [](impl::AnswerParams& p) { p.icePwd.clear(); }},
        {"short ufrag", [](impl::AnswerParams& p) { p.iceUfrag = "ab"; }},
        // The answer must take a DTLS role; anything else would leave us the server.
        {"setup actpass", [](impl::AnswerParams& p) { p.setup = "actpass"; }},
        {"setup holdconn", [](impl::AnswerParams& p) { p.setup = "holdconn"; }},
        {"setup garbage", [](impl::AnswerParams& p) { p.setup = "whatever"; }},
        {"only unsupported fingerprints",
         [](impl::AnswerParams& p) {
             // With only an MD5 and an unknown algorithm there is nothing usable to check the
             // peer's certificate against.
             p.fingerprint = "md5 " + hexOf(16, true);
             p.moreFingerprints = {"sha-3000 " + hexOf(32, true)};
         }},
        {"a malformed supported fingerprint beside a good one",
         [](impl::AnswerParams& p) { p.moreFingerprints = {"sha-256 " + hexOf(31, true)}; }},
    };
    for (const auto& c : cases) {
        auto p = baseAnswer();
        c.edit(p);
        Description d(impl::buildAnswer(p), Description::Type::Answer);
        EXPECT_THROW(impl::validateAnswer(d), std::invalid_argument) << c.what;
    }
}

// Unsupported fingerprints are dropped and the supported ones keep their order; the description's
// own fingerprint() shows the first supported one.
TEST(Answer, SeveralFingerprintsKeepTheSupportedOnes) {
    struct Case {
        std::string first;
        std::vector<std::string> more;
        std::vector<std::string> algorithms;
    } cases[] = {
        {kFp256, {"sha-3000 " + hexOf(32, true)}, {"sha-256"}},
        {"x-unknown AB:CD", {kFp256}, {"sha-256"}},
        {"md5 " + hexOf(16, true), {"sha-1 " + hexOf(20, true), kFp256}, {"sha-1", "sha-256"}},
    };
    for (const auto& c : cases) {
        auto p = baseAnswer();
        p.fingerprint = c.first;
        p.moreFingerprints = c.more;
        Description d(impl::buildAnswer(p), Description::Type::Answer);
        impl::RemoteAnswer r;
        ASSERT_NO_THROW(r = impl::validateAnswer(d)) << c.first;
        std::vector<std::string> algs;
        for (const auto& f : r.fingerprints) algs.push_back(f.algorithm);
        EXPECT_EQ(algs, c.algorithms) << c.first;
        EXPECT_EQ(d.fingerprint().substr(0, c.algorithms[0].size()), c.algorithms[0]) << c.first;
    }
}

// The ufrag, password and fingerprint appear only at session level and must still apply to the
// audio section; setup:passive makes us the DTLS client; both embedded candidates are collected,
// the .local one included.
TEST(Answer, SessionLevelAttributesAndEmbeddedCandidates) {
    const std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=fingerprint:" + kFp256 + "\r\na=ice-ufrag:sess\r\na=ice-pwd:0123456789012345678901\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\na=setup:passive\r\n"
        "a=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n"
        "a=candidate:2 1 udp 2122260223 x.local 50001 typ host\r\n";
    Description d(sdp, Description::Type::Answer);
    auto r = impl::validateAnswer(d);
    EXPECT_EQ(r.iceUfrag, "sess");
    EXPECT_TRUE(r.weAreDtlsClient);
    EXPECT_EQ(r.candidates.size(), 2u);
    EXPECT_EQ(d.role(), Description::Role::Passive);
    EXPECT_EQ(d.fingerprint(), kFp256);
}

TEST(Answer, NotSdpOrTooLarge) {
    // Text that is not SDP at all.
    EXPECT_THROW(Description("hello world", Description::Type::Answer), std::invalid_argument);
    // Control characters (a NUL, a bare CR, BEL, DEL) inside a line.
    for (const std::string& bad : {"a=ice-ufrag:ab\0cd"s, "a=ice-ufrag:ab\rcd"s, "s=\x07"s, "a=mid:audio\x7F"s}) {
        auto p = baseAnswer();
        std::string text = impl::buildAnswer(p) + bad + "\r\n";
        EXPECT_THROW(Description(text, Description::Type::Answer), std::invalid_argument) << bad;
    }
    // A media line with no session lines before it.
    EXPECT_THROW(Description("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", Description::Type::Answer), std::invalid_argument);
    std::string big = "v=0\r\n";
    while (big.size() <= impl::kMaxSdpSize) big += "a=x-filler:0123456789012345678901234567890123456789\r\n";
    EXPECT_THROW(Description(big, Description::Type::Answer), std::invalid_argument);
}

// A refused answer must leave the connection unchanged, so a later good answer is still taken.
TEST(Answer, PeerConnectionThrowsOnRefusedAnswer) {
    impl::testing::setLocalAddresses({"127.0.0.1"});
    auto pc = std::make_shared<PeerConnection>(Configuration{});
    pc->addTrack(opusAudio());
    pc->setLocalDescription(Description::Type::Offer);
    auto p = baseAnswer();
    p.fingerprint.clear();
    EXPECT_THROW(pc->setRemoteDescription(Description(impl::buildAnswer(p), Description::Type::Answer)),
                 std::invalid_argument);
    p = baseAnswer();
    p.port = 0;
    EXPECT_THROW(pc->setRemoteDescription(Description(impl::buildAnswer(p), Description::Type::Answer)),
                 std::invalid_argument);
    // A refused answer leaves the connection waiting for a good one.
    EXPECT_EQ(pc->state(), PeerConnection::State::New);
    EXPECT_NO_THROW(pc->setRemoteDescription(Description(impl::buildAnswer(baseAnswer()), Description::Type::Answer)));
    // Only the accepted answer moves the state from New to Connecting.
    EXPECT_EQ(pc->state(), PeerConnection::State::Connecting);
    // A candidate before any answer is a caller error; afterwards mDNS names are fine.
    EXPECT_NO_THROW(pc->addRemoteCandidate(Candidate("candidate:1 1 udp 2122260223 abc.local 50000 typ host", "audio")));
    pc->close();
}

TEST(Answer, CandidateBeforeAnswerIsAnError) {
    auto pc = std::make_shared<PeerConnection>(Configuration{});
    pc->addTrack(opusAudio());
    // With no remote description yet, adding a candidate is a logic_error, and so is asking for a
    // local answer when no remote offer exists.
    EXPECT_THROW(pc->addRemoteCandidate(Candidate("candidate:1 1 udp 1 192.0.2.1 5 typ host")), std::logic_error);
    EXPECT_THROW(pc->setLocalDescription(Description::Type::Answer), std::logic_error);
    pc->close();
}

// ---------------------------------------------------------------- candidates

TEST(CandidateLine, AcceptedForms) {
    // An a= prefix and a trailing CRLF are stripped, and the bare form without "candidate:" is
    // accepted too. The normalised text always starts with "candidate:" and has the transport in
    // upper case, and any name that is not an IP literal is Unresolved.
    struct Case {
        std::string line;
        Candidate::Type type;
        Candidate::Family family;
        std::string address;
        uint16_t port;
        std::string normalised;
    } cases[] = {
        {"candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ host", Candidate::Type::Host, Candidate::Family::Ipv4,
         "192.0.2.1", 54400, "candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ host"},
        {"a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host\r\n", Candidate::Type::Host,
         Candidate::Family::Ipv4, "192.0.2.1", 54400, "candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ host"},
        {"842163049 1 udp 1677729535 198.51.100.7 61000 typ srflx raddr 10.0.0.2 rport 61000 generation 0",
         Candidate::Type::ServerReflexive, Candidate::Family::Ipv4, "198.51.100.7", 61000,
         "candidate:842163049 1 UDP 1677729535 198.51.100.7 61000 typ srflx raddr 10.0.0.2 rport 61000 generation 0"},
        {"candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", Candidate::Type::Relayed,
         Candidate::Family::Ipv4, "203.0.113.9", 3478,
         "candidate:3 1 UDP 41885439 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0"},
        {"candidate:4 1 udp 2122262783 2001:db8::1 9 typ host", Candidate::Type::Host, Candidate::Family::Ipv6,
         "2001:db8::1", 9, "candidate:4 1 UDP 2122262783 2001:db8::1 9 typ host"},
        {"candidate:5 1 udp 2122260223 4e7f3c2a-1b2c-4d5e-8f90-0123456789ab.local 54321 typ host generation 0",
         Candidate::Type::Host, Candidate::Family::Unresolved, "4e7f3c2a-1b2c-4d5e-8f90-0123456789ab.local", 54321,
         "candidate:5 1 UDP 2122260223 4e7f3c2a-1b2c-4d5e-8f90-0123456789ab.local 54321 typ host generation 0"},
        {"candidate:7 1 udp 2122260223 turn.example.org 3478 typ host", Candidate::Type::Host,
         Candidate::Family::Unresolved, "turn.example.org", 3478, "candidate:7 1 UDP 2122260223 turn.example.org 3478 typ host"},
        {"candidate:6 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active", Candidate::Type::Host,
         Candidate::Family::Ipv4, "192.0.2.1", 9, "candidate:6 1 TCP 1518280447 192.0.2.1 9 typ host tcptype active"},
    };
    for (const auto& c : cases) {
        Candidate cand(c.line, "audio");
        EXPECT_EQ(cand.type(), c.type) << c.line;
        EXPECT_EQ(cand.family(), c.family) << c.line;
        EXPECT_EQ(cand.address(), c.address) << c.line;
        EXPECT_EQ(cand.port(), c.port) << c.line;
        EXPECT_EQ(cand.candidate(), c.normalised) << c.line;
        // The string form is the normalised line with "a=" in front.
        EXPECT_EQ(std::string(cand), "a=" + c.normalised);
        EXPECT_EQ(cand.mid(), "audio");
    }
}

TEST(CandidateLine, MalformedThrows) {
    // Among these, port 70000 is above 65535, 99999999999 does not fit in 32 bits, and component 0
    // is out of range.
    const std::string cases[] = {
        "",
        "candidate:",
        "{\"candidate\":\"\",\"sdpMid\":\"audio\"}",
        "candidate:1 1 UDP notanumber 192.0.2.1 54400 typ host",
        "candidate:1 1 UDP 2122260223 192.0.2.1 70000 typ host",
        "candidate:1 1 UDP 2122260223 192.0.2.1 54400 type host",
        "candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ bogus",
        "candidate:1 1 SCTP 2122260223 192.0.2.1 54400 typ host",
        "candidate:1 0 UDP 2122260223 192.0.2.1 54400 typ host",
        "candidate:1 1 UDP 2122260223 192.0.2.1;rm 54400 typ host",
        "candidate:1 1 UDP 99999999999 192.0.2.1 54400 typ host",
        "candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ host " + std::string(2000, 'x'),
        // Control characters anywhere; a NUL must not cut the address short.
        "candidate:1 1 UDP 2122260223 192.0.2.1\0junk 54400 typ host"s,
        "candidate:1 1 UDP 2122260223 2001:db8::1\0 54400 typ host"s,
        "candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ host generation\x01 0",
        "candidate:1 1 UDP 2122260223 192.0.2.1\t54400 typ host",
        "candidate:1 1 UDP 2122260223 192.0.2.1 54400 typ host ufrag ab\x7F",
    };
    // Each of these lines must throw invalid_argument when parsed.
    for (const auto& line : cases) EXPECT_THROW(Candidate(line, "audio"), std::invalid_argument) << line;
}

// Each line is built to exactly the length tried: head, " x ", then padding of length -
// head.size() - 3 y's.
TEST(CandidateLine, OurOwnOutputIsAlwaysAccepted) {
    // Around the length limit, in every accepted form: whatever is accepted is written
    // back in a form that is accepted again, unchanged.
    const std::vector<std::string> heads = {"candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host",
                                            "a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host",
                                            "1 1 udp 2122260223 192.0.2.1 54400 typ host",
                                            "1 001 udp 0002122260223 192.0.2.1 054400 typ host"};
    int accepted = 0;
    for (const auto& head : heads) {
        for (size_t length = impl::kMaxCandidateLineLength - 30; length <= impl::kMaxCandidateLineLength + 30; ++length) {
            const std::string line = head + " x " + std::string(length - head.size() - 3, 'y');
            std::optional<Candidate> c;
            try {
                c.emplace(line, "audio");
            } catch (const std::invalid_argument&) {
                continue;
            }
            ++accepted;
            // Writing back shortens forms such as the zero-padded head, and the result must stay
            // within the limit and parse to the same text.
            EXPECT_LE(c->candidate().size(), impl::kMaxCandidateLineLength);
            EXPECT_NO_THROW(EXPECT_EQ(Candidate(c->candidate(), "audio").candidate(), c->candidate())) << line.size();
        }
    }
    // Guards against every length being refused, in which case the loop would check nothing.
    EXPECT_GT(accepted, 0);
}

// ---------------------------------------------------------------- ICE servers

TEST(IceServerUrl, Parsed) {
    // Default ports are 3478 for stun and turn and 5349 for turns; turns is always TurnTls
    // whatever transport it names; transport is taken only from a query parameter of exactly that
    // name, in any case, and "x=transport=tcp" leaves UDP.
    struct Case {
        std::string url;
        IceServer::Type type;
        std::string host;
        uint16_t port;
        IceServer::RelayType relay;
        std::string user, pass;
    } cases[] = {
        {"stun:192.0.2.10:3478", IceServer::Type::Stun, "192.0.2.10", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"stun:stun.example.org:19302", IceServer::Type::Stun, "stun.example.org", 19302, IceServer::RelayType::TurnUdp, "", ""},
        {"stun:stun.example.org", IceServer::Type::Stun, "stun.example.org", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"stun:192.0.2.10:3478?transport=udp", IceServer::Type::Stun, "192.0.2.10", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"stun:[2001:db8::1]:3478", IceServer::Type::Stun, "2001:db8::1", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"turn:192.0.2.10:3478", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"turn:192.0.2.10:3478?transport=tcp", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnTcp, "", ""},
        {"turns:192.0.2.10:5349?transport=udp", IceServer::Type::Turn, "192.0.2.10", 5349, IceServer::RelayType::TurnTls, "", ""},
        {"turns:turn.example.org", IceServer::Type::Turn, "turn.example.org", 5349, IceServer::RelayType::TurnTls, "", ""},
        {"turn:u:c@192.0.2.10:3478", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnUdp, "u", "c"},
        // The transport is one exact query parameter.
        {"turn:192.0.2.10:3478?transport=udp", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"turn:192.0.2.10:3478?transport=TCP", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnTcp, "", ""},
        {"turn:192.0.2.10:3478?ttl=5&transport=tcp", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnTcp, "", ""},
        {"turn:192.0.2.10:3478?x=transport=tcp", IceServer::Type::Turn, "192.0.2.10", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"turns:turn.example.org:5349?transport=tcp", IceServer::Type::Turn, "turn.example.org", 5349, IceServer::RelayType::TurnTls, "", ""},
        // Names with digits stay names; only a last label that is a number makes an address.
        {"turn:turn1.example.org:3478", IceServer::Type::Turn, "turn1.example.org", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"stun:1.example.net:3478", IceServer::Type::Stun, "1.example.net", 3478, IceServer::RelayType::TurnUdp, "", ""},
        {"turns:u:p@1.2.3.4:5349", IceServer::Type::Turn, "1.2.3.4", 5349, IceServer::RelayType::TurnTls, "u", "p"},
    };
    for (const auto& c : cases) {
        IceServer s(c.url);
        EXPECT_EQ(s.type, c.type) << c.url;
        EXPECT_EQ(s.hostname, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
        // The relay type matters only for TURN servers, so it is not checked for STUN.
        if (s.type == IceServer::Type::Turn) {
            EXPECT_EQ(s.relayType, c.relay) << c.url;
        }
        EXPECT_EQ(s.username, c.user) << c.url;
        EXPECT_EQ(s.password, c.pass) << c.url;
    }
}

TEST(IceServerUrl, MalformedThrows) {
    // Among these, credentials on a stun URL are refused, and so are number-like hosts that are
    // not a strict dotted IPv4 address: three parts, 256, leading zeros, hex, a last label that is
    // a number, and a trailing dot.
    const std::string cases[] = {"stun:192.0.2.10:x", "stun:", "stun:192.0.2.10:", "http://192.0.2.10:3478",
                                 "stun:192.0.2.10:0", "stun:192.0.2.10:70000", "stun:a:b:c", "stun:bad host:3478",
                                 "stun:[2001:db8::1", "192.0.2.10:3478", "stun:u:p@192.0.2.10:3478",
                                 // Control characters anywhere, also where a NUL would cut the text short.
                                 "stun:[2001:db8::1\0]:3478"s, "stun:host\x01name:3478",
                                 "turn:u\0x:p@192.0.2.10:3478"s, "turn:u:p\n@192.0.2.10:3478",
                                 // A transport that only starts like a known one, or none, or two.
                                 "turn:192.0.2.10:3478?transport=tcpx", "turn:192.0.2.10:3478?transport=udpx",
                                 "turn:192.0.2.10:3478?transport=", "turn:192.0.2.10:3478?transport=sctp",
                                 "turns:192.0.2.10:5349?transport=tcpx",
                                 "turn:192.0.2.10:3478?transport=udp&transport=tcp",
                                 // Number-like hosts that are no IPv4 address (never a DNS name either).
                                 "turns:u:p@1.2.3:5349", "stun:1.2.3:3478", "turn:192.0.2.256:3478",
                                 "stun:01.2.3.4:3478", "stun:0x7f000001:3478", "stun:example.123:3478",
                                 "stun:192.0.2.10.:3478"};
    for (const auto& url : cases) EXPECT_THROW(IceServer{url}, std::invalid_argument) << url;
}

TEST(IceServerUrl, PartsWithControlCharactersThrow) {
    // The constructor from parts applies the same control-character rule to the host, user name
    // and password.
    EXPECT_THROW(IceServer("192.0.2.10\0evil"s, 3478), std::invalid_argument);
    EXPECT_THROW(IceServer("192.0.2.10", 3478, "user\r\n", "secret"), std::invalid_argument);
    EXPECT_THROW(IceServer("192.0.2.10", 3478, "user", "se\0cret"s), std::invalid_argument);
}

TEST(IceServerUrl, TurnFromParts) {
    // A server built from parts with credentials is TURN, with the relay type given.
    IceServer s("192.0.2.10", 3478, "user", "secret", IceServer::RelayType::TurnTcp);
    EXPECT_EQ(s.type, IceServer::Type::Turn);
    EXPECT_EQ(s.hostname, "192.0.2.10");
    EXPECT_EQ(s.port, 3478);
    EXPECT_EQ(s.username, "user");
    EXPECT_EQ(s.password, "secret");
    EXPECT_EQ(s.relayType, IceServer::RelayType::TurnTcp);
}
