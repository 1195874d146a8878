// How long destroying the processor (the host's unload) takes while the signaling service holds one
// request, measured in-process against the local HTTPS mock service (nothing leaves the machine), with
// the graces the bundle ships with. Scenarios:
// - a service that answers at once (the DELETE of the streaming session goes and comes back);
// - the start's token request held 8 s, and held 3 s, when the unload comes;
// - the DELETE of the session streaming at the unload held 8 s;
// - the DELETE of a Stop just before the unload held 8 s.
// HOME points at a temporary folder, so the studio id and the lock file stay out of the user's.
// Usage: tv_unload_hold_bench [rounds, default 3]

#include "MockSignalingService.h"

#include "core/PluginProcessor.h"
#include "core/TestSeams.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point t)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - t).count();
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done() && Clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return done();
}

enum class Held
{
    nothing,
    startsToken,
    destructorsDelete,
    earlierStopsDelete
};

struct Scenario
{
    const char* name;
    Held held;
    int holdMs;
};

// One fresh processor through the scenario; the destruction's length in ms, or a negative value when
// the set-up failed.
double oneRound (tvtest::MockSignalingService& mock, const Scenario& scenario)
{
    auto p = std::make_unique<TorvelveyAudioProcessor>();
    auto named = [&] { return p->signalingClient->getSessionId().isNotEmpty(); };
    const auto path = "/session/" + tvtest::percentEncodeSegment (p->studioId.toStdString());

    if (scenario.held != Held::startsToken)
    {
        p->startStreaming();
        if (! pumpUntil (named, 10000))
            return -1;
    }

    mock.clearRequests();
    const bool token = scenario.held == Held::startsToken;
    tvtest::ScriptedReply held { token ? "POST" : "DELETE", token ? "/session/control-token" : path, 0, {}, scenario.holdMs };
    if (scenario.held != Held::nothing)
        mock.script (held);
    if (token)
        p->startStreaming();
    if (scenario.held == Held::earlierStopsDelete)
        p->stopStreaming (3, true);
    if (token || scenario.held == Held::earlierStopsDelete)
        if (! mock.waitForRequest (held.method, held.path, std::chrono::milliseconds (5000)))
            return -1;

    const auto start = Clock::now();
    p.reset();
    return msSince (start);
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3;

    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tv-unload-bench", "");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    int status = 0;
    juce::ScopedJuceInitialiser_GUI gui;
    {
        tvtest::MockSignalingService mock;
        tv::testing::setServiceBaseUrl (mock.baseUrl());
        tv::testing::setCaBundlePath (mock.caFile());

        const Scenario scenarios[] = {
            { "service answering at once", Held::nothing, 0 },
            { "start's token request held 8 s", Held::startsToken, 8000 },
            { "start's token request held 3 s", Held::startsToken, 3000 },
            { "DELETE at the unload held 8 s", Held::destructorsDelete, 8000 },
            { "DELETE of a Stop just before held 8 s", Held::earlierStopsDelete, 8000 },
        };

        std::printf ("processor destruction against a slow service, ms, over %d rounds (worst / median)\n", rounds);
        for (const auto& scenario : scenarios)
        {
            std::vector<double> took;
            for (int r = 0; r < rounds; ++r)
            {
                mock.reset();
                const auto ms = oneRound (mock, scenario);
                if (ms < 0)
                {
                    std::fprintf (stderr, "%s: could not set up\n", scenario.name);
                    status = 1;
                    break;
                }
                took.push_back (ms);
            }
            if (! took.empty())
                std::printf ("  %-40s %8.1f / %7.1f\n", scenario.name, *std::max_element (took.begin(), took.end()), median (took));
            std::fflush (stdout);
        }
    }
    home.deleteRecursively();
    return status;
}
