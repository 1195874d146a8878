// The longest time one call of Start or Stop holds the message thread, measured in-process against
// the local HTTPS mock service (nothing leaves the machine). Scenarios:
// - the first Start of a processor (the DTLS key has not been made yet), and the Stop of that session;
// - a second Start and Stop of the same processor;
// - 40 Start/Stop clicks 40 ms apart, the message loop running between them;
// - Start right after a Stop whose DELETE the service holds for 2 s.
// Beside the calls themselves, a probe thread posts a message every 2 ms while the loop runs; the
// longest delay from posting to delivery is the longest the loop was held by anything (the posted
// session-opened message, the manager's reports, ...).
// HOME points at a temporary folder, so the studio id and the lock file stay out of the user's.
// Usage: tv_session_hold_bench [rounds, default 3]

#include "MockSignalingService.h"

#include "core/PluginProcessor.h"
#include "core/TestSeams.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point t)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - t).count();
}

double timed (const std::function<void()>& call)
{
    const auto t = Clock::now();
    call();
    return msSince (t);
}

// Stalls of the message loop, seen by messages posted while pump() runs and delivered in the same
// pump() call (the bench's own work between pumps is left out).
struct LoopProbe
{
    std::atomic<bool> pumping { false };
    std::atomic<int> window { 0 };
    std::atomic<bool> quit { false };
    double longestMs = 0; // message thread only
    std::thread poster;

    LoopProbe()
    {
        poster = std::thread ([this]
        {
            while (! quit.load())
            {
                if (pumping.load())
                {
                    const auto postedAt = Clock::now();
                    const int w = window.load();
                    juce::MessageManager::callAsync ([this, postedAt, w]
                    {
                        if (pumping.load() && window.load() == w)
                            longestMs = std::max (longestMs, msSince (postedAt));
                    });
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
    }
    ~LoopProbe()
    {
        quit = true;
        poster.join();
    }
};

LoopProbe* probe = nullptr;

void pump (int ms)
{
    if (probe != nullptr)
    {
        ++probe->window;
        probe->pumping = true;
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    if (probe != nullptr)
        probe->pumping = false;
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done() && Clock::now() < deadline)
        pump (10);
    return done();
}

struct Holds
{
    double firstStart = 0, firstStop = 0, laterStart = 0, laterStop = 0, clicks = 0, startAfterHeldDelete = 0;
    void max (const Holds& o)
    {
        firstStart = std::max (firstStart, o.firstStart);
        firstStop = std::max (firstStop, o.firstStop);
        laterStart = std::max (laterStart, o.laterStart);
        laterStop = std::max (laterStop, o.laterStop);
        clicks = std::max (clicks, o.clicks);
        startAfterHeldDelete = std::max (startAfterHeldDelete, o.startAfterHeldDelete);
    }
};

Holds oneRound (tvtest::MockSignalingService& mock)
{
    Holds h;
    auto p = std::make_unique<TorvelveyAudioProcessor>();
    auto live = [&] { return p->signalingClient->getSessionId().isNotEmpty(); };

    h.firstStart = timed ([&] { p->startStreaming(); });
    pumpUntil (live, 10000);
    pump (300);
    h.firstStop = timed ([&] { p->stopStreaming (3, true); });
    pump (300);

    h.laterStart = timed ([&] { p->startStreaming(); });
    pumpUntil (live, 10000);
    pump (300);
    h.laterStop = timed ([&] { p->stopStreaming (3, true); });
    pump (300);

    for (int i = 0; i < 40; ++i)
    {
        const bool start = i % 2 == 0;
        h.clicks = std::max (h.clicks, timed ([&] { if (start) p->startStreaming(); else p->stopStreaming (3, true); }));
        pump (40);
    }
    pump (500);

    p->startStreaming();
    pumpUntil (live, 10000);
    mock.script ({ "DELETE", "/session/*", 0, {}, 2000 });
    p->stopStreaming (3, true);
    pump (50);
    h.startAfterHeldDelete = timed ([&] { p->startStreaming(); });
    pumpUntil (live, 10000);
    p->stopStreaming (3, true);
    mock.clearScripts();

    timed ([&] { p.reset(); });
    return h;
}
} // namespace

int main (int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3;

    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tv-hold-bench", "");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI gui;
    {
        tvtest::MockSignalingService mock;
        tv::testing::setServiceBaseUrl (mock.baseUrl());
        tv::testing::setCaBundlePath (mock.caFile());

        Holds worst;
        LoopProbe loop;
        probe = &loop;
        for (int r = 0; r < rounds; ++r)
        {
            mock.reset();
            worst.max (oneRound (mock));
        }
        probe = nullptr;
        pump (50); // lets the last probe messages go

        std::printf ("longest message-thread hold over %d rounds (ms)\n", rounds);
        std::printf ("  first Start (key not made yet)     %8.1f\n", worst.firstStart);
        std::printf ("  Stop of that session               %8.1f\n", worst.firstStop);
        std::printf ("  later Start                        %8.1f\n", worst.laterStart);
        std::printf ("  later Stop                         %8.1f\n", worst.laterStop);
        std::printf ("  40 Start/Stop clicks 40 ms apart   %8.1f\n", worst.clicks);
        std::printf ("  Start after a Stop, DELETE held 2 s %7.1f\n", worst.startAfterHeldDelete);
        std::printf ("  any message while the loop ran      %7.1f\n", loop.longestMs);
    }
    home.deleteRecursively();
    return 0;
}
