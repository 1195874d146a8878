// Test main of the host checks: a JUCE host that knows nothing of the plug-in's code. The plug-in runs
// inside this process, so HOME points at a fresh temporary folder before anything loads it.

#include "HostTestSupport.h"
#include "../common/SandboxHome.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

namespace hosttest
{
namespace
{
juce::String& bundleSetting()
{
    static juce::String path;
    return path;
}
juce::String& homeSetting()
{
    static juce::String path;
    return path;
}
} // namespace

juce::File bundlePath() { return juce::File (bundleSetting()); }
juce::File sandboxHome() { return juce::File (homeSetting()); }
} // namespace hosttest

int main (int argc, char** argv)
{
    const auto home = tvtest::enterSandboxHome ("tvhost-home");
    if (home.empty())
        return 2;
    hosttest::homeSetting() = home;

    ::testing::InitGoogleTest (&argc, argv);

    // The bundle to load: the first remaining argument, else the one this build made.
    hosttest::bundleSetting() = argc > 1 ? juce::String (argv[1]) : juce::String (TV_VST3_BUNDLE_PATH);
    if (! hosttest::bundlePath().isDirectory())
    {
        std::fprintf (stderr, "no VST3 bundle at %s\n", hosttest::bundlePath().getFullPathName().toRawUTF8());
        return 2;
    }

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
