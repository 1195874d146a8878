// What one session costs when the service lists many listeners at once.
//
// For 8, 100 and 1000 listeners joined at the local mock service before the session opens, the
// manager and its signaling client run as the processor wires them: the session opens, the TURN
// prefetch starts (the mock holds every TURN reply 1 s, so the first poll's listeners find no list
// cached), the poll announces every listener in its first reply, and nobody answers. Sampled every
// 50 ms for the run: threads, open file descriptors and resident memory of the process (peaks,
// above the figures before the session), TURN requests the mock saw, connections in the manager,
// and the longest the message thread was held (the largest delay of a probe message posted every
// 2 ms). Then the stop: how long disconnect() holds the message thread.
// Nothing leaves the machine. Usage: tv_listener_load_bench [seconds per scenario, default 12]
// [listeners: run only that scenario; memory figures are cleanest with one scenario per process]

#include "../rtc/src/ice_transport.hpp"

#include "MockSignalingService.h"
#include "../tests/common/SandboxHome.h"
#include "core/ServiceConfig.h"
#include "core/TestSeams.h"
#include "signaling/SignalingClient.h"
#include "webrtc/WebRTCManager.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

int countEntries (const char* dir)
{
    int n = 0;
    if (DIR* d = opendir (dir))
    {
        while (const dirent* e = readdir (d))
            if (e->d_name[0] != '.')
                ++n;
        closedir (d);
    }
    return n;
}

long residentKiB()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atol (line.c_str() + 6);
    return 0;
}

struct Sample
{
    int threads = 0, fds = 0;
    long rssKiB = 0;
    static Sample now() { return { countEntries ("/proc/self/task"), countEntries ("/proc/self/fd"), residentKiB() }; }
};

// Posts a probe to the message thread every 2 ms and keeps the largest delay until it ran.
class HoldProbe
{
public:
    HoldProbe()
        : thread ([this]
                  {
                      while (! stop.load())
                      {
                          if (! pending.exchange (true))
                          {
                              const auto posted = Clock::now();
                              juce::MessageManager::callAsync ([this, posted, alive = alive]
                                                               {
                                                                   if (! alive->load())
                                                                       return;
                                                                   const auto held = Clock::now() - posted;
                                                                   longest = std::max (longest.load(), (long) std::chrono::duration_cast<std::chrono::milliseconds> (held).count());
                                                                   pending = false;
                                                               });
                          }
                          std::this_thread::sleep_for (std::chrono::milliseconds (2));
                      }
                  })
    {
    }
    ~HoldProbe()
    {
        stop = true;
        thread.join();
        alive->store (false);
    }
    long longestMs() const { return longest.load(); }

private:
    std::atomic<bool> stop { false }, pending { false };
    std::atomic<long> longest { 0 };
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::thread thread;
};

void runScenario (tvtest::MockSignalingService& mock, int listeners, int seconds)
{
    mock.reset();
    mock.script ({ "GET", "/turn-credentials", 200, R"([{"urls":"none:127.0.0.1:9"}])", 1000, false, -1 });
    const std::string sid = "bench-" + std::to_string (listeners);
    for (int i = 0; i < listeners; ++i)
        mock.addListener (sid, "L" + std::to_string (i));
    mock.clearRequests();

    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    const auto base = Sample::now();
    Sample peak = base;

    SignalingClient client (tv::serviceBaseUrl());
    auto manager = std::make_unique<WebRTCManager> (client);
    client.onNewListener = [&] (const juce::String& id) { manager->addListener (id.toStdString()); };
    client.onListenerAnswer = [&] (const juce::String& id, const juce::String& sdp, const juce::StringArray& c)
    { manager->onListenerAnswer (id.toStdString(), sdp.toStdString(), c); };
    client.getPollIntervalMs = [] { return 1000; };
    manager->ensureDtlsCert(); // made before the clock starts: a one-off of every plug-in instance

    long longest = 0;
    {
        HoldProbe probe;
        client.startWithStudioId (juce::String (sid));
        manager->active = true;
        manager->setSessionId (client.getSessionId());
        manager->prefetchTurnCredentials();
        manager->startSendLoop();
        client.pollForListeners (client.getSessionId());

        const auto end = Clock::now() + std::chrono::seconds (seconds);
        while (Clock::now() < end)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
            const auto s = Sample::now();
            peak.threads = std::max (peak.threads, s.threads);
            peak.fds = std::max (peak.fds, s.fds);
            peak.rssKiB = std::max (peak.rssKiB, s.rssKiB);
        }
        longest = probe.longestMs();
    }

    size_t connections = 0;
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        connections = manager->listeners.size();
    }
    const auto turnGets = mock.requestsTo ("GET", "/turn-credentials").size();

    const auto stopStart = Clock::now();
    manager->active = false;
    manager->disconnect();
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - stopStart).count();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    manager.reset();

    std::printf ("%5d listeners | connections %4zu | TURN GETs %4zu | threads +%4d | fds +%4d | RSS +%6.1f MiB"
                 " | longest hold %5ld ms | disconnect %5lld ms\n",
                 listeners, connections, turnGets, peak.threads - base.threads, peak.fds - base.fds,
                 (double) (peak.rssKiB - base.rssKiB) / 1024.0, longest, (long long) stopMs);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 12;

    // The program log goes to a throw-away home, not the user's; removed after everything that writes there.
    const auto home = tvtest::enterSandboxHome ("tv-listener-bench");
    if (home.empty())
    {
        std::fprintf (stderr, "no temporary home could be made\n");
        return 2;
    }
    const tvtest::SandboxHomeRemover removeHome (home);

    juce::ScopedJuceInitialiser_GUI juce;
    rtc::impl::testing::setLocalAddresses ({ "127.0.0.1" });
    tvtest::MockSignalingService mock;
    tv::testing::setServiceBaseUrl (juce::String (mock.baseUrl()));
    tv::testing::setCaBundlePath (mock.caFile());

    const int only = argc > 2 ? std::atoi (argv[2]) : 0;
    for (int listeners : { 8, 100, 1000 })
        if (only == 0 || only == listeners)
            runScenario (mock, listeners, seconds);
    return 0;
}
