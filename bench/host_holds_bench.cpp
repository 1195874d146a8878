// The longest hold of an outside host's message loop and the unload time of the built bundle, per
// scenario (tests/ui/hosted/HostedSupport.h): an idle host without the plug-in and with it, one Start
// click, 40 Start/Stop clicks 40 ms apart on a working and on an offline network, Start then Stop
// while every name lookup hangs, and 40 clicks followed by Start with the lookups hanging. A hold is
// the largest gap between two callbacks of a 5 ms timer of the host. Each scenario runs on a freshly
// loaded plug-in; the table gives the worst and the median over the rounds.
//
// Run through bench/host_holds.sh (run_hosted.sh's namespaces). Arguments: <bundle> [rounds, default 3]

#include "HostedSupport.h"

#include <curl/curl.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s <bundle.vst3> [rounds]\n", argv[0]);
        return 2;
    }
    const juce::String bundle (argv[1]);
    const int rounds = argc > 2 ? std::max (1, std::atoi (argv[2])) : 3;

    XSetErrorHandler (ignoreXError);
    curl_global_init (CURL_GLOBAL_ALL);
    int status = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        hosted::XServer x;
        if (! x.ok() || ! hosted::setLookups (hosted::Lookups::working))
        {
            std::fprintf (stderr, "needs an X server with XTest and run_hosted.sh's name service\n");
            return 2;
        }

        using hosted::Scenario;
        const Scenario scenarios[] = { Scenario::idleHost, Scenario::idlePlugin, Scenario::oneStart, Scenario::fortyClicks,
                                       Scenario::fortyClicksOffline, Scenario::startStopHanging,
                                       Scenario::fortyThenStartHanging };

        std::printf ("longest hold of the host's message loop and unload time, ms, over %d rounds (worst / median)\n", rounds);
        std::printf ("%-46s %17s %17s\n", "scenario", "longest hold", "unload");
        for (const auto scenario : scenarios)
        {
            std::vector<double> holds, unloads;
            for (int r = 0; r < rounds; ++r)
            {
                const auto figures = hosted::run (scenario, x, bundle);
                if (! figures.ok)
                {
                    std::fprintf (stderr, "%s: could not run\n", hosted::nameOf (scenario));
                    status = 1;
                    break;
                }
                holds.push_back (figures.longestHoldMs);
                unloads.push_back (figures.unloadMs);
                hosted::pump (500);
            }
            if (holds.empty())
                continue;
            std::printf ("%-46s %8.1f / %6.1f %8.1f / %6.1f\n", hosted::nameOf (scenario),
                         *std::max_element (holds.begin(), holds.end()), median (holds),
                         *std::max_element (unloads.begin(), unloads.end()), median (unloads));
            std::fflush (stdout);
        }
    }
    return status;
}
