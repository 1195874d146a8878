// The streaming road from the encoder to the listeners' sockets, measured at the real pace of the
// stream, with its anchors measured in the same run, over several rounds.
//
// Each round:
// - idle: a session open, no packets: the broadcast thread's CPU per second;
// - the road with 1 and with 8 listeners (the order alternates between rounds): the real AudioEngine
//   fed 512-sample stereo blocks at 48000 Hz by a thread standing in for the host's audio thread,
//   its encoding thread queueing Opus packets, the real WebRTCManager's broadcast thread sending
//   them over real peer connections to loopback answerers in another process (ICE and DTLS-SRTP on
//   127.0.0.1; their decryption runs there, not here). Reported per second of audio: CPU of the
//   encoding thread, the broadcast thread and the rtc network thread (the road), of the feeding
//   thread (and of processBlock inside it), of the whole process, and of the process less the
//   stand-in audio thread's own waking (a host's audio thread runs anyway); the runs of each thread
//   per second (its wake-ups); and the delay from a packet entering the queue to its decryption at
//   the first listener (median, p95);
// - right after the 8-listener road, on its connections: Track::send of one payload on each
//   listener in a tight loop, CPU per packet per listener, beside a bare UDP sendto of the protected
//   packet's size to a socket in the answerers' process, and libsrtp2's protection alone of the same
//   packet in the profile the connections agreed on, AES-GCM (the share of a send that is SRTP),
//   beside the other profile, AES-CM with HMAC-SHA1, and that profile's two primitives straight from
//   OpenSSL for scale; at 160 bytes (64 kbit/s) and 640 bytes (256 kbit/s, the encoder's default);
// - raw libopus encoding of the same 20 ms stereo frames at 256 kbit/s, CPU per second of audio;
// - a thread woken every 20 ms that sends 1 or 8 bare datagrams of the protected size: the
//   broadcast thread's anchor at the stream's pace (waking and cold caches included).
// Then the ratios of each round against its own anchors, and their spread.
//
// Nothing leaves the machine. Pin it to one core; the answerers' process can go to another:
//   taskset -c 3 build/bench/tv_webrtc_bench [seconds per road, default 10] [rounds, default 3]
//                                            [processor for the answerers, default: not pinned]
//                                            [busy: keep those processors from idling]
// "busy" is for virtual machines, where waking an idle processor costs the host's time, charged to
// the woken thread and far from steady (idle_fillers.h); plug-in and anchors are measured alike.

#include "answerer_process.h"
#include "idle_fillers.h"
#include "openssl_ctr_hmac.h"
#include "thread_cpu.h"
#include "../tests/common/SandboxHome.h"

#include "ice_transport.hpp"
#include "srtp_session.hpp"

#include "core/AudioEngine.h"
#include "core/TestSeams.h"
#include "signaling/SignalingClient.h"
#include "webrtc/DtlsCertificate.h"
#include "webrtc/WebRTCManager.h"

#include <juce_events/juce_events.h>
#include <opus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <pthread.h>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int kBlock = 512;
constexpr uint32_t kFrameTicks = 960;

double seconds (const timespec& a, const timespec& b)
{
    return (double) (b.tv_sec - a.tv_sec) + (double) (b.tv_nsec - a.tv_nsec) * 1e-9;
}

timespec now (clockid_t clock)
{
    timespec ts {};
    clock_gettime (clock, &ts);
    return ts;
}

double threadCpuSeconds (pthread_t thread)
{
    clockid_t id;
    timespec ts {};
    if (pthread_getcpuclockid (thread, &id) != 0 || clock_gettime (id, &ts) != 0)
        return -1.0;
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

double percentile (std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) std::llround (q * (double) (v.size() - 1)))];
}

// The session a scenario runs in, wired as the processor wires it.
struct Session
{
    SignalingClient client { "https://127.0.0.1:9" };
    WebRTCManager manager { client };
    LockFreeQueue<AudioPacket*> queue;
    AudioEngine engine;

    Session()
    {
        tv::webrtc::makeSelfSignedCertificate (manager.dtlsCertPem, manager.dtlsKeyPem);
        engine.packetQueue = &queue;
        manager.packetQueue = &queue;
        manager.packetPool = &engine.getPacketPool();
        manager.setSessionId ("bench");
    }
    ~Session()
    {
        engine.releaseResources();
        manager.disconnect();
        AudioPacket* left = nullptr;
        while (queue.pop (left))
            delete left;
    }
};

// One listener connected the way stage 2 builds it, answered in the answerers' process, then
// entered into the manager as connected.
std::shared_ptr<ListenerConnection> connectListener (WebRTCManager& manager, bench::AnswererProcess& answerers, const std::string& id)
{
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
    const auto answer = answerers.answer (offer, candidates);
    pc->setRemoteDescription (rtc::Description (answer.sdp, rtc::Description::Type::Answer));
    for (const auto& c : answer.candidates)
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

    auto record = std::make_shared<ListenerConnection>();
    record->id = id;
    record->pc = pc;
    record->track = track;
    record->rtpConfig = rtpConfig;
    manager.countConnected (*record);
    std::lock_guard<std::mutex> lock (manager.listenersMutex);
    manager.listeners[id] = record;
    return record;
}

// Returns the broadcast thread's CPU in ms per second with a session open and no packets.
double idleBroadcast (int secs)
{
    Session s;
    s.manager.startSendLoop();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    const double start = threadCpuSeconds (s.manager.sendThread.native_handle());
    std::this_thread::sleep_for (std::chrono::seconds (secs));
    return (threadCpuSeconds (s.manager.sendThread.native_handle()) - start) * 1000.0 / secs;
}

struct SendCost
{
    size_t payload = 0;
    double trackSendUs = 0, sendtoUs = 0, protectUs = 0; // CPU per packet (per listener)
    double protectCmUs = 0; // the other profile, AES_CM_128_HMAC_SHA1_80
    double opensslUs = 0;   // that profile's two primitives straight from OpenSSL, for scale
};

// Tight loops on the calling thread, CPU per packet: Track::send on every listener, a bare sendto
// of the protected size, libsrtp2's protection alone.
SendCost measureSends (const std::vector<std::shared_ptr<ListenerConnection>>& listeners, uint16_t drainPort, size_t payload)
{
    constexpr int kPerListener = 4000;
    SendCost c;
    c.payload = payload;
    const size_t protectedSize = 12 + payload + 10; // header, payload, 80-bit tag
    const int packets = kPerListener * (int) listeners.size();

    std::vector<std::byte> data (payload, std::byte (0x5a));
    auto a = now (CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kPerListener; ++i)
        for (const auto& l : listeners)
        {
            l->track->send (data.data(), data.size());
            l->rtpConfig->timestamp += kFrameTicks;
        }
    c.trackSendUs = seconds (a, now (CLOCK_THREAD_CPUTIME_ID)) * 1e6 / packets;

    const int sock = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    to.sin_port = htons (drainPort);
    std::vector<uint8_t> datagram (protectedSize, 0x5a);
    a = now (CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < packets; ++i)
        (void) ::sendto (sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*> (&to), sizeof to);
    c.sendtoUs = seconds (a, now (CLOCK_THREAD_CPUTIME_ID)) * 1e6 / packets;
    ::close (sock);

    std::vector<uint8_t> packet (12 + payload + rtc::impl::SrtpSession::kMaxTrailer, 0x5a);
    const auto protectCost = [&] (rtc::impl::SrtpProfile profile)
    {
        const size_t keyLength = rtc::impl::srtpKeyLength (profile) + rtc::impl::srtpSaltLength (profile);
        std::vector<uint8_t> key (keyLength, 7), remote (keyLength, 9);
        rtc::impl::SrtpSession srtp (key, remote, profile);
        packet[0] = 0x80;
        packet[1] = 111;
        const auto start = now (CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < packets; ++i)
        {
            packet[2] = uint8_t (i >> 8);
            packet[3] = uint8_t (i & 0xFF);
            size_t size = 12 + payload;
            (void) srtp.protect (packet.data(), size, packet.size(), false);
        }
        return seconds (start, now (CLOCK_THREAD_CPUTIME_ID)) * 1e6 / packets;
    };
    // The connections agree on AES-GCM (the answerers offer it first, as Chromium does).
    c.protectUs = protectCost (rtc::impl::SrtpProfile::AeadAes128Gcm);
    c.protectCmUs = protectCost (rtc::impl::SrtpProfile::AesCm128HmacSha1_80);

    // The same primitives straight from OpenSSL, for scale.
    OpenSslCtrHmacSha1 openssl;
    a = now (CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < packets; ++i)
        openssl.protect (packet.data(), payload, (unsigned) i);
    c.opensslUs = seconds (a, now (CLOCK_THREAD_CPUTIME_ID)) * 1e6 / packets;
    return c;
}

// The anchor of the broadcast thread at the stream's pace: a thread woken every 20 ms that sends
// `datagrams` bare datagrams of a protected 640-byte packet's size to the answerers' process.
// Returns its CPU in ms per second.
double pacedSendto (int datagrams, int secs, uint16_t drainPort)
{
    double ms = 0;
    std::thread t ([&]
                   {
                       const int sock = ::socket (AF_INET, SOCK_DGRAM, 0);
                       sockaddr_in to {};
                       to.sin_family = AF_INET;
                       to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                       to.sin_port = htons (drainPort);
                       std::vector<uint8_t> datagram (12 + 640 + 10, 0x5a);
                       const auto a = now (CLOCK_THREAD_CPUTIME_ID);
                       auto next = Clock::now();
                       for (int i = 0; i < secs * 50; ++i)
                       {
                           std::this_thread::sleep_until (next);
                           next += std::chrono::milliseconds (20);
                           for (int d = 0; d < datagrams; ++d)
                               (void) ::sendto (sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*> (&to), sizeof to);
                       }
                       ms = seconds (a, now (CLOCK_THREAD_CPUTIME_ID)) * 1000.0 / secs;
                       ::close (sock);
                   });
    t.join();
    return ms;
}

struct Road
{
    int listeners = 0;
    std::map<std::string, double> msPerSecond;   // by thread name
    std::map<std::string, double> wakesPerSecond; // by thread name
    double processMsPerSecond = 0;
    double processBlockMsPerSecond = 0; // of the audio thread's time, what processBlock took
    double delayMedianMs = NAN, delayP95Ms = NAN;
    size_t delivered = 0, queued = 0;
    std::vector<SendCost> sends; // with 8 listeners only

    double of (const char* name) const
    {
        const auto it = msPerSecond.find (name);
        return it == msPerSecond.end() ? 0.0 : it->second;
    }
    double road() const { return of ("TorvelVeyEncode") + of ("TorvelVeySend") + of ("rtc-network"); }
    // The process without the stand-in audio thread's own waking and sleeping (a host's audio
    // thread runs anyway): what the plug-in adds to a host.
    double plugin() const { return processMsPerSecond - of ("bench-audio") + processBlockMsPerSecond; }
};

Road runRoad (bench::AnswererProcess& answerers, int listeners, int secs, bool measureSend)
{
    Road r;
    r.listeners = listeners;
    Session s;
    std::vector<std::shared_ptr<ListenerConnection>> peers;
    for (int i = 0; i < listeners; ++i)
        peers.push_back (connectListener (s.manager, answerers, "L" + std::to_string (i)));
    const uint32_t firstTimestamp = peers.empty() ? 0 : peers[0]->rtpConfig->timestamp;

    // When each packet entered the queue (the encoding thread's hook, as the processor's, plus a clock read).
    std::vector<int64_t> queuedAt ((size_t) (secs + 4) * 50, 0);
    std::atomic<size_t> queued { 0 };
    s.engine.onPacketQueued = [&]
    {
        const size_t i = queued.fetch_add (1, std::memory_order_relaxed);
        if (i < queuedAt.size())
            queuedAt[i] = Clock::now().time_since_epoch().count();
        s.manager.notifyPacketQueued();
    };
    s.manager.startSendLoop();
    s.engine.prepareToPlay (48000.0, kBlock);

    // The host's audio thread: a block every 512 samples of time.
    std::vector<float> left (48000), right (48000);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = (float) (0.5 * std::sin (2 * M_PI * 440 * (double) i / 48000.0));
        right[i] = (float) (0.5 * std::sin (2 * M_PI * 660 * (double) i / 48000.0));
    }
    std::atomic<bool> feeding { true };
    std::atomic<int64_t> blockNs { 0 }; // the feeder's CPU inside processBlock
    std::thread feeder ([&]
                        {
                            pthread_setname_np (pthread_self(), "bench-audio");
                            auto next = Clock::now();
                            size_t at = 0;
                            while (feeding.load())
                            {
                                std::this_thread::sleep_until (next);
                                next += std::chrono::microseconds (kBlock * 1000000LL / 48000);
                                if (at + kBlock > left.size())
                                    at = 0;
                                const auto a = now (CLOCK_THREAD_CPUTIME_ID);
                                s.engine.processBlock (left.data() + at, right.data() + at, kBlock, 1.0f, false);
                                const auto b = now (CLOCK_THREAD_CPUTIME_ID);
                                blockNs.fetch_add ((int64_t) (seconds (a, b) * 1e9), std::memory_order_relaxed);
                                at += kBlock;
                            }
                        });

    std::this_thread::sleep_for (std::chrono::seconds (1)); // warm: pool filled, connections busy
    const auto before = bench::sampleThreads();
    const int64_t blockNsBefore = blockNs.load();
    const auto processBefore = now (CLOCK_PROCESS_CPUTIME_ID);
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for (std::chrono::seconds (secs));
    const auto after = bench::sampleThreads();
    const auto processAfter = now (CLOCK_PROCESS_CPUTIME_ID);
    r.processBlockMsPerSecond = (double) (blockNs.load() - blockNsBefore) * 1e-6;
    const double wall = std::chrono::duration<double> (Clock::now() - wallBefore).count();
    feeding = false;
    feeder.join();
    std::this_thread::sleep_for (std::chrono::milliseconds (200)); // the last packets land

    // The main thread only sleeps in the window; its sampling is the bench's own.
    for (const auto& [name, t] : bench::cpuByName (before, after))
    {
        r.msPerSecond[name] = (double) t.ns * 1e-6 / wall;
        r.wakesPerSecond[name] = (double) t.runs / wall;
    }
    r.processMsPerSecond = seconds (processBefore, processAfter) * 1000.0 / wall;
    r.processBlockMsPerSecond /= wall;
    r.queued = std::min (queued.load(), queuedAt.size());

    if (! peers.empty())
    {
        std::vector<double> delays;
        for (const auto& a : answerers.arrivals (0))
        {
            const size_t index = (uint32_t) (a.timestamp - firstTimestamp) / kFrameTicks;
            if (index < r.queued && queuedAt[index] != 0)
                delays.push_back ((double) (a.steadyNs - queuedAt[index]) * 1e-6);
        }
        r.delivered = delays.size();
        r.delayMedianMs = percentile (delays, 0.5);
        r.delayP95Ms = percentile (delays, 0.95);
    }

    s.engine.releaseResources();
    s.manager.stopSendLoop(); // the tight loops below are then the tracks' only senders
    if (measureSend)
        for (size_t payload : { 160, 640 })
            r.sends.push_back (measureSends (peers, answerers.drainPort(), payload));
    return r;
}

// Returns libopus's CPU in ms per second of audio: the engine's encoder settings, the feeder's audio.
double opusReference (int secs)
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (256000));
    std::vector<float> pcm (960 * 2);
    std::vector<unsigned char> out (4000);
    const int frames = secs * 50;
    const auto a = now (CLOCK_THREAD_CPUTIME_ID);
    for (int f = 0; f < frames; ++f)
    {
        for (int i = 0; i < 960; ++i)
        {
            const auto n = (double) ((f * 960 + i) % 48000);
            pcm[(size_t) (2 * i)] = (float) (0.5 * std::sin (2 * M_PI * 440 * n / 48000.0));
            pcm[(size_t) (2 * i + 1)] = (float) (0.5 * std::sin (2 * M_PI * 660 * n / 48000.0));
        }
        if (opus_encode_float (enc, pcm.data(), 960, out.data(), (opus_int32) out.size()) < 0)
            std::printf ("opus_encode_float failed\n");
    }
    const double s = seconds (a, now (CLOCK_THREAD_CPUTIME_ID));
    opus_encoder_destroy (enc);
    return s * 1000.0 / secs;
}

void printRoad (const Road& r)
{
    std::printf ("  %d listener%s: road %.3f ms/s (encode %.3f, broadcast %.3f, network %.3f)  audio thread %.3f (processBlock %.3f)"
                 "  process %.3f, less the stand-in audio thread's own %.3f ms/s\n",
                 r.listeners, r.listeners == 1 ? " " : "s", r.road(), r.of ("TorvelVeyEncode"), r.of ("TorvelVeySend"),
                 r.of ("rtc-network"), r.of ("bench-audio"), r.processBlockMsPerSecond, r.processMsPerSecond, r.plugin());
    const auto wakes = [&] (const char* name) { const auto it = r.wakesPerSecond.find (name); return it == r.wakesPerSecond.end() ? 0.0 : it->second; };
    std::printf ("     runs per second: encode %.0f, broadcast %.0f, network %.0f, audio thread %.0f\n", wakes ("TorvelVeyEncode"),
                 wakes ("TorvelVeySend"), wakes ("rtc-network"), wakes ("bench-audio"));
    std::printf ("     other threads:");
    for (const auto& [name, ms] : r.msPerSecond)
        if (name != "TorvelVeyEncode" && name != "TorvelVeySend" && name != "rtc-network" && name != "bench-audio" && ms >= 0.001)
            std::printf (" %s %.3f", name.c_str(), ms);
    std::printf ("\n     queue->decrypted at listener 1: median %.3f ms, p95 %.3f ms (%zu of %zu packets)\n", r.delayMedianMs,
                 r.delayP95Ms, r.delivered, r.queued);
    for (const auto& c : r.sends)
        std::printf ("     %zu-byte payload, per packet per listener: Track::send %.3f us, sendto %.3f us, SRTP protect %.3f us"
                     " (AES-GCM; AES-CM with HMAC-SHA1 %.3f us, its primitives from OpenSSL %.3f us)\n",
                     c.payload, c.trackSendUs, c.sendtoUs, c.protectUs, c.protectCmUs, c.opensslUs);
    std::fflush (stdout);
}

// The rounds' lowest, highest and median: on a machine with slow spells one round can be far off.
struct Spread
{
    std::vector<double> all;
    void add (double v) { all.push_back (v); }
    double lo() const { return all.empty() ? NAN : *std::min_element (all.begin(), all.end()); }
    double hi() const { return all.empty() ? NAN : *std::max_element (all.begin(), all.end()); }
    double median() const
    {
        if (all.empty())
            return NAN;
        auto sorted = all;
        std::sort (sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    }
};
} // namespace

int main (int argc, char** argv)
{
    const int secs = argc > 1 ? std::max (1, std::atoi (argv[1])) : 10;
    const int rounds = argc > 2 ? std::max (1, std::atoi (argv[2])) : 3;
    const int answererCpu = argc > 3 ? std::atoi (argv[3]) : -1;
    const bool busy = argc > 4 && std::strcmp (argv[4], "busy") == 0;

    // The plug-in's log goes here, not into the user's; removed after everything that writes there.
    const auto home = tvtest::enterSandboxHome ("tv-webrtc-bench");
    if (home.empty())
    {
        std::fprintf (stderr, "no temporary home could be made\n");
        return 2;
    }
    const tvtest::SandboxHomeRemover removeHome (home);

    // Before any thread of ours: the children are forked from a single-threaded process.
    std::vector<int> fillerCpus;
    if (busy)
    {
        fillerCpus = bench::allowedCpus();
        if (answererCpu >= 0 && std::find (fillerCpus.begin(), fillerCpus.end(), answererCpu) == fillerCpus.end())
            fillerCpus.push_back (answererCpu);
    }
    bench::IdleFillers fillers (fillerCpus);
    bench::AnswererProcess answerers (answererCpu);

    juce::ScopedJuceInitialiser_GUI juce;
    rtc::impl::testing::setLocalAddresses ({ "127.0.0.1" });
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");

    Spread idleS, roadS, processS, pluginS, broadcastS, pacedS[2], opensslS[2], extraS, sendS[2], sendNoSrtpS[2], srtpShareS[2];
    for (int round = 1; round <= rounds; ++round)
    {
        std::printf ("==== round %d of %d ====\n", round, rounds);
        const double idle = idleBroadcast (std::min (secs, 5));
        std::map<int, Road> road;
        for (int listeners : (round % 2 == 1 ? std::vector<int> { 1, 8 } : std::vector<int> { 8, 1 }))
        {
            road[listeners] = runRoad (answerers, listeners, secs, listeners == 8);
            answerers.dropAll();
        }
        const double opus = opusReference (secs);
        const double paced1 = pacedSendto (1, std::min (secs, 5), answerers.drainPort());
        const double paced8 = pacedSendto (8, std::min (secs, 5), answerers.drainPort());
        std::printf ("  idle broadcast thread (session open, no packets): %.3f ms/s\n", idle);
        printRoad (road[1]);
        printRoad (road[8]);
        std::printf ("  raw libopus (stereo, 256 kbit/s, 20 ms frames): %.3f ms/s\n", opus);

        const Road &one = road[1], &eight = road[8];
        const double extraUs = (eight.of ("TorvelVeySend") - one.of ("TorvelVeySend")) / 7.0 / 50.0 * 1000.0;
        std::printf ("  -> road 8 vs 1: %.3fx   process (8) vs raw libopus: %.2fx (less the stand-in audio thread: %.2fx)   broadcast 8 vs 1: %.2fx"
                     " (%.2f us per extra listener and packet)\n",
                     eight.road() / one.road(), eight.processMsPerSecond / opus, eight.plugin() / opus,
                     eight.of ("TorvelVeySend") / one.of ("TorvelVeySend"), extraUs);
        pluginS.add (eight.plugin() / opus);
        std::printf ("  -> at the stream's pace, bare sendto of 1 / 8 datagrams per 20 ms: %.3f / %.3f ms/s; broadcast thread vs that:"
                     " %.2fx / %.2fx\n", paced1, paced8, one.of ("TorvelVeySend") / paced1, eight.of ("TorvelVeySend") / paced8);
        pacedS[0].add (one.of ("TorvelVeySend") / paced1);
        pacedS[1].add (eight.of ("TorvelVeySend") / paced8);
        idleS.add (idle);
        roadS.add (eight.road() / one.road());
        processS.add (eight.processMsPerSecond / opus);
        broadcastS.add (eight.of ("TorvelVeySend") / one.of ("TorvelVeySend"));
        extraS.add (extraUs);
        for (size_t i = 0; i < eight.sends.size() && i < 2; ++i)
        {
            const auto& c = eight.sends[i];
            std::printf ("  -> %zu bytes: Track::send vs sendto %.2fx; without SRTP's time %.2fx; SRTP %.0f %% of a send;"
                         " the same send in AES-CM with HMAC-SHA1 would be %.2fx\n", c.payload, c.trackSendUs / c.sendtoUs,
                         (c.trackSendUs - c.protectUs) / c.sendtoUs, 100.0 * c.protectUs / c.trackSendUs,
                         (c.trackSendUs - c.protectUs + c.protectCmUs) / c.sendtoUs);
            opensslS[i].add ((c.trackSendUs - c.protectUs + c.protectCmUs) / c.sendtoUs);
            sendS[i].add (c.trackSendUs / c.sendtoUs);
            sendNoSrtpS[i].add ((c.trackSendUs - c.protectUs) / c.sendtoUs);
            srtpShareS[i].add (100.0 * c.protectUs / c.trackSendUs);
        }
        std::fflush (stdout);
    }

    std::printf ("\n==== %d rounds, %d s each road%s: lowest .. highest (median) ====\n", rounds, secs,
                 busy ? ", processors kept from idling" : "");
    std::printf ("whole road (encode + broadcast + network), 8 listeners vs 1: %.3f .. %.3f x (%.3f)   (goal <= 1.2)\n", roadS.lo(), roadS.hi(),
                 roadS.median());
    std::printf ("whole process, 8 listeners, vs raw libopus:                  %.2f .. %.2f x (%.2f)   (goal <= 2)\n", processS.lo(), processS.hi(),
                 processS.median());
    std::printf ("  the same less the stand-in audio thread's waking:          %.2f .. %.2f x (%.2f)\n", pluginS.lo(), pluginS.hi(),
                 pluginS.median());
    const size_t sizes[2] = { 160, 640 };
    for (int i = 0; i < 2; ++i)
        std::printf ("Track::send vs bare sendto, %3zu-byte payload:               %.2f .. %.2f x (%.2f)   (goal <= 1.3); "
                     "less libsrtp2's protect %.2f .. %.2f x; in AES-CM with HMAC-SHA1 %.2f .. %.2f x; SRTP %.0f .. %.0f %% of a send\n",
                     sizes[i], sendS[i].lo(), sendS[i].hi(), sendS[i].median(), sendNoSrtpS[i].lo(), sendNoSrtpS[i].hi(), opensslS[i].lo(),
                     opensslS[i].hi(), srtpShareS[i].lo(), srtpShareS[i].hi());
    std::printf ("broadcast thread alone, 8 vs 1: %.2f .. %.2f x (%.2f); per extra listener and packet %.2f .. %.2f us (%.2f)\n",
                 broadcastS.lo(), broadcastS.hi(), broadcastS.median(), extraS.lo(), extraS.hi(), extraS.median());
    std::printf ("broadcast thread vs bare sendto at the stream's pace: 1 listener %.2f .. %.2f x, 8 listeners %.2f .. %.2f x\n",
                 pacedS[0].lo(), pacedS[0].hi(), pacedS[1].lo(), pacedS[1].hi());
    std::printf ("idle broadcast thread: %.3f .. %.3f ms/s   (goal <= 0.3)\n", idleS.lo(), idleS.hi());
    return 0;
}
