// RTP packetizer and RTCP sender reports.
#include "rtc/rtc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace rtc;

namespace {

// Reads a 16-bit value stored most significant byte first, as RTP and RTCP fields are, so bytes
// 0x12 0x34 give 0x1234; the caller must already have checked that at + 1 is inside the buffer.
uint16_t u16(const binary& b, size_t at) { return uint16_t((unsigned(b[at]) << 8) | unsigned(b[at + 1])); }
// Same for a 32-bit field: bytes 0x01 0x02 0x03 0x04 give 0x01020304, and at + 3 must be inside
// the buffer.
uint32_t u32(const binary& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

// One configuration shared by packetizer and reporter, so a timestamp or sequence number a test
// writes into it is what both of them see; the reporter is chained after the packetizer so it sees
// every packet that goes out.
struct Chain {
    // SSRC 1, CNAME "TorvelVey", payload type 111 and a 48 kHz clock; the header and report checks
    // below expect exactly these values.
    std::shared_ptr<RtpPacketizationConfig> config = std::make_shared<RtpPacketizationConfig>(1, "TorvelVey", 111, 48000);
    std::shared_ptr<AudioRtpPacketizer<48000>> packetizer = std::make_shared<AudioRtpPacketizer<48000>>(config);
    std::shared_ptr<RtcpSrReporter> reporter = std::make_shared<RtcpSrReporter>(config);
    Chain() { packetizer->addToChain(reporter); }

    // Runs one media payload through the outgoing chain in place; the returned vector holds the
    // RTP packet and, when a report is due, a Control message after it.
    MessageVector send(size_t payloadSize, uint8_t fill = 0x5A) {
        MessageVector m;
        m.push_back(Message{Message::Type::Media, binary(payloadSize, std::byte(fill))});
        packetizer->outgoingChain(m);
        return m;
    }
};

// NTP time: seconds since 1900 in the upper 32 bits (2208988800 is the gap from 1970 to 1900) and
// the fraction of a second in the lower 32 bits, so 500000 us gives a fraction of 0x80000000.
uint64_t ntpNow() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return ((uint64_t(us / 1000000) + 2208988800ull) << 32) | ((uint64_t(us % 1000000) << 32) / 1000000);
}

}  // namespace

TEST(Rtp, HeaderFields) {
    Chain c;
    c.config->timestamp = 0x12345678;
    const uint16_t firstSeq = c.config->sequenceNumber;
    auto out = c.send(100, 0x42);
    ASSERT_GE(out.size(), 1u);
    const binary& p = out[0].data;
    EXPECT_EQ(out[0].type, Message::Type::Media);
    // A 12-byte fixed header plus the 100-byte payload.
    ASSERT_EQ(p.size(), 112u);
    EXPECT_EQ(unsigned(p[0]), 0x80u) << "V=2, no padding, extension or CSRC";
    EXPECT_EQ(unsigned(p[1]), 111u) << "marker clear, PT 111";
    EXPECT_EQ(u16(p, 2), firstSeq);
    EXPECT_EQ(u32(p, 4), 0x12345678u);
    EXPECT_EQ(u32(p, 8), 1u);
    EXPECT_EQ(binary(p.begin() + 12, p.end()), binary(100, std::byte(0x42)));
    EXPECT_EQ(c.config->sequenceNumber, uint16_t(firstSeq + 1));
}

TEST(Rtp, InitialSequenceNumbersDiffer) {
    // Random per configuration: sixteen draws that all agree would mean no randomness.
    std::set<uint16_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(RtpPacketizationConfig(1, "x", 111, 48000).sequenceNumber);
    EXPECT_GT(seen.size(), 1u);
}

// Starting at 2^32 - 1920 and sequence 65534, the third packet (index 2) has sequence 0 and
// timestamp 0, so both counters wrap during the run.
TEST(Rtp, PauseShowsTimestampJumpWithoutSequenceGap) {
    Chain c;
    c.config->timestamp = 4294967296ull - 960 * 2;  // wraps during the run
    c.config->sequenceNumber = 65534;                // so does the sequence number
    std::vector<std::pair<uint16_t, uint32_t>> sent;
    auto sendOne = [&] {
        auto out = c.send(80);
        sent.emplace_back(u16(out[0].data, 2), u32(out[0].data, 4));
        c.config->timestamp += 960;
    };
    for (int i = 0; i < 5; ++i) sendOne();
    // 50 steps of 960 ticks are 48000 ticks, one second at 48 kHz.
    for (int i = 0; i < 50; ++i) c.config->timestamp += 960;  // one second paused: nothing sent
    for (int i = 0; i < 5; ++i) sendOne();
    ASSERT_EQ(sent.size(), 10u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(uint16_t(sent[i].first - sent[i - 1].first), 1u) << "no sequence gap at " << i;
        const uint32_t step = sent[i].second - sent[i - 1].second;
        // Packet 5 follows the 960 added after packet 4 plus the 50 paused steps, so 51 * 960.
        EXPECT_EQ(step, i == 5 ? 960u * 51 : 960u) << "timestamp step at " << i;
    }
    EXPECT_EQ(sent[2].first, 0u);
    EXPECT_EQ(sent[2].second, 0u);
}

TEST(Rtcp, SenderReportContents) {
    Chain c;
    c.config->timestamp = 777000;
    const uint64_t before = ntpNow();
    auto out = c.send(60);
    ASSERT_EQ(out.size(), 2u) << "the first packet brings the first report";
    ASSERT_EQ(out[1].type, Message::Type::Control);
    const binary& r = out[1].data;
    // SR
    EXPECT_EQ(unsigned(r[0]), 0x80u);
    EXPECT_EQ(unsigned(r[1]), 200u);
    // The length counts 32-bit words minus one: 6 means 28 bytes, a sender report with no report
    // blocks.
    EXPECT_EQ(u16(r, 2), 6u);
    EXPECT_EQ(u32(r, 4), 1u);
    const uint64_t ntp = (uint64_t(u32(r, 8)) << 32) | u32(r, 12);
    // (1 << 32) / 100 is 10 ms in NTP units, the tolerance on each side.
    EXPECT_GE(ntp + (1ull << 32) / 100, before) << "NTP time is now";
    EXPECT_LE(ntp, ntpNow() + (1ull << 32) / 100);
    EXPECT_EQ(u32(r, 16), 777000u) << "RTP time of the packet just sent";
    EXPECT_EQ(u32(r, 20), 1u) << "packet count";
    EXPECT_EQ(u32(r, 24), 60u) << "octet count (payload only)";
    // SDES with CNAME
    ASSERT_GE(r.size(), 28u + 8u);
    EXPECT_EQ(unsigned(r[28]), 0x81u);
    EXPECT_EQ(unsigned(r[29]), 202u);
    // Same words-minus-one rule: header 4, SSRC 4, type 1, length 1, the 9 name bytes and END 1
    // make 20 bytes, so the field reads 4.
    const size_t sdesLen = (size_t(u16(r, 30)) + 1) * 4;
    ASSERT_EQ(r.size(), 28 + sdesLen);
    EXPECT_EQ(sdesLen % 4, 0u);
    EXPECT_EQ(u32(r, 32), 1u);
    EXPECT_EQ(unsigned(r[36]), 1u) << "CNAME item";
    EXPECT_EQ(unsigned(r[37]), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[38]), 9), "TorvelVey");
    EXPECT_EQ(unsigned(r[47]), 0u) << "END item";

    // Right after a report, no second one; counts keep adding up.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c.send(40).size(), 1u);
    // Ten packets in all: 60 + 9 * 40 = 420 payload octets.
    EXPECT_EQ(c.reporter->packetCount(), 10u);
    EXPECT_EQ(c.reporter->octetCount(), 60u + 9 * 40u);
    // With an explicit NTP time, its upper half goes to offset 8 and its lower half to offset 12.
    const binary again = c.reporter->makeReport(0x0102030405060708ull);
    EXPECT_EQ(u32(again, 8), 0x01020304u);
    EXPECT_EQ(u32(again, 12), 0x05060708u);
    EXPECT_EQ(u32(again, 20), 10u);
    EXPECT_EQ(u32(again, 24), 420u);
}

TEST(Rtcp, ReportAboutOnceASecond) {
    Chain c;
    int reports = 0;
    const auto start = std::chrono::steady_clock::now();
    // About one packet every 20 ms for 2.3 s; only three reports fit if the first comes with the
    // first packet and the next one waits about a second.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2300)) {
        auto out = c.send(50);
        for (auto& m : out) reports += m.type == Message::Type::Control;
        c.config->timestamp += 960;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reports, 3) << "at 0 s, 1 s and 2 s";
}

TEST(MediaChain, AddToChainAppendsOnce) {
    auto config = std::make_shared<RtpPacketizationConfig>(1, "c", 111, 48000);
    auto p = std::make_shared<AudioRtpPacketizer<48000>>(config);
    auto r = std::make_shared<RtcpSrReporter>(config);
    p->addToChain(r);
    // The second call with the same handler must not link it again, so the chain stays packetizer
    // then reporter.
    p->addToChain(r);
    EXPECT_EQ(p->next(), r);
    EXPECT_EQ(r->next(), nullptr);
    // RTP payload types are 7-bit (0 to 127), so 200 is refused.
    EXPECT_THROW(RtpPacketizationConfig(1, "c", 200, 48000), std::invalid_argument);
}
