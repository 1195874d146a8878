/*
 * Hosts the built VST3 plug-in in JUCE for the hosted UI tests and the hold benchmark, using
 * helpers to pump the message loop, libcurl requests to the mock service, XTest clicks and
 * root-window pixel reads, a plug-in wrapper with its own audio thread, a timer-based hold meter
 * and a switch of name service made by rewriting files. run() ties these together: it starts a
 * HoldMeter, makes lookups work, loads the plug-in and opens its window, then may switch lookups
 * and clicks through XServer. It then reads the longest hold, times unload() and restores working
 * lookups.
 */
#include "HostedSupport.h"

#include <curl/curl.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace hosted
{
const juce::String kService = "https://signaling.torvel.invalid";
const juce::Point<int> kStartStop { 250, 197 };
const juce::Point<int> kCopy { 452, 272 };
const juce::Point<int> kStatusDot { 24, 48 };

void pump (int ms)
{
    // Runs the dispatch loop in 10 ms slices so timers and posted messages fire while waiting; the
    // last slice can overrun the deadline by up to 10 ms, and ms of 0 returns without dispatching.
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (ms);
    while (juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs, int stepMs)
{
    // Checks done before each slice and once more after the deadline, so a condition met during
    // the last slice still counts; timeoutMs 5000 with stepMs 50 gives about 100 checks plus the
    // final one.
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (juce::Time::getMillisecondCounter() < end)
    {
        if (done())
            return true;
        pump (stepMs);
    }
    return done();
}

namespace
{
// libcurl write callback: appends the chunk to the std::string given as WRITEDATA and reports
// every byte taken, since a smaller return would make libcurl abort the transfer.
size_t appendBody (char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*> (out)->append (data, size * count);
    return size * count;
}
} // namespace

std::pair<long, juce::String> http (const char* method, const juce::String& path)
{
    CURL* curl = curl_easy_init();
    std::string body;
    const auto url = (kService + path).toStdString();
    // Maps the service's host and port 443 to loopback inside libcurl, so these requests bypass
    // the name service that setLookups rewrites while TLS still checks the host name.
    curl_slist* pinned = curl_slist_append (nullptr, "signaling.torvel.invalid:443:127.0.0.1");
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, method);
    // Keeps libcurl from using signals for its timeouts, which would otherwise interrupt the host
    // process.
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &body);
    // Stays -1 when the transfer itself fails (connection, TLS or the 30 s timeout), so callers
    // can tell that apart from any HTTP status.
    long status = -1;
    if (curl_easy_perform (curl) == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup (curl);
    // Freed only after cleanup, because the handle refers to the list until then.
    curl_slist_free_all (pinned);
    return { status, juce::String::fromUTF8 (body.data(), static_cast<int> (body.size())) };
}

juce::StringArray sessionIds()
{
    juce::StringArray ids;
    const auto reply = http ("GET", "/__mock/sessions");
    // A body that is empty or not JSON parses to a void var whose lookups give defaults, so an
    // unreachable mock yields an empty list rather than an error.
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
    // Expects a top-level array of entries with method and target, and stops at the first exact
    // match of both.
    if (auto* entries = parsed.getArray())
        for (const auto& e : *entries)
            if (e.getProperty ("method", {}).toString() == method && e.getProperty ("target", {}).toString() == path)
                return true;
    return false;
}

bool near (juce::Colour a, juce::Colour b, int tolerance)
{
    // Alpha is ignored; with tolerance 6, (100,100,100) is near (106,94,100) but not
    // (107,100,100).
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

//==============================================================================
XServer::XServer() : display (XOpenDisplay (nullptr)) {}

XServer::~XServer()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

bool XServer::ok() const
{
    int event = 0, error = 0, major = 0, minor = 0;
    // Needs both an open display and the XTest extension; the four outputs are not used.
    return display != nullptr && XTestQueryExtension (display, &event, &error, &major, &minor);
}

void XServer::click (juce::Point<int> screen)
{
    // Each step is flushed at once, since Xlib buffers requests, and the loop is pumped between
    // steps so the plug-in sees the hover before the press; about 290 ms in all.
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

void XServer::quickClick (juce::Point<int> screen, int pressMs, int afterMs)
{
    // Move and press go out in one flush with no pause; fortyClicks uses 5 and 35 ms, so each
    // click takes about 40 ms.
    XTestFakeMotionEvent (display, DefaultScreen (display), screen.x, screen.y, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XFlush (display);
    pump (pressMs);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XFlush (display);
    pump (afterMs);
}

juce::Colour XServer::pixel (juce::Point<int> screen)
{
    // Reads a 1x1 image of the root window at the point; a failed read gives a default Colour.
    auto* image = XGetImage (display, DefaultRootWindow (display), screen.x, screen.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};
    const auto value = XGetPixel (image, 0, 0);
    XDestroyImage (image);
    // Takes red from bits 16-23, green from 8-15 and blue from 0-7: 0xFF8000 gives (255, 128, 0).
    return juce::Colour (static_cast<juce::uint8> ((value >> 16) & 0xFF), static_cast<juce::uint8> ((value >> 8) & 0xFF),
                         static_cast<juce::uint8> (value & 0xFF));
}

//==============================================================================
HostedPlugin::~HostedPlugin()
{
    // The editor is deleted and the audio thread joined before the instance is reset, so neither
    // touches a destroyed processor.
    closeWindow();
    stopAudio();
    instance.reset();
}

bool HostedPlugin::load()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle);
    // Fails unless the bundle holds exactly one plug-in type.
    if (types.size() != 1)
        return false;
    juce::String error;
    // 480 samples at 48 kHz is a 10 ms block, the period runAudio keeps.
    instance = format.createInstanceFromDescription (*types[0], 48000.0, 480, error);
    if (instance == nullptr)
        return false;
    instance->prepareToPlay (48000.0, 480);
    // Started only after prepareToPlay; running is already true, so the loop begins at once.
    audio = std::thread ([this] { runAudio(); });
    return true;
}

bool HostedPlugin::openWindow (int settleMs)
{
    auto* editor = instance->createEditorIfNeeded();
    if (editor == nullptr)
        return false;
    window = std::make_unique<juce::DocumentWindow> ("Torvel Vey", juce::Colours::black, 0);
    window->setUsingNativeTitleBar (false);
    window->setTitleBarHeight (0);
    // The window is given the editor without owning it, which is why closeWindow deletes it
    // itself.
    window->setContentNonOwned (editor, true);
    window->setTopLeftPosition (60, 40);
    window->setVisible (true);
    content = editor;
    pump (settleMs); // the plug-in's own X window is embedded and mapped
    // Succeeds only at exactly 500 x 330, the size the k positions are measured in.
    return content->getWidth() == 500 && content->getHeight() == 330;
}

void HostedPlugin::closeWindow()
{
    if (window == nullptr)
        return;
    // The content is detached before the window goes, then the unowned editor is deleted here.
    window->clearContentComponent();
    window.reset();
    delete content;
    content = nullptr;
}

double HostedPlugin::unload()
{
    stopAudio();
    // The audio thread is joined before the clock starts, so the figure covers only closing and
    // destruction.
    const auto start = std::chrono::steady_clock::now();
    closeWindow();
    if (instance != nullptr)
        instance->releaseResources();
    instance.reset();
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

void HostedPlugin::stopAudio()
{
    // runAudio leaves after its current block; a second call finds the thread not joinable and
    // returns.
    running = false;
    if (audio.joinable())
        audio.join();
}

void HostedPlugin::runAudio()
{
    juce::AudioBuffer<float> buffer (2, 480);
    juce::MidiBuffer midi;
    double phase = 0.0;
    auto next = std::chrono::steady_clock::now();
    while (running)
    {
        // Phase advances 1/48000 s per sample and carries over, so the tones run on without a
        // break between blocks.
        for (int i = 0; i < 480; ++i, phase += 1.0 / 48000.0)
        {
            buffer.setSample (0, i, static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * phase)));
            buffer.setSample (1, i, static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * phase)));
        }
        // processBlock works on the buffer in place, which is why it is refilled each round; midi
        // stays empty.
        instance->processBlock (buffer, midi);
        next += std::chrono::milliseconds (10);
        // Sleeping to an absolute schedule keeps processing time from adding drift; after an
        // overrun, later blocks run back to back until they catch up.
        std::this_thread::sleep_until (next);
    }
}

//==============================================================================
HoldMeter::HoldMeter()
{
    restart();
    startTimer (5);
}

HoldMeter::~HoldMeter()
{
    stopTimer();
}

void HoldMeter::restart()
{
    last = std::chrono::steady_clock::now();
    longest = 0;
}

void HoldMeter::timerCallback()
{
    const auto now = std::chrono::steady_clock::now();
    // Callbacks at 0, 5 and 10 ms, then a 120 ms hold, with the next at 130 ms, give longest 120.
    longest = std::max (longest, std::chrono::duration<double, std::milli> (now - last).count());
    last = now;
}

//==============================================================================
namespace
{
// Rewrites a file in place: the bind mount over the /etc file shows the same inode, so the name
// service sees the new text at its next lookup.
bool overwrite (const juce::String& path, const juce::String& text)
{
    std::ofstream out (path.toStdString(), std::ios::out | std::ios::trunc);
    out << text.toStdString();
    // True only if the file opened and the write succeeded.
    return static_cast<bool> (out);
}

juce::String workFile (const char* name)
{
    const char* work = std::getenv ("TV_HOSTED_WORK");
    // An empty path when TV_HOSTED_WORK is unset, which makes setLookups return false.
    return work != nullptr ? juce::String (work) + "/" + name : juce::String();
}
} // namespace

bool setLookups (Lookups mode)
{
    const auto hosts = workFile ("hosts");
    const auto resolv = workFile ("resolv.conf");
    if (hosts.isEmpty() || ! juce::File (workFile ("hosts.working")).existsAsFile())
        return false;

    switch (mode)
    {
        case Lookups::working:
            // && stops early, so resolv.conf is left as it was if writing hosts fails.
            return overwrite (hosts, juce::File (workFile ("hosts.working")).loadFileAsString())
                && overwrite (resolv, juce::File (workFile ("resolv.working")).loadFileAsString());
        case Lookups::failAtOnce:
            // Nothing listens on 127.0.0.2:53: every query is refused at once.
            return overwrite (hosts, juce::File (workFile ("hosts.offline")).loadFileAsString())
                && overwrite (resolv, "nameserver 127.0.0.2\noptions attempts:1\n");
        case Lookups::hang:
            // run_hosted.sh's silent name server: each lookup gives up after 20 s.
            return overwrite (hosts, juce::File (workFile ("hosts.offline")).loadFileAsString())
                && overwrite (resolv, "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
    }
    return false;
}

//==============================================================================
const char* nameOf (Scenario scenario)
{
    switch (scenario)
    {
        case Scenario::idleHost:              return "idle host, no plug-in";
        case Scenario::idlePlugin:            return "plug-in loaded, window open, idle";
        case Scenario::oneStart:              return "one Start click, working network";
        case Scenario::fortyClicks:           return "40 Start/Stop clicks 40 ms apart";
        case Scenario::fortyClicksOffline:    return "the same, offline (lookups fail at once)";
        case Scenario::startStopHanging:      return "Start, then Stop, every lookup hanging";
        case Scenario::fortyThenStartHanging: return "40 clicks, then Start with lookups hanging";
    }
    return "?";
}

namespace
{
void fortyClicks (XServer& x, juce::Point<int> button)
{
    // 40 clicks of 5 + 35 ms, about 1.6 s in all.
    for (int i = 0; i < 40; ++i)
        x.quickClick (button, 5, 35);
}
} // namespace

Figures run (Scenario scenario, XServer& x, const juce::String& bundlePath)
{
    Figures figures;
    HoldMeter meter;
    pump (200); // the host's timer thread starts with the first timer
    if (scenario == Scenario::idleHost)
    {
        // No plug-in is loaded, so unloadMs stays 0.
        meter.restart();
        pump (3000);
        figures.longestHoldMs = meter.longestMs();
        figures.ok = true;
        return figures;
    }

    // Each early return leaves ok false.
    if (! setLookups (Lookups::working))
        return figures;
    HostedPlugin plugin (bundlePath);
    if (! plugin.load() || ! plugin.openWindow())
        return figures;
    const auto button = plugin.screen (kStartStop);

    // Switched after load and window opening, so those still use the working name service.
    if (scenario == Scenario::fortyClicksOffline && ! setLookups (Lookups::failAtOnce))
        return figures;
    pump (100);
    // Restarted after the 100 ms pump, so loading and opening the window are not counted.
    meter.restart();

    switch (scenario)
    {
        case Scenario::idleHost:
        case Scenario::idlePlugin:
            pump (3000);
            break;
        case Scenario::oneStart:
            x.click (button);
            pump (3000);
            break;
        case Scenario::fortyClicks:
        case Scenario::fortyClicksOffline:
            fortyClicks (x, button);
            pump (2000);
            break;
        case Scenario::startStopHanging:
            // Switched after the meter restarts, so any hold caused by the rewrite itself is
            // counted.
            if (! setLookups (Lookups::hang))
                return figures;
            x.click (button);
            pump (1000);
            x.click (button);
            pump (2000);
            break;
        case Scenario::fortyThenStartHanging:
            fortyClicks (x, button);
            pump (2000);
            if (! setLookups (Lookups::hang))
                return figures;
            x.click (button);
            pump (2000);
            break;
    }

    // Read before unload, so the unload's own hold is excluded.
    figures.longestHoldMs = meter.longestMs();
    figures.unloadMs = plugin.unload();
    // ok also reports whether working lookups were restored.
    figures.ok = setLookups (Lookups::working);
    return figures;
}
} // namespace hosted
