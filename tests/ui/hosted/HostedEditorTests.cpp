// The built VST3 bundle in a JUCE host, its editor in a real window on the X server, and real mouse
// clicks sent through the X server with XTest (JUCE's simulated mouse input does not reach a hosted
// VST3 editor, which is the plug-in's own X window). The plug-in talks to the mock service that
// run_hosted.sh starts at the plug-in's built-in service address inside a private namespace.
//
// Run only through run_hosted.sh. Arguments: <bundle> [gtest options]; or --print-clipboard, which
// prints the X clipboard as JUCE reads it (run as a second process, so the plug-in in this one can
// answer the selection request while this process keeps its message loop turning).

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <curl/curl.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace
{
juce::String gBundle;
const juce::String kService = "https://signaling.torvel.invalid";

// Positions in the plug-in's 500 x 330 window.
const juce::Point<int> kStartStop { 250, 197 };
const juce::Point<int> kCopy { 452, 272 };
const juce::Point<int> kStatusDot { 24, 48 };

void pump (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (ms);
    while (juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs, int stepMs = 50)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (juce::Time::getMillisecondCounter() < end)
    {
        if (done())
            return true;
        pump (stepMs);
    }
    return done();
}

size_t appendBody (char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*> (out)->append (data, size * count);
    return size * count;
}

// One request to the mock, verified against the system trust store that run_hosted.sh prepared.
std::pair<long, juce::String> http (const char* method, const juce::String& path)
{
    CURL* curl = curl_easy_init();
    std::string body;
    const auto url = (kService + path).toStdString();
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &body);
    long status = -1;
    if (curl_easy_perform (curl) == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup (curl);
    return { status, juce::String::fromUTF8 (body.data(), static_cast<int> (body.size())) };
}

juce::StringArray sessionIds()
{
    juce::StringArray ids;
    const auto reply = http ("GET", "/__mock/sessions");
    const auto parsed = juce::JSON::parse (reply.second);
    const auto sessions = parsed.getProperty ("sessions", {});
    if (auto* list = sessions.getArray())
        for (const auto& id : *list)
            ids.add (id.toString());
    return ids;
}

bool logHas (const juce::String& method, const juce::String& path)
{
    const auto reply = http ("GET", "/__mock/requests");
    const auto parsed = juce::JSON::parse (reply.second);
    if (auto* entries = parsed.getArray())
        for (const auto& e : *entries)
            if (e.getProperty ("method", {}).toString() == method && e.getProperty ("target", {}).toString() == path)
                return true;
    return false;
}

// The X server as a user's mouse and eyes.
class XServer
{
public:
    XServer() : display (XOpenDisplay (nullptr)) {}
    ~XServer()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    bool ok() const
    {
        int event = 0, error = 0, major = 0, minor = 0;
        return display != nullptr && XTestQueryExtension (display, &event, &error, &major, &minor);
    }

    void click (juce::Point<int> screen)
    {
        XTestFakeMotionEvent (display, DefaultScreen (display), screen.x, screen.y, CurrentTime);
        XFlush (display);
        pump (80);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XFlush (display);
        pump (60);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XFlush (display);
        pump (150);
    }

    juce::Colour pixel (juce::Point<int> screen)
    {
        auto* image = XGetImage (display, DefaultRootWindow (display), screen.x, screen.y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return {};
        const auto value = XGetPixel (image, 0, 0);
        XDestroyImage (image);
        return juce::Colour (static_cast<juce::uint8> ((value >> 16) & 0xFF), static_cast<juce::uint8> ((value >> 8) & 0xFF),
                             static_cast<juce::uint8> (value & 0xFF));
    }

private:
    Display* display;
};

bool near (juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

juce::String readClipboardInAnotherProcess()
{
    juce::ChildProcess reader;
    if (! reader.start (juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                            "--print-clipboard" }))
        return {};
    juce::String out;
    pumpUntil ([&] { return ! reader.isRunning(); }, 10000);
    out = reader.readAllProcessOutput();
    return out.trim();
}

// The plug-in with audio running through it: a 440 Hz tone left and 660 Hz right, block by block in
// real time on a thread of its own, as a host's audio thread would.
class HostedPlugin
{
public:
    bool load()
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, gBundle);
        if (types.size() != 1)
            return false;
        juce::String error;
        instance = format.createInstanceFromDescription (*types[0], 48000.0, 480, error);
        if (instance == nullptr)
            return false;
        instance->prepareToPlay (48000.0, 480);
        audio = std::thread ([this] { runAudio(); });
        return true;
    }

    ~HostedPlugin()
    {
        closeWindow();
        running = false;
        if (audio.joinable())
            audio.join();
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
    }

    bool openWindow (int settleMs = 700)
    {
        auto* editor = instance->createEditorIfNeeded();
        if (editor == nullptr)
            return false;
        window = std::make_unique<juce::DocumentWindow> ("Torvel Vey", juce::Colours::black, 0);
        window->setUsingNativeTitleBar (false);
        window->setTitleBarHeight (0);
        window->setContentNonOwned (editor, true);
        window->setTopLeftPosition (60, 40);
        window->setVisible (true);
        content = editor;
        pump (settleMs); // the plug-in's own X window is embedded and mapped
        return content->getWidth() == 500 && content->getHeight() == 330;
    }

    void closeWindow()
    {
        if (window == nullptr)
            return;
        window->clearContentComponent();
        window.reset();
        delete content;
        content = nullptr;
    }

    juce::Point<int> screen (juce::Point<int> local) const { return content->localPointToGlobal (local); }

    std::unique_ptr<juce::AudioPluginInstance> instance;

private:
    void runAudio()
    {
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        double phase = 0.0;
        auto next = std::chrono::steady_clock::now();
        while (running)
        {
            for (int i = 0; i < 480; ++i, phase += 1.0 / 48000.0)
            {
                buffer.setSample (0, i, static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * phase)));
                buffer.setSample (1, i, static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * phase)));
            }
            instance->processBlock (buffer, midi);
            next += std::chrono::milliseconds (10);
            std::this_thread::sleep_until (next);
        }
    }

    std::unique_ptr<juce::DocumentWindow> window;
    juce::AudioProcessorEditor* content = nullptr;
    std::atomic<bool> running { true };
    std::thread audio;
};
} // namespace

TEST (HostedEditor, StartCopyAndStopWithRealClicks)
{
    XServer x;
    ASSERT_TRUE (x.ok()) << "no X server with XTest";
    HostedPlugin plugin;
    ASSERT_TRUE (plugin.load());
    ASSERT_TRUE (plugin.openWindow());

    EXPECT_TRUE (near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFF888888)))
        << x.pixel (plugin.screen (kStatusDot)).toDisplayString (false);
    ASSERT_TRUE (sessionIds().isEmpty());

    x.click (plugin.screen (kStartStop));
    ASSERT_TRUE (pumpUntil ([] { return sessionIds().size() == 1; }, 10000)) << "no session after the Start click";
    const auto sid = sessionIds()[0];
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("GET", "/session/" + sid); }, 5000)) << "no listener poll";
    EXPECT_TRUE (pumpUntil ([&] { return near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFFFACC15)); }, 3000))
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
        EXPECT_TRUE (pumpUntil ([&] { return juce::File (waitFile).existsAsFile(); }, 120000)) << "listener did not finish";
        EXPECT_EQ (juce::File (waitFile).loadFileAsString().trim(), "ok") << juce::File (waitFile).loadFileAsString();
    }

    x.click (plugin.screen (kStartStop));
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("DELETE", "/session/" + sid); }, 8000)) << "session not deleted";
    EXPECT_TRUE (pumpUntil ([] { return sessionIds().isEmpty(); }, 5000));
    EXPECT_TRUE (pumpUntil ([&] { return near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFF888888)); }, 3000))
        << "status dot " << x.pixel (plugin.screen (kStatusDot)).toDisplayString (false);
}

TEST (HostedEditor, WindowOpensAndClosesAHundredTimesWhileStreaming)
{
    XServer x;
    ASSERT_TRUE (x.ok());
    HostedPlugin plugin;
    ASSERT_TRUE (plugin.load());
    ASSERT_TRUE (plugin.openWindow());
    x.click (plugin.screen (kStartStop));
    ASSERT_TRUE (pumpUntil ([] { return sessionIds().size() == 1; }, 10000));
    const auto sid = sessionIds()[0];

    for (int i = 0; i < 100; ++i)
    {
        plugin.closeWindow();
        pump (i % 10 == 0 ? 40 : 5);
        ASSERT_TRUE (plugin.openWindow (i % 10 == 0 ? 300 : 60)) << "opening " << i;
    }
    // Still streaming, and the window that is open now shows it.
    EXPECT_EQ (sessionIds(), juce::StringArray (sid));
    EXPECT_TRUE (pumpUntil ([&] { return near (x.pixel (plugin.screen (kStatusDot)), juce::Colour (0xFFFACC15)); }, 3000));

    x.click (plugin.screen (kStartStop));
    EXPECT_TRUE (pumpUntil ([&] { return logHas ("DELETE", "/session/" + sid); }, 8000));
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
    if (argc > 1 && juce::String (argv[1]) == "--print-clipboard")
    {
        juce::ScopedJuceInitialiser_GUI gui;
        std::printf ("%s\n", juce::SystemClipboard::getTextFromClipboard().toRawUTF8());
        return 0;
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
