// Test main shared by every test program: each process gets a fresh HOME, so the log, preferences,
// studio id and lock file of the machine's user are never touched; JUCE's message manager runs on
// the main thread so posted messages can be pumped by the tests.

#include "TestUtil.h"
#include "core/TestSeams.h"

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

    // Until a test points it at the mock service, every request goes to a closed port on this machine:
    // no test asks DNS about the built-in name or sends anything off the machine.
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    juce::File (home).deleteRecursively();
    return result;
}
