// The manager against a real peer: the listener joins at the mock service, the manager builds the
// connection and uploads one offer with its candidates, the rtc layer's answerer answers through the
// service, the listener poll brings the answer back, and every queued Opus frame arrives as RTP with
// SSRC 1, payload type 111 and timestamps one frame apart; standby keeps the clock in pace; a
// listener leaving is removed and deleted at the service; disconnect leaves no thread behind.

#include "ListenerSessionTest.h"

#include "core/PluginProcessor.h"

#include <opus.h>

#include <cmath>
#include <thread>

using namespace wtest;
using rtc::impl::LoopbackAnswerer;

namespace
{
class Loopback : public ListenerSessionTest
{
protected:
    Loopback() : ListenerSessionTest ("studio-loopback") {}

    void SetUp() override
    {
        ListenerSessionTest::SetUp();
        manager->jitterBufferMs = 250;
        manager->isPaused = [this] { return paused.load(); }; // set once, before the loop runs
        manager->onListenerConnected = [this] (const std::string& id)
        {
            std::lock_guard<std::mutex> lock (connectedMutex);
            connectedIds.push_back (id);
        };
    }

    // Joins a listener at the service and answers its offer with a fresh answerer.
    std::unique_ptr<LoopbackAnswerer> join (const std::string& lid, tvtest::ListenerOffer* offerOut = nullptr)
    {
        m.addListener (sid, lid);
        std::optional<tvtest::ListenerOffer> offer;
        EXPECT_TRUE (pumpUntil ([&] { return (offer = m.readOffer (sid, lid, 0)).has_value(); }, 30000)) << lid;
        if (! offer)
            return nullptr;
        if (offerOut != nullptr)
            *offerOut = *offer;
        return answerWithNewPeer (lid, *offer);
    }

    std::atomic<bool> paused { false };
    std::mutex connectedMutex;
    std::vector<std::string> connectedIds;
};
} // namespace

TEST_F (Loopback, ListenersAnswerThroughTheServiceHearEveryFrameAndLeaveCleanly)
{
    startSession();
    EXPECT_EQ (manager->state.load(), WebRTCState::Disconnected) << "a session alone changes no state";

    tvtest::ListenerOffer offer;
    auto first = join ("L1", &offer);
    ASSERT_NE (first, nullptr);

    // The offer as sent: one send-only Opus section, two channels, our parameters, SSRC 1.
    EXPECT_NE (offer.offer.find ("a=sendonly"), std::string::npos);
    EXPECT_NE (offer.offer.find ("a=mid:audio"), std::string::npos);
    EXPECT_NE (offer.offer.find ("opus/48000/2"), std::string::npos);
    EXPECT_EQ (offer.offer.find ("opus/48000/1"), std::string::npos);
    EXPECT_NE (offer.offer.find ("stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;"
                                 "maxplaybackrate=48000"),
               std::string::npos);
    EXPECT_NE (offer.offer.find ("a=ssrc:1 cname:TorvelVey"), std::string::npos);
    EXPECT_FALSE (offer.iceCandidates.empty());
    EXPECT_EQ (offer.bufferMs.asInt(), 250);

    // The answer reaches the manager through the message thread: keep it running while waiting.
    ASSERT_TRUE (pumpUntil ([&] { return first->waitConnected (std::chrono::milliseconds (0)); }, 15000));
    ASSERT_TRUE (pumpUntil ([&] { return manager->connectedCount.load() == 1; }, 10000));
    ASSERT_TRUE (pumpUntil ([&] { return ! reported.empty() && reported.back() == WebRTCState::Live; }, 3000));
    {
        std::lock_guard<std::mutex> lock (connectedMutex);
        EXPECT_EQ (connectedIds, std::vector<std::string> { "L1" });
    }

    sendFrames (25, 0);
    ASSERT_TRUE (first->waitRtpCount (25, std::chrono::seconds (5)));

    // A second listener joins while the first keeps receiving.
    auto second = join ("L2");
    ASSERT_NE (second, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return second->waitConnected (std::chrono::milliseconds (0)); }, 15000));
    ASSERT_TRUE (pumpUntil ([&] { return manager->connectedCount.load() == 2; }, 10000));
    sendFrames (25, 25);
    ASSERT_TRUE (first->waitRtpCount (50, std::chrono::seconds (5)));
    ASSERT_TRUE (second->waitRtpCount (25, std::chrono::seconds (5)));

    // Standby: ten frames are dropped, the clock keeps pace with them.
    paused = true;
    sendFrames (10, 50);
    paused = false;
    sendFrames (5, 60);
    ASSERT_TRUE (first->waitRtpCount (55, std::chrono::seconds (5)));

    const auto rtp = first->rtp();
    ASSERT_EQ (rtp.size(), 55u);
    for (size_t i = 0; i < rtp.size(); ++i)
    {
        EXPECT_EQ (rtp[i].ssrc, 1u);
        EXPECT_EQ (rtp[i].payloadType, 111u);
        EXPECT_EQ (rtp[i].sequence, static_cast<uint16_t> (rtp[0].sequence + i)) << i;
        const uint32_t frames = static_cast<uint32_t> (i < 50 ? i : i + 10);
        EXPECT_EQ (rtp[i].timestamp, rtp[0].timestamp + 960u * frames) << i;
        ASSERT_EQ (rtp[i].payload.size(), 100u);
        EXPECT_EQ (rtp[i].payload[0], static_cast<uint8_t> (i < 50 ? i : i + 10)) << i;
    }
    EXPECT_EQ (first->rejectedPackets(), 0u);
    EXPECT_EQ (first->clearRtpPackets(), 0u);
    EXPECT_NE (second->rtp().front().timestamp - rtp.front().timestamp, 0u) << "each listener has its own clock";

    // The first listener leaves: it is removed, deleted at the service, and the count drops.
    m.clearRequests();
    first->closeGracefully();
    ASSERT_TRUE (pumpUntil ([&] { return ! m.requestsTo ("DELETE", "/session/" + sid + "/listener/L1").empty(); }, 30000));
    EXPECT_EQ (manager->connectedCount.load(), 1);
    EXPECT_EQ (logCount ("WebRTC: removeListener L1"), 1);

    // Stop: every connection closed and every thread of ours joined.
    manager->active = false;
    manager->disconnect();
    EXPECT_EQ (manager->connectedCount.load(), 0);
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_EQ (threadsNamed ("TorvelVey"), 0);
    EXPECT_EQ (logCount ("WebRTC: removeAllListeners closing L2"), 1);
    EXPECT_EQ (m.requestsTo ("DELETE", "/session/" + sid + "/listener/L2").size(), 0u) << "the session delete covers it";
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop exited"), 1);
}

// A listener id is the service's text: the line of a failed send shows it cleaned, on one line.
TEST_F (Loopback, ASendFailureLogsTheListenerIdCleaned)
{
    struct Refusing : rtc::MediaHandler
    {
        void outgoing (rtc::MessageVector&) override { throw std::runtime_error ("refused"); }
    };

    startSession();
    auto answerer = join ("L1");
    ASSERT_NE (answerer, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return manager->connectedCount.load() == 1; }, 15000));

    // A second record on the same open connection, under an id that would forge a log line.
    const std::string forgedId = "L9\n[Torvel Vey] forged";
    auto forged = std::make_shared<ListenerConnection>();
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        const auto& real = manager->listeners.at ("L1");
        forged->id = forgedId;
        forged->pc = real->pc;
        forged->track = real->track;
        forged->rtpConfig = real->rtpConfig;
        forged->flags = ListenerConnection::kConnected;
        real->track->setMediaHandler (std::make_shared<Refusing>());
        manager->listeners[forgedId] = forged;
    }
    restartCapture();
    sendFrames (1, 0);
    EXPECT_TRUE (waitForLog ("WebRTC: send failed for listener L1: refused"));
    EXPECT_TRUE (waitForLog ("WebRTC: send failed for listener L9"));
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        manager->listeners.erase (forgedId);
    }
    EXPECT_EQ (logCount ("WebRTC: send failed for listener L9\\n[Torvel Vey] forged: refused"), 1);
    for (const auto& line : logLines())
        EXPECT_FALSE (line.containsAnyOf ("\r\n")) << line;
}

//==============================================================================
// The whole road inside one process: the real processor plays a stereo tone through processBlock at
// the host's pace, its engine encodes and wakes the broadcast thread, and a listener that joined
// through the mock hears 440 Hz on the left and 660 Hz on the right at 50 packets a second.
namespace
{
// Power of one frequency in a block (Goertzel), normalised by the block's energy.
double toneShare (const std::vector<float>& x, double hz, double rate)
{
    const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos (w);
    double s1 = 0, s2 = 0, energy = 0;
    for (float v : x)
    {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += (double) v * v;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return energy > 0 ? power / (energy * (double) x.size() / 2.0) : 0.0;
}

class ProcessorLoopback : public WebRTCTest
{
};
} // namespace

TEST_F (ProcessorLoopback, TheProcessorsToneReachesAListenerOnBothChannels)
{
    m.setTurnCredentials (kNoServersTurnList);
    auto processor = std::make_unique<TorvelveyAudioProcessor>();
    const auto sid = processor->studioId.toStdString();
    processor->prepareToPlay (48000.0, 480);
    processor->startStreaming();

    const std::string lid = "P1";
    m.addListener (sid, lid);
    std::optional<tvtest::ListenerOffer> offer;
    ASSERT_TRUE (pumpUntil ([&] { return (offer = m.readOffer (sid, lid, 0)).has_value(); }, 30000));
    LoopbackAnswerer answerer (LoopbackAnswerer::Options {});
    const auto answer = answerer.answer (offer->offer);
    for (const auto& c : offer->iceCandidates)
        answerer.addRemoteCandidate (c);
    m.postAnswer (sid, lid, answer, answerer.waitCandidates (std::chrono::seconds (10)));
    ASSERT_TRUE (pumpUntil ([&] { return processor->getConnectedListenerCount() == 1; }, 15000));
    ASSERT_TRUE (pumpUntil ([&] { return processor->getConnectionState() == WebRTCState::Live; }, 3000));

    // Three seconds of tone in 10 ms blocks at the host's pace.
    juce::AudioBuffer<float> block (2, 480);
    juce::MidiBuffer midi;
    const size_t before = answerer.rtp().size();
    const auto start = Clock::now();
    for (int b = 0; b < 300; ++b)
    {
        for (int i = 0; i < 480; ++i)
        {
            const double t = (double) (b * 480 + i) / 48000.0;
            block.setSample (0, i, (float) (0.4 * std::sin (2 * M_PI * 440.0 * t)));
            block.setSample (1, i, (float) (0.4 * std::sin (2 * M_PI * 660.0 * t)));
        }
        processor->processBlock (block, midi);
        const auto due = start + std::chrono::milliseconds (10 * (b + 1));
        while (Clock::now() < due)
            tvtest::pumpMessages (1);
    }
    pumpUntil ([&] { return answerer.rtp().size() - before >= 140u; }, 5000);
    tvtest::pumpMessages (200); // and no more than the blocks made
    const auto rtp = answerer.rtp();
    const size_t received = rtp.size() - before;
    EXPECT_GE (received, 140u) << "about 50 packets a second";
    EXPECT_LE (received, 160u);

    // Decode the last second and look for the two tones.
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create (48000, 2, &error);
    ASSERT_EQ (error, OPUS_OK);
    std::vector<float> left, right, pcm (960 * 2 * 6);
    for (size_t i = rtp.size() - 50; i < rtp.size(); ++i)
    {
        EXPECT_EQ (rtp[i].timestamp - rtp[i - 1].timestamp, 960u);
        const int n = opus_decode_float (decoder, rtp[i].payload.data(), (opus_int32) rtp[i].payload.size(), pcm.data(), 960 * 6, 0);
        ASSERT_GT (n, 0);
        for (int k = 0; k < n; ++k)
        {
            left.push_back (pcm[(size_t) (2 * k)]);
            right.push_back (pcm[(size_t) (2 * k + 1)]);
        }
    }
    opus_decoder_destroy (decoder);
    EXPECT_GT (toneShare (left, 440, 48000), 0.8);
    EXPECT_LT (toneShare (left, 660, 48000), 0.05);
    EXPECT_GT (toneShare (right, 660, 48000), 0.8);
    EXPECT_LT (toneShare (right, 440, 48000), 0.05);

    processor->stopStreaming (3, true);
    EXPECT_EQ (processor->getConnectedListenerCount(), 0);
    EXPECT_EQ (threadsNamed ("TorvelVeySend"), 0);
    processor->releaseResources();
    processor.reset();
    EXPECT_EQ (threadsNamed ("TorvelVey"), 0);
}
