// RTP packetization and RTCP sender reports.
#include "rtc/rtc.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <iterator>
#include <stdexcept>

namespace rtc {

namespace {

// Appends v most significant byte first, the network order of RTP and RTCP fields; 0x1234 becomes
// 0x12 then 0x34.
void put16(binary& b, uint16_t v) {
    b.push_back(std::byte(v >> 8));
    b.push_back(std::byte(v & 0xFF));
}

// Same big-endian order over four bytes; 0x01020304 is appended as 01 02 03 04.
void put32(binary& b, uint32_t v) {
    b.push_back(std::byte(v >> 24));
    b.push_back(std::byte((v >> 16) & 0xFF));
    b.push_back(std::byte((v >> 8) & 0xFF));
    b.push_back(std::byte(v & 0xFF));
}

// 64-bit NTP time (seconds since 1900 in the high word, fraction in the low word).
uint64_t ntpNow() {
    using namespace std::chrono;
    // Wall-clock time, since sender reports carry absolute time; 2208988800 is the seconds from
    // 1900 to 1970 and moves the Unix epoch to the NTP one.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t secs = uint64_t(us / 1000000) + 2208988800ull;
    // Scales the microsecond remainder to units of 2^-32 s; 500000 us becomes (500000 << 32) /
    // 1000000 = 2^31, half a second.
    const uint64_t frac = (uint64_t(us % 1000000) << 32) / 1000000;
    return (secs << 32) | frac;
}

// Monotonic microseconds used only to pace reports, so a wall-clock jump neither stalls nor floods
// them.
int64_t steadyUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Header size: 12 fixed bytes, 4 per CSRC (low nibble of byte 0), plus, when the X bit 0x10 is
// set, a 4-byte extension header and its length in 32-bit words. With byte 0 = 0x90 and extension
// length 1 this gives 12 + 4 + 4 = 20. A packet under 12 bytes counts as all header, and the
// result is capped at p.size() so payload size never goes negative.
size_t rtpHeaderLength(const binary& p) {
    if (p.size() < 12) return p.size();
    size_t len = 12 + 4 * (size_t(p[0]) & 0x0F);
    if ((size_t(p[0]) & 0x10) && p.size() >= len + 4) {
        len += 4 + 4 * ((size_t(p[len + 2]) << 8) | size_t(p[len + 3]));
    }
    return len > p.size() ? p.size() : len;
}

}  // namespace

// ---------------------------------------------------------------- MediaHandler

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
    // A null handler is ignored, and so is one already linked after this one, so each handler runs
    // at most once per pass.
    if (!handler) return;
    MediaHandler* last = this;
    while (last->mNext) {
        if (last->mNext == handler) return;
        last = last->mNext.get();
    }
    // Stops the tail, for instance this handler with an empty chain, from being linked to itself.
    if (last == handler.get()) return;
    last->mNext = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const { return mNext; }

// Each handler works on the same vector in chain order, so a later handler sees the headers and
// control messages added by earlier ones.
void MediaHandler::outgoingChain(MessageVector& messages) {
    for (MediaHandler* h = this; h; h = h->mNext.get()) h->outgoing(messages);
}

// ---------------------------------------------------------------- packetizer

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_, uint8_t payloadType_,
                                               uint32_t clockRate_)
    : ssrc(ssrc_), cname(std::move(cname_)), payloadType(payloadType_), clockRate(clockRate_) {
    // The payload type must fit the 7 bits it gets in the header, and the CNAME length must fit
    // the one-byte SDES length written in makeReport.
    if (payloadType > 127) throw std::invalid_argument("RTP payload type above 127");
    if (clockRate == 0) throw std::invalid_argument("RTP clock rate is 0");
    if (cname.size() > 255) throw std::invalid_argument("CNAME too long");
    unsigned char r[2];
    // A random first sequence number; a failing generator throws instead of starting from a fixed
    // value.
    if (RAND_bytes(r, 2) != 1) throw std::runtime_error("random generator failed");
    sequenceNumber = uint16_t((r[0] << 8) | r[1]);
}

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {
    if (!rtpConfig) throw std::invalid_argument("RTP packetizer without configuration");
}

// Non-media messages pass through untouched. The timestamp is only read here, never advanced, so
// it stays whatever the config holds when the packet is sent.
void RtpPacketizer::outgoing(MessageVector& messages) {
    for (auto& m : messages) {
        if (m.type != Message::Type::Media) continue;
        // In front of the payload, in the same buffer: no allocation when it has the room.
        const uint16_t seq = rtpConfig->sequenceNumber;
        const uint32_t ts = rtpConfig->timestamp, ssrc = rtpConfig->ssrc;
        const std::byte header[12] = {
            std::byte(0x80),  // V=2, no padding, no extension, no CSRC
            std::byte(rtpConfig->payloadType & 0x7F),
            std::byte(seq >> 8), std::byte(seq & 0xFF),
            std::byte(ts >> 24), std::byte((ts >> 16) & 0xFF), std::byte((ts >> 8) & 0xFF), std::byte(ts & 0xFF),
            std::byte(ssrc >> 24), std::byte((ssrc >> 16) & 0xFF), std::byte((ssrc >> 8) & 0xFF), std::byte(ssrc & 0xFF),
        };
        m.data.insert(m.data.begin(), std::begin(header), std::end(header));
        // One increment per media message, so consecutive packets differ by one.
        ++rtpConfig->sequenceNumber;  // wraps at 2^16
    }
}

// ---------------------------------------------------------------- sender reports

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {
    if (!rtpConfig) throw std::invalid_argument("sender reporter without configuration");
}

// Builds a compound RTCP packet: a 28-byte sender report followed by an SDES packet carrying the
// CNAME.
binary RtcpSrReporter::makeReport(uint64_t ntpTime) const {
    binary b;
    // SR: V=2, RC=0, PT=200, length 6 (28 bytes).
    b.push_back(std::byte(0x80));
    b.push_back(std::byte(200));
    put16(b, 6);
    put32(b, rtpConfig->ssrc);
    put32(b, uint32_t(ntpTime >> 32));
    put32(b, uint32_t(ntpTime & 0xFFFFFFFFu));
    // The RTP timestamp current at report time, paired with the NTP time above.
    put32(b, rtpConfig->timestamp);
    put32(b, mPacketCount);
    put32(b, mOctetCount);
    // SDES: one chunk with the CNAME item, END, padded to 32 bits.
    const std::string& cname = rtpConfig->cname;
    // SSRC, item type and item length, the CNAME, and one END byte, rounded up to 32 bits; with
    // CNAME "abc" that is 10, rounded to 12, so the length field written below is (4 + 12) / 4 - 1
    // = 3 and the whole packet is 44 bytes.
    size_t chunk = 4 + 2 + cname.size() + 1;
    chunk = (chunk + 3) & ~size_t(3);
    b.push_back(std::byte(0x81));
    b.push_back(std::byte(202));
    put16(b, uint16_t((4 + chunk) / 4 - 1));
    put32(b, rtpConfig->ssrc);
    b.push_back(std::byte(1));
    b.push_back(std::byte(cname.size()));
    for (char c : cname) b.push_back(std::byte(c));
    const size_t used = 4 + 2 + cname.size();
    // These zeros hold both the END item and the padding.
    for (size_t i = used; i < chunk; ++i) b.push_back(std::byte(0));
    return b;
}

// Counts every media message of at least 12 bytes as a sent packet and adds its payload bytes,
// leaving out the header measured by rtpHeaderLength, so messages are expected to already carry
// RTP headers. The octet counter wraps at 2^32.
void RtcpSrReporter::outgoing(MessageVector& messages) {
    bool sawMedia = false;
    for (const auto& m : messages) {
        if (m.type != Message::Type::Media || m.data.size() < 12) continue;
        ++mPacketCount;
        mOctetCount += uint32_t(m.data.size() - rtpHeaderLength(m.data));
        sawMedia = true;
    }
    if (!sawMedia) return;
    const int64_t now = steadyUs();
    // The first batch with media reports at once; after that at most one report per second.
    if (mReported && now - mLastReportUs < 1000000) return;
    mReported = true;
    mLastReportUs = now;
    // Appended after the batch's media, typed Control so handlers and senders can tell it from
    // media.
    messages.push_back(Message{Message::Type::Control, makeReport(ntpNow())});
}

}  // namespace rtc
