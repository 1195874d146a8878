// Broadcast thread of the WebRTC manager, measured at the real pace of the stream.
//
// Idle (a session open, no packets), then for 0, 1 and 8 connected listeners (real peer connections that completed ICE and
// DTLS-SRTP with the in-process answerer on 127.0.0.1), a producer thread queues one 160-byte Opus
// payload every 20 ms and wakes the broadcast thread as the encoding thread does. Reported:
// - CPU time of the broadcast thread per second of audio (its thread CPU clock);
// - delay from a packet entering the queue to its SRTP datagram reaching the first listener's
//   socket on the loopback (median and p95);
// - the same run's raw libopus cost: encoding 20 ms stereo frames at 256 kbit/s, per second of
//   audio, for scale.
// Nothing leaves the machine. Usage: tv_webrtc_bench [seconds per scenario, default 10]

#include "../rtc/src/ice_transport.hpp"
#include "../rtc/src/loopback_answerer.hpp"

#include "core/PacketPool.h"
#include "core/TestSeams.h"
#include "signaling/SignalingClient.h"
#include "webrtc/DtlsCertificate.h"
#include "webrtc/WebRTCManager.h"

#include <juce_events/juce_events.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <pthread.h>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 160;

double threadCpuSeconds (pthread_t thread)
{
    clockid_t id;
    timespec ts {};
    if (pthread_getcpuclockid (thread, &id) != 0 || clock_gettime (id, &ts) != 0)
        return -1.0;
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

struct Peer
{
    std::shared_ptr<ListenerConnection> record;
    std::unique_ptr<rtc::impl::LoopbackAnswerer> answerer;
};

// One listener connected the way stage 2 builds it, then entered into the manager as connected.
Peer connectPeer (WebRTCManager& manager, const std::string& id)
{
    Peer p;
    rtc::Configuration config;
    config.certificatePemFile = manager.dtlsCertPem;
    config.keyPemFile = manager.dtlsKeyPem;
    auto pc = std::make_shared<rtc::PeerConnection> (config);
    rtc::Description::Audio media ("audio", rtc::Description::Direction::SendOnly);
    media.addOpusCodec (111);
    media.addSSRC (1, "TorvelVey", "stream1", "audio1");
    auto track = pc->addTrack (media);
    auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (1, "TorvelVey", 111, 48000);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (rtpConfig);
    packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
    track->setMediaHandler (packetizer);

    std::mutex m;
    std::condition_variable cv;
    std::string offer;
    std::vector<std::string> candidates;
    bool complete = false, connected = false;
    pc->onLocalDescription ([&] (rtc::Description d) { std::lock_guard<std::mutex> g (m); offer = std::string (d); });
    pc->onLocalCandidate ([&] (rtc::Candidate c) { std::lock_guard<std::mutex> g (m); candidates.push_back (c.candidate()); });
    pc->onGatheringStateChange ([&] (rtc::PeerConnection::GatheringState s)
                                { std::lock_guard<std::mutex> g (m); complete = s == rtc::PeerConnection::GatheringState::Complete; cv.notify_all(); });
    pc->onStateChange ([&] (rtc::PeerConnection::State s)
                       { std::lock_guard<std::mutex> g (m); connected = s == rtc::PeerConnection::State::Connected; cv.notify_all(); });
    pc->setLocalDescription (rtc::Description::Type::Offer);
    {
        std::unique_lock<std::mutex> g (m);
        if (! cv.wait_for (g, std::chrono::seconds (20), [&] { return complete; }))
            throw std::runtime_error ("no gathering");
    }
    p.answerer = std::make_unique<rtc::impl::LoopbackAnswerer> (rtc::impl::LoopbackAnswerer::Options {});
    pc->setRemoteDescription (rtc::Description (p.answerer->answer (offer), rtc::Description::Type::Answer));
    for (const auto& c : candidates)
        p.answerer->addRemoteCandidate (c);
    for (const auto& c : p.answerer->waitCandidates (std::chrono::seconds (20)))
        pc->addRemoteCandidate (rtc::Candidate (c, "audio"));
    {
        std::unique_lock<std::mutex> g (m);
        if (! cv.wait_for (g, std::chrono::seconds (20), [&] { return connected; }))
            throw std::runtime_error ("no connection");
    }
    pc->onLocalDescription (nullptr);
    pc->onLocalCandidate (nullptr);
    pc->onGatheringStateChange (nullptr);
    pc->onStateChange (nullptr);

    p.record = std::make_shared<ListenerConnection>();
    p.record->id = id;
    p.record->pc = pc;
    p.record->track = track;
    p.record->rtpConfig = rtpConfig;
    manager.countConnected (*p.record);
    std::lock_guard<std::mutex> lock (manager.listenersMutex);
    manager.listeners[id] = p.record;
    return p;
}

double percentile (std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) std::llround (q * (double) (v.size() - 1)))];
}

// Returns the broadcast thread's CPU in ms per second of audio.
double runScenario (int listeners, int seconds, bool audio = true)
{
    SignalingClient client ("https://127.0.0.1:9");
    WebRTCManager manager (client);
    tv::webrtc::makeSelfSignedCertificate (manager.dtlsCertPem, manager.dtlsKeyPem);
    LockFreeQueue<AudioPacket*> queue;
    PacketPool pool; // as the engine's: the loop hands each packet back
    manager.packetQueue = &queue;
    manager.packetPool = &pool;
    manager.setSessionId ("bench");

    std::vector<Peer> peers;
    for (int i = 0; i < listeners; ++i)
        peers.push_back (connectPeer (manager, "L" + std::to_string (i)));

    manager.startSendLoop();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    const auto sendThread = manager.sendThread.native_handle();

    const int packets = seconds * 50;
    std::vector<Clock::time_point> pushedAt ((size_t) packets);
    const double cpuStart = threadCpuSeconds (sendThread);
    std::thread producer ([&]
                          {
                              auto next = Clock::now();
                              for (int i = 0; i < packets; ++i)
                              {
                                  std::this_thread::sleep_until (next);
                                  next += std::chrono::milliseconds (20);
                                  if (! audio)
                                      continue;
                                  auto* p = pool.take();
                                  p->data.assign (kPayload, 0x5a);
                                  std::memcpy (p->data.data(), &i, sizeof i);
                                  pushedAt[(size_t) i] = Clock::now();
                                  if (queue.push (p))
                                      manager.notifyPacketQueued();
                                  else
                                      delete p;
                              }
                          });
    producer.join();
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const double cpu = threadCpuSeconds (sendThread) - cpuStart;

    std::vector<double> delaysMs;
    if (! peers.empty())
    {
        peers[0].answerer->waitRtpCount ((size_t) packets, std::chrono::seconds (5));
        for (const auto& rtp : peers[0].answerer->rtp())
        {
            int index = -1;
            if (rtp.payload.size() == kPayload)
                std::memcpy (&index, rtp.payload.data(), sizeof index);
            if (index >= 0 && index < packets)
                delaysMs.push_back (std::chrono::duration<double, std::milli> (rtp.arrival - pushedAt[(size_t) index]).count());
        }
    }
    manager.disconnect();
    AudioPacket* left = nullptr;
    while (queue.pop (left))
        delete left;

    std::printf ("listeners=%d%s  broadcast CPU %.3f ms per s of audio", listeners, audio ? "" : " (no packets)",
                 cpu * 1000.0 / seconds);
    if (! delaysMs.empty())
        std::printf ("  queue->datagram median %.3f ms  p95 %.3f ms  (%zu/%d packets)", percentile (delaysMs, 0.5),
                     percentile (delaysMs, 0.95), delaysMs.size(), packets);
    std::printf ("\n");
    std::fflush (stdout);
    return cpu * 1000.0 / seconds;
}

// Returns libopus's CPU in ms per second of audio.
double opusReference (int seconds)
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (256000));
    std::vector<float> pcm (960 * 2);
    std::vector<unsigned char> out (4000);
    const int frames = seconds * 50;
    timespec a {}, b {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &a);
    for (int f = 0; f < frames; ++f)
    {
        for (int i = 0; i < 960; ++i)
        {
            const double t = (double) (f * 960 + i) / 48000.0;
            pcm[(size_t) (2 * i)] = (float) (0.5 * std::sin (2 * M_PI * 440 * t));
            pcm[(size_t) (2 * i + 1)] = (float) (0.5 * std::sin (2 * M_PI * 660 * t));
        }
        if (opus_encode_float (enc, pcm.data(), 960, out.data(), (opus_int32) out.size()) < 0)
            std::printf ("opus_encode_float failed\n");
    }
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &b);
    opus_encoder_destroy (enc);
    const double s = (double) (b.tv_sec - a.tv_sec) + (double) (b.tv_nsec - a.tv_nsec) * 1e-9;
    std::printf ("raw libopus encode (stereo, 256 kbit/s, 20 ms frames): %.3f ms per s of audio, %.1f us per frame\n",
                 s * 1000.0 / seconds, s * 1e6 / frames);
    return s * 1000.0 / seconds;
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 10;
    juce::ScopedJuceInitialiser_GUI juce;
    rtc::impl::testing::setLocalAddresses ({ "127.0.0.1" });
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
    const double idle = runScenario (0, seconds, false);
    std::map<int, double> cpu;
    for (int listeners : { 0, 1, 8 })
        cpu[listeners] = runScenario (listeners, seconds);
    const double opus = opusReference (seconds);

    // The figures side by side, each against its anchor from this run.
    std::printf ("\n==== Broadcast thread, this run ====\n");
    std::printf ("idle (session open, no packets): %.3f ms CPU per s (target <= 0.3)\n", idle);
    if (cpu[1] > 0.0)
        std::printf ("8 listeners vs 1: %.2fx (target <= 1.2 for the whole road); per extra listener %.3f ms per s\n",
                     cpu[8] / cpu[1], (cpu[8] - cpu[1]) / 7.0);
    if (opus > 0.0)
        std::printf ("broadcast thread with 8 listeners vs raw libopus encoding: %.2fx\n", cpu[8] / opus);
    return 0;
}
