// The built VST3 bundle in a JUCE host, its editor in a real window on the X server, and real mouse
// clicks sent through the X server with XTest (JUCE's simulated mouse input does not reach a hosted
// VST3 editor, which is the plug-in's own X window). The plug-in talks to the mock service that
// run_hosted.sh starts at the plug-in's built-in service address inside a private namespace.
//
// Run only through run_hosted.sh. Arguments: <bundle> [gtest options]; or --print-clipboard <file>,
// which writes the X clipboard's text as JUCE reads it to the file (run as a second process, so the
// plug-in in this one can answer the selection request while this process keeps its message loop
// turning).

#include "HostedSupport.h"
#include "TiedChild.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <X11/Xlib.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using namespace hosted;

namespace
{
juce::String gBundle;

// The reader writes the clipboard's text alone to a file: its standard output also carries what JUCE
// prints at start-up (a Debug build prints its version line there), which goes nowhere. The reader
// ends with this test however the test ends (tests/common/TiedChild.h).
juce::String readClipboardInAnotherProcess()
{
    const juce::TemporaryFile textFile ("clipboard.txt");
    tvtest::TiedChildProcess reader;
    const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool started = reader.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString(),
                                         "--print-clipboard", textFile.getFile().getFullPathName().toStdString() },
                                       { -1, devNull, devNull });
    ::close (devNull);
    if (! started)
        return {};
    pumpUntil ([&] { return ! reader.isRunning(); }, 30000);
    if (reader.isRunning())
    {
        reader.kill();
        return {};
    }
    return textFile.getFile().loadFileAsString().trim();
}
} // namespace

TEST (HostedEditor, StartCopyAndStopWithRealClicks)
{
    XServer x;
    ASSERT_TRUE (x.ok()) << "no X server with XTest";
    HostedPlugin plugin (gBundle);
    ASSERT_TRUE (plugin.load());
    ASSERT_TRUE (plugin.openWindow());

    EXPECT_TRUE (near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFF888888)))
        << x.pixel (plugin.screen (kStatusDot)).toDisplayString (false);
    ASSERT_TRUE (sessionIds().isEmpty());

    x.click (plugin.screen (kStartStop));
    ASSERT_TRUE (pumpUntil ([] { return sessionIds().size() == 1; }, 30000)) << "no session after the Start click";
    const auto sid = sessionIds()[0];
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("GET", "/session/" + sid); }, 30000)) << "no listener poll";
    EXPECT_TRUE (pumpUntil ([&] { return near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFFFACC15)); }, 30000))
        << "status dot " << x.pixel (plugin.screen (kStatusDot)).toDisplayString (false);

    // Copy: the link field's text goes to the clipboard, read back by JUCE in another process.
    const auto link = kService + "/listen/" + sid;
    x.click (plugin.screen (kCopy));
    EXPECT_EQ (readClipboardInAnotherProcess(), link);
    std::printf ("LISTEN_URL %s\n", link.toRawUTF8());
    std::fflush (stdout);

    // A listener script may be waiting for the link (run_hosted.sh --listener); give it the tone.
    if (const char* waitFile = std::getenv ("TV_HOSTED_LISTENER_DONE"))
    {
        juce::File (juce::String (waitFile) + ".url").replaceWithText (link);
        EXPECT_TRUE (pumpUntil ([&] { return juce::File (waitFile).existsAsFile(); }, 420000)) << "listener did not finish";
        EXPECT_EQ (juce::File (waitFile).loadFileAsString().trim(), "ok") << juce::File (waitFile).loadFileAsString();
    }

    x.click (plugin.screen (kStartStop));
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("DELETE", "/session/" + sid); }, 30000)) << "session not deleted";
    EXPECT_TRUE (pumpUntil ([] { return sessionIds().isEmpty(); }, 30000));
    EXPECT_TRUE (pumpUntil ([&] { return near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFF888888)); }, 30000))
        << "status dot " << x.pixel (plugin.screen (kStatusDot)).toDisplayString (false);
}

TEST (HostedEditor, WindowOpensAndClosesAHundredTimesWhileStreaming)
{
    XServer x;
    ASSERT_TRUE (x.ok());
    HostedPlugin plugin (gBundle);
    ASSERT_TRUE (plugin.load());
    ASSERT_TRUE (plugin.openWindow());
    x.click (plugin.screen (kStartStop));
    ASSERT_TRUE (pumpUntil ([] { return sessionIds().size() == 1; }, 30000));
    const auto sid = sessionIds()[0];

    for (int i = 0; i < 100; ++i)
    {
        plugin.closeWindow();
        pump (i % 10 == 0 ? 40 : 5);
        ASSERT_TRUE (plugin.openWindow (i % 10 == 0 ? 300 : 60)) << "opening " << i;
    }
    // Still streaming, and the window that is open now shows it.
    EXPECT_EQ (sessionIds(), juce::StringArray (sid));
    EXPECT_TRUE (pumpUntil ([&] { return near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFFFACC15)); }, 30000));

    x.click (plugin.screen (kStartStop));
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("DELETE", "/session/" + sid); }, 30000));
}

// The host stays responsive whatever the plug-in's network does: 40 Start/Stop clicks 40 ms apart on a
// working network, then Start while every name lookup hangs. No callback may hold the host's message
// loop for a second, and removing the plug-in afterwards may not take one either.
TEST (HostedEditor, ResponsiveThroughFortyClicksAndHangingLookups)
{
    XServer x;
    ASSERT_TRUE (x.ok()) << "no X server with XTest";
    if (! setLookups (Lookups::working))
        GTEST_SKIP() << "needs run_hosted.sh's switchable name service";

    const auto figures = run (Scenario::fortyThenStartHanging, x, gBundle);
    ASSERT_TRUE (figures.ok) << "the scenario could not run";
    std::printf ("HOLDS %s: longest hold %.1f ms, unload %.1f ms\n", nameOf (Scenario::fortyThenStartHanging),
                 figures.longestHoldMs, figures.unloadMs);
    EXPECT_LT (figures.longestHoldMs, 1000.0);
    EXPECT_LT (figures.unloadMs, 1000.0);
}

// A host's X error handler. JUCE installs one only in stand-alone applications; without a window
// manager some of the properties it sets name atoms that do not exist, and Xlib's default handler
// would end the process on the first such error. DAWs install their own, and so does this host.
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

int main (int argc, char** argv)
{
    XSetErrorHandler (ignoreXError);
    if (argc > 2 && juce::String (argv[1]) == "--print-clipboard")
    {
        juce::ScopedJuceInitialiser_GUI gui;
        return juce::File (juce::String (argv[2])).replaceWithText (juce::SystemClipboard::getTextFromClipboard()) ? 0 : 1;
    }

    ::testing::InitGoogleTest (&argc, argv);
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s <bundle.vst3> [gtest options]\n", argv[0]);
        return 2;
    }
    gBundle = argv[1];
    curl_global_init (CURL_GLOBAL_ALL);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        result = RUN_ALL_TESTS();
    }
    return result;
}
