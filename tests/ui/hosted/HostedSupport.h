#pragma once

// The pieces of a JUCE host that loads the built VST3 bundle, shared by the hosted window test and the
// host-holds benchmark: the X server as a user's mouse and eyes (XTest), the plug-in with audio
// running through it, a meter of how long the message loop is held, the mock service's request log,
// and the switch between a working, an offline and a hanging name service.
//
// Everything here runs on the message thread (the main thread) of the host, except the plug-in's
// audio thread, which HostedPlugin owns and joins. Only meaningful inside run_hosted.sh, which makes
// the namespaces, the mock service at the plug-in's built-in address, Xvfb and the silent name server.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

typedef struct _XDisplay Display;

namespace hosted
{
extern const juce::String kService;

// Positions in the plug-in's 500 x 330 window.
extern const juce::Point<int> kStartStop;
extern const juce::Point<int> kCopy;
extern const juce::Point<int> kStatusDot;

void pump (int ms);
bool pumpUntil (const std::function<bool()>& done, int timeoutMs, int stepMs = 50);

// One request to the mock, verified against the system trust store that run_hosted.sh prepared. The
// service's name is pinned to 127.0.0.1 here, so the host reaches the mock whatever the name service does.
std::pair<long, juce::String> http (const char* method, const juce::String& path);
juce::StringArray sessionIds();
bool logHas (const juce::String& method, const juce::String& path);

bool near (juce::Colour a, juce::Colour b, int tolerance = 6);

class XServer
{
public:
    XServer();
    ~XServer();
    bool ok() const;

    // A deliberate click: move, press, release, with time for the plug-in to draw in between (~0.3 s).
    void click (juce::Point<int> screen);
    // A quick click as an impatient user's: press and release `pressMs` apart, then `afterMs` of the loop.
    void quickClick (juce::Point<int> screen, int pressMs, int afterMs);
    juce::Colour pixel (juce::Point<int> screen);

private:
    Display* display;
};

// The plug-in with audio running through it: a 440 Hz tone left and 660 Hz right, block by block in
// real time on a thread of its own, as a host's audio thread would.
class HostedPlugin
{
public:
    explicit HostedPlugin (const juce::String& bundlePath) : bundle (bundlePath) {}
    ~HostedPlugin();

    bool load();
    bool openWindow (int settleMs = 700);
    void closeWindow();
    // Closes the window and destroys the instance, as a host removes the plug-in; the audio thread
    // stops first. Returns how long the closing and the destruction took, in milliseconds.
    double unload();

    juce::Point<int> screen (juce::Point<int> local) const { return content->localPointToGlobal (local); }

    std::unique_ptr<juce::AudioPluginInstance> instance;

private:
    void runAudio();
    void stopAudio();

    juce::String bundle;
    std::unique_ptr<juce::DocumentWindow> window;
    juce::AudioProcessorEditor* content = nullptr;
    std::atomic<bool> running { true };
    std::thread audio;
};

// How long the message loop is held: a 5 ms timer on the message thread notes the largest gap between
// two of its callbacks. A callback that holds the loop for N ms shows as a gap of about N ms.
class HoldMeter : private juce::Timer
{
public:
    HoldMeter();
    ~HoldMeter() override;
    // Starts a new measurement (the largest gap so far is forgotten).
    void restart();
    double longestMs() const { return longest; }

private:
    void timerCallback() override;
    std::chrono::steady_clock::time_point last;
    double longest = 0;
};

// The name service the plug-in sees. run_hosted.sh bind-mounts writable copies of /etc/hosts and
// /etc/resolv.conf and runs a name server on 127.0.0.1 that answers nothing.
enum class Lookups
{
    working,    // the service's name resolves to the mock through the hosts file
    failAtOnce, // offline: no name resolves, and every lookup fails at once
    hang        // every lookup waits for a name server that never answers
};
// False when the test does not run inside run_hosted.sh.
bool setLookups (Lookups mode);

// The scenarios of the hosted figures, each on a freshly loaded plug-in with its window open.
enum class Scenario
{
    idleHost,               // no plug-in: the host's own holds over 3 s
    idlePlugin,             // the plug-in loaded, its window open, nothing clicked for 3 s
    oneStart,               // one Start click on a working network, the session live, then unload
    fortyClicks,            // 40 Start/Stop clicks 40 ms apart on a working network, 2 s, then unload
    fortyClicksOffline,     // the same while every lookup fails at once
    startStopHanging,       // Start, then Stop 1 s later, while every lookup hangs; 2 s, then unload
    fortyThenStartHanging   // 40 clicks on a working network, then Start while every lookup hangs; 2 s, then unload
};

struct Figures
{
    double longestHoldMs = 0; // over the whole scenario, the unload excluded
    double unloadMs = 0;      // window closed and instance destroyed; 0 for the idle host
    bool ok = false;          // the scenario could run (plug-in loaded, window opened, lookups switched)
};

const char* nameOf (Scenario scenario);
Figures run (Scenario scenario, XServer& x, const juce::String& bundlePath);
} // namespace hosted
