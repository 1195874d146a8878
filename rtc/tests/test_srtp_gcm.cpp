// Our OpenSSL AES-GCM inside libsrtp2 against libsrtp2's own: the same bytes on the wire, each
// opens the other's packets, and nothing that was changed on the way authenticates.
#include "libsrtp_gcm_policy.hpp"
#include "srtp_gcm_openssl.hpp"
#include "srtp_session.hpp"

#include <gtest/gtest.h>

#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <string>
#include <vector>

using namespace rtc::impl;

namespace {

// libsrtp2's built-in AES-GCM 128 cipher id, the reference that the OpenSSL cipher id is compared
// against in both tests.
constexpr uint32_t kLibsrtpGcm = SRTP_AES_GCM_128;

// Owns one libsrtp2 session for one cipher and direction; err keeps srtp_create's result, and the
// tests assert it is ok before they use the session.
class Stream {
public:
    Stream(uint32_t cipher, srtp_ssrc_type_t direction) {
        std::vector<uint8_t> key(SRTP_AES_GCM_128_KEY_LEN_WSALT);
        // Byte i of the key is 17*i+3 cut to 8 bits, giving 3, 20, 37 and so on. Every Stream gets
        // the same key, so the two ciphers encrypt alike and each inbound stream can open each
        // outbound one.
        for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(17 * i + 3);
        const srtp_policy_t policy = rtctest::libsrtpGcmPolicy(cipher, direction, key.data());
        err = srtp_create(&session, &policy);
    }
    ~Stream() {
        // Only a session that was set is freed, and copying is deleted so two objects never free
        // the same session.
        if (session) srtp_dealloc(session);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    srtp_t session = nullptr;
    srtp_err_status_t err;
};

// Protects in place with room for the trailer; the packet grows by it.
srtp_err_status_t protect(Stream& s, std::vector<uint8_t>& p, bool rtcp) {
    int len = int(p.size());
    // Spare room is needed because libsrtp2 writes the tag, and for RTCP also the index, after the
    // packet's end.
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    const srtp_err_status_t err = rtcp ? srtp_protect_rtcp(s.session, p.data(), &len) : srtp_protect(s.session, p.data(), &len);
    // Shrinks to the length libsrtp2 reported, which includes the trailer it appended.
    p.resize(size_t(len));
    return err;
}

srtp_err_status_t unprotect(Stream& s, std::vector<uint8_t>& p, bool rtcp) {
    int len = int(p.size());
    const srtp_err_status_t err = rtcp ? srtp_unprotect_rtcp(s.session, p.data(), &len) : srtp_unprotect(s.session, p.data(), &len);
    // On failure the buffer keeps the size it was given.
    if (err == srtp_err_status_ok) p.resize(size_t(len));
    return err;
}

// One packet shape: RTP or RTCP, the header to copy, and how many payload bytes build appends.
struct PacketCase {
    const char* name;
    bool rtcp;
    std::vector<uint8_t> header;
    size_t payload;
};

// Payload byte i is i*31+seq, so packets with different sequence numbers differ in content too.
std::vector<uint8_t> build(const PacketCase& c, uint16_t seq) {
    std::vector<uint8_t> p = c.header;
    if (!c.rtcp) {
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
    }
    for (size_t i = 0; i < c.payload; ++i) p.push_back(uint8_t(i * 31 + seq));
    if (c.rtcp) {  // RTCP's length field counts 32-bit words less one
        // Computed after the payload is added. For a receiver report with 48 payload bytes:
        // 8+48=56 bytes, 14 words, so the field is 13.
        const size_t words = p.size() / 4 - 1;
        p[2] = uint8_t(words >> 8);
        p[3] = uint8_t(words);
    }
    return p;
}

const std::vector<uint8_t> kRtp = {0x80, 111, 0, 0, 0, 0, 0x03, 0xC0, 0, 0, 0, 1};
// 0x82 sets a CSRC count of 2, and the last 8 bytes hold the CSRCs 7 and 8.
const std::vector<uint8_t> kRtpCsrcs = {0x82, 111, 0, 0, 0, 0, 0x03, 0xC0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 8};
// 0x90 sets the extension bit, and 0xBEDE with length 1 adds one word of one-byte extension
// elements.
const std::vector<uint8_t> kRtpExtension = {0x90, 111, 0, 0, 0, 0, 0x03, 0xC0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x10, 0x2A, 0, 0};
const std::vector<uint8_t> kReceiverReport = {0x80, 201, 0, 1, 0, 0, 0, 2};

// Payloads of 15, 16 and 17 bytes put the end just before, at and just after a 16-byte AES block.
const std::vector<PacketCase> kCases = {
    {"RtpEmpty", false, kRtp, 0},
    {"RtpOneByte", false, kRtp, 1},
    {"RtpBlockMinusOne", false, kRtp, 15},
    {"RtpBlock", false, kRtp, 16},
    {"RtpBlockPlusOne", false, kRtp, 17},
    {"RtpOpusFrame", false, kRtp, 160},
    {"RtpLarge", false, kRtp, 1200},
    {"RtpWithCsrcs", false, kRtpCsrcs, 160},
    {"RtpWithExtension", false, kRtpExtension, 160},
    {"RtcpReceiverReport", true, kReceiverReport, 0},
    {"RtcpWithBlocks", true, kReceiverReport, 48},
};

class OpenSslAesGcm : public ::testing::Test {
protected:
    void SetUp() override {
        // Our first session starts libsrtp2 (it can be started once) and registers the cipher.
        const std::vector<uint8_t> key(SRTP_AES_GCM_128_KEY_LEN_WSALT, 1);
        // Constructed only for its side effects, and destroyed at the end of SetUp.
        SrtpSession first(key, key, SrtpProfile::AeadAes128Gcm);
        ASSERT_TRUE(openSslAesGcmRegistered()) << "libsrtp2 refused the cipher; sessions would use its own";
    }
};

TEST_F(OpenSslAesGcm, SameBytesAsLibsrtpsOwnAndEachOpensTheOthers) {
    Stream ours(kOpenSslAesGcm128CipherId, ssrc_any_outbound), theirs(kLibsrtpGcm, ssrc_any_outbound);
    // The inbound sessions are separate Streams because each session's direction is fixed at
    // creation.
    Stream oursIn(kOpenSslAesGcm128CipherId, ssrc_any_inbound), theirsIn(kLibsrtpGcm, ssrc_any_inbound);
    ASSERT_EQ(ours.err, srtp_err_status_ok);
    ASSERT_EQ(theirs.err, srtp_err_status_ok);
    ASSERT_EQ(oursIn.err, srtp_err_status_ok);
    ASSERT_EQ(theirsIn.err, srtp_err_status_ok);
    uint16_t seq = 100;
    for (int round = 0; round < 2; ++round) {  // the second round has later indexes in every stream
        for (const PacketCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            // seq keeps rising across cases and rounds, so no stream sees a sequence number twice.
            const std::vector<uint8_t> plain = build(c, seq++);
            std::vector<uint8_t> a = plain, b = plain;
            ASSERT_EQ(protect(ours, a, c.rtcp), srtp_err_status_ok);
            ASSERT_EQ(protect(theirs, b, c.rtcp), srtp_err_status_ok);
            // Equal bytes are expected because both sides use the same key and packet index, and
            // GCM output is deterministic for them.
            EXPECT_EQ(a, b) << "not what libsrtp2's own AES-GCM puts on the wire";
            EXPECT_NE(a, plain);
            ASSERT_EQ(unprotect(theirsIn, a, c.rtcp), srtp_err_status_ok);
            EXPECT_EQ(a, plain);
            ASSERT_EQ(unprotect(oursIn, b, c.rtcp), srtp_err_status_ok);
            EXPECT_EQ(b, plain);
        }
    }
}

TEST_F(OpenSslAesGcm, NoChangedBitAuthenticates) {
    Stream sender(kLibsrtpGcm, ssrc_any_outbound);
    ASSERT_EQ(sender.err, srtp_err_status_ok);
    uint16_t seq = 1;
    // kCases[1] is RtpOneByte and kCases[9] is RtcpReceiverReport.
    for (const PacketCase& c : {kCases[1], kCases[9]}) {  // a short RTP packet, an RTCP one
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> sent = build(c, seq++);
        ASSERT_EQ(protect(sender, sent, c.rtcp), srtp_err_status_ok);
        // Every bit of header, payload, index and tag; a fresh receiver each time, so
        // only the change can be why a packet fails.
        for (size_t bit = 0; bit < sent.size() * 8; ++bit) {
            Stream receiver(kOpenSslAesGcm128CipherId, ssrc_any_inbound);
            ASSERT_EQ(receiver.err, srtp_err_status_ok);
            std::vector<uint8_t> p = sent;
            // Flips bit bit%8 of byte bit/8; for example bit 13 XORs 0x20 into byte 1.
            p[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_NE(unprotect(receiver, p, c.rtcp), srtp_err_status_ok) << "bit " << bit << " changed unnoticed";
        }
        // A single receiver serves all the cuts, and the intact packet must still open after them,
        // so refused packets must not use up its index.
        Stream receiver(kOpenSslAesGcm128CipherId, ssrc_any_inbound);
        for (size_t cut = 1; cut <= 16; ++cut) {  // shorter than the tag claims: refused, not read past
            // Removes 1 to 16 bytes from the end.
            std::vector<uint8_t> p(sent.begin(), sent.end() - long(cut));
            EXPECT_NE(unprotect(receiver, p, c.rtcp), srtp_err_status_ok) << cut << " bytes cut";
        }
        std::vector<uint8_t> p = sent;
        EXPECT_EQ(unprotect(receiver, p, c.rtcp), srtp_err_status_ok);
    }
}

}  // namespace
