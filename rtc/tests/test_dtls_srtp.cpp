// DTLS-SRTP in memory: handshakes in both roles, fingerprint checks, key export and
// SRTP/SRTCP both ways.
#include "certificate.hpp"
#include "dtls_transport.hpp"
#include "freed_memory_probe.hpp"
#include "srtp_session.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <thread>

using namespace rtc;
using namespace rtc::impl;

namespace {

// One fingerprint: the certificate's digest under `alg`, as a side expects to find its peer's
// certificate.
std::vector<Fingerprint> fingerprintOf(const std::shared_ptr<Certificate>& cert, const std::string& alg = "sha-256") {
    return {Fingerprint{alg, certificateDigest(cert->x509(), alg)}};
}

// Two DTLS endpoints wired back to back through queues (never re-entering each other).
struct Pair {
    // One endpoint and what its callbacks recorded; the other side's send callback fills its
    // inbox.
    struct Side {
        std::unique_ptr<DtlsTransport> dtls;
        std::deque<std::vector<uint8_t>> inbox;
        std::optional<SrtpKeys> keys;
        std::string failure;
        bool closedByPeer = false;
        // Counted down by this side's own sends, so e.g. 2 loses the next two datagrams it sends
        // and delivers the third.
        int dropNext = 0;  // datagrams to lose on the way to the other side
    };
    Side a, b;

    Pair(std::shared_ptr<Certificate> certA, std::shared_ptr<Certificate> certB, bool aIsClient,
         std::vector<Fingerprint> aExpects, std::vector<Fingerprint> bExpects,
         const std::vector<SrtpProfile>& aProfiles = DtlsTransport::defaultProfiles(),
         const std::vector<SrtpProfile>& bProfiles = DtlsTransport::defaultProfiles()) {
        a.dtls = std::make_unique<DtlsTransport>(certA, aIsClient, aExpects, callbacks(a, b), aProfiles);
        b.dtls = std::make_unique<DtlsTransport>(certB, !aIsClient, bExpects, callbacks(b, a), bProfiles);
    }

    DtlsTransport::Callbacks callbacks(Side& self, Side& other) {
        DtlsTransport::Callbacks cb;
        // Sending only queues into the other side's inbox; run() delivers later, so a
        // DtlsTransport never gets a datagram while inside one of its own calls.
        cb.send = [&self, &other](const uint8_t* d, size_t n) {
            if (self.dropNext > 0) {
                --self.dropNext;
                return;
            }
            other.inbox.emplace_back(d, d + n);
        };
        cb.connected = [&self](SrtpKeys k) { self.keys = std::move(k); };
        cb.failed = [&self](const std::string& why) { self.failure = why; };
        cb.closed = [&self] { self.closedByPeer = true; };
        return cb;
    }

    // Delivers queued datagrams; when both inboxes are empty, fires due timers (time is
    // simulated: a pending retransmission timer is treated as expired).
    void run(int maxSteps = 200) {
        a.dtls->start();
        b.dtls->start();
        for (int i = 0; i < maxSteps; ++i) {
            // Checked at the start of each step; after maxSteps without finishing, run() returns
            // anyway and the test's checks on keys and failure decide.
            if (done()) return;
            bool moved = false;
            for (Side* s : {&a, &b}) {
                while (!s->inbox.empty()) {
                    auto d = std::move(s->inbox.front());
                    s->inbox.pop_front();
                    s->dtls->handleDatagram(d.data(), d.size());
                    moved = true;
                }
            }
            // Timers fire only when a whole pass moved nothing, so a retransmission never
            // overtakes a flight still queued.
            if (!moved) {
                for (Side* s : {&a, &b})
                    if (s->dtls->timeoutMs() >= 0) forceTimeout(*s->dtls);
            }
        }
    }

    bool done() const {
        const bool aDone = a.keys || !a.failure.empty();
        const bool bDone = b.keys || !b.failure.empty();
        const bool anyFailed = !a.failure.empty() || !b.failure.empty();
        // Finished once both sides have keys or a failure, or one side failed, and both inboxes
        // are drained so closing messages in flight are delivered.
        return ((aDone && bDone) || anyFailed) && a.inbox.empty() && b.inbox.empty();
    }

    static void forceTimeout(DtlsTransport& t) {
        // OpenSSL only retransmits once its timer ran out; wait for it in real time.
        const long ms = t.timeoutMs();
        // One millisecond past the timer so it has surely run out; a zero timeout is handled at
        // once.
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms + 1));
        t.handleTimeout();
    }
};

std::vector<uint8_t> rtpPacket(uint16_t seq, size_t payload = 160) {
    // A 12-byte header with the sequence number big-endian in bytes 2 and 3 (seq 258 gives 1 and
    // 2), then `payload` bytes of i*7 truncated to eight bits.
    std::vector<uint8_t> p = {0x80, 111, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x03, 0xC0, 0, 0, 0, 1};
    for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(i * 7));
    return p;
}

std::vector<uint8_t> rtcpPacket() {
    // An empty receiver report of SSRC 2.
    return {0x80, 201, 0, 1, 0, 0, 0, 2};
}

}  // namespace

struct ProfileCase {
    const char* name;
    bool aIsClient;
    std::vector<SrtpProfile> aOffers, bOffers;  // most wanted first
    // The profile both sides must end up with.
    SrtpProfile agreed;
};

const std::vector<SrtpProfile> kOurs = DtlsTransport::defaultProfiles();
const std::vector<SrtpProfile> kCmOnly = {SrtpProfile::AesCm128HmacSha1_80};
// GCM offered second, so a peer with this list prefers CM but can still take GCM.
const std::vector<SrtpProfile> kCmFirst = {SrtpProfile::AesCm128HmacSha1_80, SrtpProfile::AeadAes128Gcm};

class DtlsRoles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(DtlsRoles, HandshakeExportsMatchingKeys) {
    const ProfileCase& c = GetParam();
    auto [pem, key] = rtctest::makeRsaCertificatePem();
    auto certA = Certificate::fromPem(pem, key);  // RSA, as the plug-in uses
    auto certB = Certificate::generate("browser");  // ECDSA, as browsers use
    // Each side expects the other's sha-256 fingerprint, so verification succeeds in either role.
    Pair pair(certA, certB, c.aIsClient, fingerprintOf(certB), fingerprintOf(certA), c.aOffers, c.bOffers);
    pair.run();
    ASSERT_TRUE(pair.a.keys) << pair.a.failure;
    ASSERT_TRUE(pair.b.keys) << pair.b.failure;
    EXPECT_EQ(pair.a.dtls->state(), DtlsTransport::State::Connected);
    EXPECT_EQ(pair.a.keys->profile, c.agreed) << srtpProfileName(pair.a.keys->profile);
    EXPECT_EQ(pair.b.keys->profile, c.agreed);
    // Master key plus salt: 16 + 12 = 28 bytes for GCM, 16 + 14 = 30 for CM.
    const size_t keyLength = c.agreed == SrtpProfile::AeadAes128Gcm ? 16 + 12 : 16 + 14;
    EXPECT_EQ(pair.a.keys->local.size(), keyLength);
    // The keys cross over: what one side sends with, the other receives with, and the two
    // directions differ.
    EXPECT_EQ(pair.a.keys->local, pair.b.keys->remote);
    EXPECT_EQ(pair.a.keys->remote, pair.b.keys->local);
    EXPECT_NE(pair.a.keys->local, pair.a.keys->remote);

    // SRTP both ways with the exported keys.
    SrtpSession sa(pair.a.keys->local, pair.a.keys->remote, pair.a.keys->profile);
    SrtpSession sb(pair.b.keys->local, pair.b.keys->remote, pair.b.keys->profile);
    const size_t tag = c.agreed == SrtpProfile::AeadAes128Gcm ? 16 : 10;  // 128-bit AEAD tag, 80-bit HMAC tag
    for (uint16_t seq = 100; seq < 105; ++seq) {
        auto clear = rtpPacket(seq);
        auto p = clear;
        ASSERT_TRUE(sa.protectRtp(p));
        // Protection adds only the tag: a 172-byte packet becomes 188 with GCM or 182 with CM.
        EXPECT_EQ(p.size(), clear.size() + tag);
        // The bytes after the 12-byte header must differ from the clear payload.
        EXPECT_NE(std::vector<uint8_t>(p.begin() + 12, p.begin() + long(clear.size())),
                  std::vector<uint8_t>(clear.begin() + 12, clear.end()))
            << "payload is encrypted";
        ASSERT_TRUE(sb.unprotectRtp(p));
        EXPECT_EQ(p, clear);

        // The other direction with a shorter, 40-byte payload.
        auto back = rtpPacket(seq, 40);
        auto q = back;
        ASSERT_TRUE(sb.protectRtp(q));
        ASSERT_TRUE(sa.unprotectRtp(q));
        EXPECT_EQ(q, back);
    }
    auto r = rtcpPacket();
    ASSERT_TRUE(sa.protectRtcp(r));
    ASSERT_TRUE(sb.unprotectRtcp(r));
    EXPECT_EQ(r, rtcpPacket());
    r = rtcpPacket();
    ASSERT_TRUE(sb.protectRtcp(r));
    ASSERT_TRUE(sa.unprotectRtcp(r));
    EXPECT_EQ(r, rtcpPacket());

    // Close: the peer hears close_notify.
    pair.a.dtls->close();
    // close() sends through the callback, which queued the datagram in b's inbox.
    ASSERT_FALSE(pair.b.inbox.empty());
    auto d = pair.b.inbox.front();
    pair.b.dtls->handleDatagram(d.data(), d.size());
    EXPECT_TRUE(pair.b.closedByPeer);
}

// `a` is us. As server we choose by our own order; as client the peer chooses by its order.
INSTANTIATE_TEST_SUITE_P(
    Profiles, DtlsRoles,
    ::testing::Values(ProfileCase{"LocalClientGcm", true, kOurs, kOurs, SrtpProfile::AeadAes128Gcm},
                      ProfileCase{"LocalServerGcm", false, kOurs, kOurs, SrtpProfile::AeadAes128Gcm},
                      ProfileCase{"LocalClientPeerWithoutGcm", true, kOurs, kCmOnly, SrtpProfile::AesCm128HmacSha1_80},
                      ProfileCase{"LocalServerPeerWithoutGcm", false, kOurs, kCmOnly, SrtpProfile::AesCm128HmacSha1_80},
                      ProfileCase{"LocalServerPeerPrefersCm", false, kOurs, kCmFirst, SrtpProfile::AeadAes128Gcm},
                      ProfileCase{"LocalClientPeerPrefersCm", true, kOurs, kCmFirst, SrtpProfile::AesCm128HmacSha1_80}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dtls, NoCommonSrtpProfileFailsBothSides) {
    // Both roles, since either may be the one to notice there is no common profile.
    for (const bool aIsClient : {true, false}) {
        auto certA = Certificate::generate("a");
        auto certB = Certificate::generate("b");
        Pair pair(certA, certB, aIsClient, fingerprintOf(certB), fingerprintOf(certA),
                  {SrtpProfile::AeadAes128Gcm}, kCmOnly);
        pair.run();
        EXPECT_FALSE(pair.a.keys || pair.b.keys) << "keys without an agreed profile";
        // At least one side reports why it failed.
        EXPECT_FALSE(pair.a.failure.empty() && pair.b.failure.empty());
    }
}

TEST(Dtls, FingerprintAlgorithms) {
    for (const char* alg : {"sha-1", "sha-384", "sha-512"}) {
        auto certA = Certificate::generate("a");
        auto certB = Certificate::generate("b");
        Pair pair(certA, certB, true, fingerprintOf(certB, alg), fingerprintOf(certA, alg));
        pair.run();
        EXPECT_TRUE(pair.a.keys && pair.b.keys) << alg;
    }
}

TEST(Dtls, FingerprintMismatchFailsBothRoles) {
    for (bool aIsClient : {true, false}) {
        auto certA = Certificate::generate("a");
        auto certB = Certificate::generate("b");
        auto other = Certificate::generate("mallory");
        // A expects someone else than B.
        Pair pair(certA, certB, aIsClient, fingerprintOf(other), fingerprintOf(certA));
        pair.run();
        EXPECT_FALSE(pair.a.keys) << "no keys for an unverified peer";
        EXPECT_FALSE(pair.a.failure.empty());
        EXPECT_EQ(pair.a.dtls->state(), DtlsTransport::State::Failed);
        // Neither side may hold keys together with a's failure.
        EXPECT_FALSE(pair.b.keys && pair.a.keys);
    }
}

TEST(Dtls, OneMatchingFingerprintOfSeveralIsEnough) {
    auto certA = Certificate::generate("a");
    auto certB = Certificate::generate("b");
    auto other = Certificate::generate("mallory");
    auto both = [](std::vector<Fingerprint> x, std::vector<Fingerprint> y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    struct Case {
        const char* what;
        std::vector<Fingerprint> aExpects;
        bool connects;
    } cases[] = {
        {"another's sha-1, then B's sha-256", both(fingerprintOf(other, "sha-1"), fingerprintOf(certB)), true},
        {"B's sha-384, then another's sha-256", both(fingerprintOf(certB, "sha-384"), fingerprintOf(other)), true},
        {"none of them B's", both(fingerprintOf(other, "sha-1"), fingerprintOf(other, "sha-512")), false},
    };
    // a is client in each case; b always expects a's true fingerprint, so only a's list decides.
    for (const auto& c : cases) {
        Pair pair(certA, certB, true, c.aExpects, fingerprintOf(certA));
        pair.run();
        EXPECT_EQ(bool(pair.a.keys), c.connects) << c.what;
        EXPECT_EQ(pair.a.failure.empty(), c.connects) << c.what;
    }
}

TEST(Dtls, RecoversFromLostDatagrams) {
    auto certA = Certificate::generate("a");
    auto certB = Certificate::generate("b");
    Pair pair(certA, certB, true, fingerprintOf(certB), fingerprintOf(certA));
    pair.a.dropNext = 1;  // the ClientHello
    pair.b.dropNext = 2;  // part of the server's flight
    // run() forces each pending retransmission timer once nothing is queued, which resends the
    // lost flights.
    pair.run();
    EXPECT_TRUE(pair.a.keys && pair.b.keys) << pair.a.failure << pair.b.failure;
}

TEST(Dtls, GarbageIsIgnored) {
    auto certA = Certificate::generate("a");
    auto certB = Certificate::generate("b");
    Pair pair(certA, certB, true, fingerprintOf(certB), fingerprintOf(certA));
    std::vector<uint8_t> junk(300, 0x17);
    // b is started and fed junk before the handshake; the handshake must still complete.
    pair.b.dtls->start();
    pair.b.dtls->handleDatagram(junk.data(), junk.size());
    pair.run();
    EXPECT_TRUE(pair.a.keys && pair.b.keys);
}

TEST(Srtp, MasterKeysAreWipedBeforeTheirMemoryIsFreed) {
    auto certA = Certificate::generate("a");
    auto certB = Certificate::generate("b");
    std::vector<uint8_t> localKey, remoteKey;
    rtctest::freed::startRecording();
    {
        Pair pair(certA, certB, true, fingerprintOf(certB), fingerprintOf(certA));
        pair.run();
        if (pair.a.keys) {
            // The first 16 bytes of each side's key material are the master key for both profiles;
            // the salt follows.
            localKey.assign(pair.a.keys->local.begin(), pair.a.keys->local.begin() + 16);
            remoteKey.assign(pair.a.keys->remote.begin(), pair.a.keys->remote.begin() + 16);
            // Made and destroyed inside the recording, so the memory its keys are freed from is
            // checked too.
            SrtpSession session(pair.a.keys->local, pair.a.keys->remote, pair.a.keys->profile);
        }
    }
    rtctest::freed::stopRecording();
    // Fails here if the handshake gave no keys, so the checks below never run on empty keys.
    ASSERT_EQ(localKey.size(), 16u);
    EXPECT_FALSE(rtctest::freed::sawFreed(localKey)) << "our master key was freed without being wiped";
    EXPECT_FALSE(rtctest::freed::sawFreed(remoteKey)) << "the peer's master key was freed without being wiped";
}

TEST(Srtp, SwappedKeysDoNotDecrypt) {
    for (const SrtpProfile profile : kOurs) {
        const size_t n = srtpKeyLength(profile) + srtpSaltLength(profile);
        std::vector<uint8_t> k1(n), k2(n);
        for (size_t i = 0; i < n; ++i) {
            // Two different keys of length n; e.g. n 30 gives k1 1 to 30 and k2 200 down to 171.
            k1[i] = uint8_t(i + 1);
            k2[i] = uint8_t(200 - i);
        }
        SCOPED_TRACE(srtpProfileName(profile));
        SrtpSession sender(k1, k2, profile);
        SrtpSession rightReceiver(k2, k1, profile);
        SrtpSession swappedReceiver(k1, k2, profile);  // a peer that mixed up local and remote
        auto p = rtpPacket(1);
        ASSERT_TRUE(sender.protectRtp(p));
        // A copy goes to the swapped receiver, leaving p untouched for the right one.
        auto copy = p;
        EXPECT_FALSE(swappedReceiver.unprotectRtp(copy));
        EXPECT_TRUE(rightReceiver.unprotectRtp(p));
        auto r = rtcpPacket();
        ASSERT_TRUE(sender.protectRtcp(r));
        auto rcopy = r;
        EXPECT_FALSE(swappedReceiver.unprotectRtcp(rcopy));
        EXPECT_TRUE(rightReceiver.unprotectRtcp(r));
    }
}

TEST(Srtp, TamperedAndReplayedPacketsRejected) {
    for (const SrtpProfile profile : kOurs) {
        SCOPED_TRACE(srtpProfileName(profile));
        const size_t n = srtpKeyLength(profile) + srtpSaltLength(profile);
        std::vector<uint8_t> k1(n, 1), k2(n, 2);
        SrtpSession a(k1, k2, profile), b(k2, k1, profile);
        auto p = rtpPacket(5);
        ASSERT_TRUE(a.protectRtp(p));
        auto tampered = p;
        // Byte 20 lies in the payload past the 12-byte header; one flipped bit must fail
        // authentication.
        tampered[20] ^= 1;
        EXPECT_FALSE(b.unprotectRtp(tampered));
        auto replay = p;
        EXPECT_TRUE(b.unprotectRtp(p));
        // The same sequence number a second time is a replay and is refused.
        EXPECT_FALSE(b.unprotectRtp(replay));
        // 16 bytes is shorter than either profile's key material (28 or 30), so construction
        // throws.
        EXPECT_THROW(SrtpSession(std::vector<uint8_t>(16), k2, profile), std::invalid_argument);
    }
    // Key material of the other profile's length is refused, not cut or read past.
    EXPECT_THROW(SrtpSession(std::vector<uint8_t>(30), std::vector<uint8_t>(30), SrtpProfile::AeadAes128Gcm), std::invalid_argument);
    EXPECT_THROW(SrtpSession(std::vector<uint8_t>(28), std::vector<uint8_t>(28), SrtpProfile::AesCm128HmacSha1_80), std::invalid_argument);
}
