// A minimal in-process answering peer built from the same parts as PeerConnection.
// Used by tests and the send benchmark to stand in for a browser: it answers our
// offer, runs ICE (controlled) and DTLS, and decrypts the RTP/RTCP it receives.
#pragma once

#include "rtc/rtc.hpp"
#include "srtp_session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtc::impl {

class LoopbackAnswerer {
public:
    struct Options {
        std::string setup = "active";  // "active", "passive" or "" (left out of the answer)
        bool advertiseWrongFingerprint = false;
        bool onlyRelayFromOfferer = false;  // drop the offerer's non-relay candidates
        std::vector<IceServer> iceServers;
        // The SRTP profiles it offers or accepts, most wanted first (a browser's list).
        std::vector<SrtpProfile> srtpProfiles = {SrtpProfile::AeadAes128Gcm, SrtpProfile::AesCm128HmacSha1_80};
    };

    struct RtpPacket {
        uint8_t payloadType = 0;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        uint32_t ssrc = 0;
        std::vector<uint8_t> payload;
        std::chrono::steady_clock::time_point arrival;
    };

    explicit LoopbackAnswerer(Options options);
    ~LoopbackAnswerer();
    LoopbackAnswerer(const LoopbackAnswerer&) = delete;
    LoopbackAnswerer& operator=(const LoopbackAnswerer&) = delete;

    // Applies the offer, starts gathering and returns the answer text.
    std::string answer(const std::string& offerSdp);
    // Candidate lines of the answerer, once gathering is done (empty on time-out).
    std::vector<std::string> waitCandidates(std::chrono::milliseconds timeout);
    void addRemoteCandidate(const std::string& line);

    bool waitConnected(std::chrono::milliseconds timeout);
    bool waitRtpCount(size_t count, std::chrono::milliseconds timeout);
    bool waitRtcpCount(size_t count, std::chrono::milliseconds timeout);

    std::vector<RtpPacket> rtp() const;
    std::vector<std::vector<uint8_t>> rtcp() const;
    size_t rejectedPackets() const;  // RTP/RTCP that did not authenticate
    size_t clearRtpPackets() const;  // RTP-range packets seen before keys existed
    bool dtlsFailed() const;
    SrtpProfile srtpProfile() const;  // the one DTLS agreed on, once connected
    std::string certificateFingerprint() const;  // "sha-256 ..." of our own certificate

    void stopResponding();    // vanishes without a word (no close_notify)
    void closeGracefully();   // close_notify, then gone

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace rtc::impl
