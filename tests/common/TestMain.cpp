// Test main shared by every test program: each process gets a fresh HOME, so the log, preferences,
// studio id and lock file of the machine's user are never touched; JUCE's message manager runs on
// the main thread so posted messages can be pumped by the tests.

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

int main (int argc, char** argv)
{
    char homeTemplate[] = "/tmp/tvtest-home-XXXXXX";
    const char* home = ::mkdtemp (homeTemplate);
    if (home == nullptr)
        return 2;
    ::setenv ("HOME", home, 1);
    ::unsetenv ("XDG_CONFIG_HOME");
    ::unsetenv ("XDG_DATA_HOME");
    tvtest::detail::setSandboxHome (home);

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    juce::File (home).deleteRecursively();
    return result;
}
