// A peer connection set up the way the plug-in does it, against the in-process
// answerer, with every callback recorded.
#pragma once

#include "ice_transport.hpp"
#include "loopback_answerer.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtctest {

// Opus parameters for payload type 111, as used for the sender's audio track.
inline const std::string kOpusFmtp =
    "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";

// Each PeerConnection callback appends to these fields under `mutex` and wakes `cv`, and
// offerAndGather() and waitState() sleep on that pair. This is the only link between the library's
// callback threads and the test thread.
struct Sender {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;  // "description", "candidate", "gathering:<n>", "state:<n>"
    std::string offer;
    std::vector<std::string> candidates;
    std::vector<rtc::PeerConnection::State> states;
    bool gatheringComplete = false;
    std::atomic<int> callbacksInFlight{0};

    explicit Sender(std::vector<rtc::IceServer> iceServers = {}) {
        // A function-local static, so the RSA certificate is made once per process and shared by
        // every Sender.
        static const auto pem = makeRsaCertificatePem();
        rtc::Configuration config;
        config.iceServers = std::move(iceServers);
        config.certificatePemFile = pem.first;
        config.keyPemFile = pem.second;
        pc = std::make_shared<rtc::PeerConnection>(config);

        rtc::Description::Audio media("audio", rtc::Description::Direction::SendOnly);
        media.addOpusCodec(111, kOpusFmtp);
        // SSRC 1 and the cname "TorvelVey" match the packetizer configuration below, so the
        // packets carry the SSRC that the offer announces.
        media.addSSRC(1, "TorvelVey", "stream1", "audio1");
        track = pc->addTrack(media);

        rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(1, "TorvelVey", 111, 48000);
        // Both are set to the same value so that the first packet's timestamp equals the start
        // timestamp the reporter uses.
        rtpConfig->timestamp = rtpConfig->startTimestamp = 123456789;
        auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(rtpConfig);
        auto reporter = std::make_shared<rtc::RtcpSrReporter>(rtpConfig);
        packetizer->addToChain(reporter);
        track->setMediaHandler(packetizer);

        // Each callback captures `this`, so the Sender must outlive the connection's callbacks,
        // which is why the destructor closes `pc` first.
        pc->onLocalDescription([this](rtc::Description d) {
            std::lock_guard<std::mutex> l(mutex);
            events.push_back("description");
            offer = std::string(d);
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            std::lock_guard<std::mutex> l(mutex);
            events.push_back("candidate");
            candidates.push_back(c.candidate());
        });
        pc->onGatheringStateChange([this](rtc::PeerConnection::GatheringState s) {
            std::lock_guard<std::mutex> l(mutex);
            events.push_back("gathering:" + std::to_string(int(s)));
            // gatheringComplete is set once and never cleared; a second offerAndGather() returns
            // at once.
            if (s == rtc::PeerConnection::GatheringState::Complete) gatheringComplete = true;
            cv.notify_all();
        });
        pc->onStateChange([this](rtc::PeerConnection::State s) {
            std::lock_guard<std::mutex> l(mutex);
            events.push_back("state:" + std::to_string(int(s)));
            // Every state is kept in order, so waitState() is satisfied by any state reached
            // earlier, even one already left.
            states.push_back(s);
            cv.notify_all();
        });
    }

    ~Sender() {
        if (pc) pc->close();
    }

    bool offerAndGather(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        pc->setLocalDescription(rtc::Description::Type::Offer);
        // gatherLocalCandidates() is called only if setting the offer did not already start
        // gathering.
        if (pc->gatheringState() == rtc::PeerConnection::GatheringState::New) pc->gatherLocalCandidates();
        std::unique_lock<std::mutex> l(mutex);
        // Returns false when gathering has not completed within the time-out.
        return cv.wait_for(l, timeout, [&] { return gatheringComplete; });
    }

    bool waitState(rtc::PeerConnection::State s, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, timeout, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
    }

    // Sends like the broadcast loop: payload, then advance the timestamp by one frame.
    int sendFrames(int count, size_t size = 120, std::chrono::milliseconds pace = std::chrono::milliseconds(2)) {
        int ok = 0;
        std::vector<std::byte> payload(size);
        for (int i = 0; i < count; ++i) {
            // Bytes depend on both the frame index and the offset, so successive payloads differ;
            // for example, frame 2 byte 3 is 5.
            for (size_t j = 0; j < size; ++j) payload[j] = std::byte((i + int(j)) & 0xFF);
            // send() returns a bool, so `ok` counts the frames that were accepted.
            ok += track->send(payload.data(), payload.size());
            // 960 samples are one 20 ms frame at 48 kHz.
            rtpConfig->timestamp += 960;
            if (pace.count() > 0) std::this_thread::sleep_for(pace);
        }
        return ok;
    }
};

// Offer, answer and candidates between a sender and an answerer.
inline bool connect(Sender& s, rtc::impl::LoopbackAnswerer& a,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // All local candidates are gathered before the offer goes out. They are copied under the lock,
    // then handed to the answerer, and the answerer's candidates are added once the answer is set.
    // `timeout` bounds only the final wait for Connected; gathering and the answerer's candidates
    // each have their own 20 s limit.
    if (!s.offerAndGather()) return false;
    std::string offer;
    std::vector<std::string> ours;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        offer = s.offer;
        ours = s.candidates;
    }
    const std::string answer = a.answer(offer);
    s.pc->setRemoteDescription(rtc::Description(answer, rtc::Description::Type::Answer, rtc::Description::Role::ActPass));
    for (const auto& c : ours) a.addRemoteCandidate(c);
    // Candidates are tagged with mid "audio", the media added in the constructor.
    for (const auto& c : a.waitCandidates(std::chrono::seconds(20))) s.pc->addRemoteCandidate(rtc::Candidate(c, "audio"));
    return s.waitState(rtc::PeerConnection::State::Connected, timeout);
}

}  // namespace rtctest
