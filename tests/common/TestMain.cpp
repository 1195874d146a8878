// Test main shared by every test program: each process gets a fresh HOME, so the log, preferences,
// studio id and lock file of the machine's user are never touched; JUCE's message manager runs on
// the main thread so posted messages can be pumped by the tests.

#include "SandboxHome.h"
#include "TestUtil.h"
#include "core/TestSeams.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// GoogleTest runs a death test's statement in a fresh run of this program, which ends inside the
// statement and never removes what it made. Its home goes inside the parent's (its inherited
// HOME), which the parent removes.
std::string sandboxParent (int argc, char** argv)
{
    static constexpr char kChildFlag[] = "--gtest_internal_run_death_test";
    const char* inherited = std::getenv ("HOME");
    for (int i = 1; i < argc; ++i)
        if (std::strncmp (argv[i], kChildFlag, sizeof kChildFlag - 1) == 0 && inherited != nullptr && *inherited != 0)
            return inherited;
    return "/tmp";
}
} // namespace

int main (int argc, char** argv)
{
    const auto home = tvtest::enterSandboxHome ("tvtest-home", sandboxParent (argc, argv));
    if (home.empty())
        return 2;
    tvtest::detail::setSandboxHome (home.c_str());

    // Until a test points it at the mock service, every request goes to a closed port on this machine:
    // no test asks DNS about the built-in name or sends anything off the machine.
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
    // A DELETE to the local mock service is always sent, but on a loaded machine it may wait behind
    // the session road's key generation longer than the shipped grace; tests of the grace itself
    // set it back.
    tv::testing::setUnsentDeleteGraceMs (10000);
    tv::testing::setUnloadDeleteGraceMs (10000);

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        // One-shot timers that components leave behind (the WebRTC manager releases closed
        // connections a second after a stop) run before JUCE shuts down, so that the leak check at
        // exit reports only real leaks.
        tvtest::pumpMessages (1200);
    }

    juce::File (home).deleteRecursively();
    return result;
}
