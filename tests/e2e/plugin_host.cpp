// A small host for the end-to-end tests and the demo: makes the real processor
// (createPluginFilter), points it at a local signaling service through the test seams,
// prepares it, starts streaming and plays a stereo test tone (440 Hz left, 660 Hz right) or
// a WAV file through processBlock at real-time pace. It reports on stdout, one line each:
//
//   ready rate=R block=B studio=ID     after prepareToPlay
//   state NAME                         every state the processor announces
//   link URL                           every listen link it announces (empty when stopped)
//   connected N / registered N / answered N    read-outs, printed when they change
//   standby on|off                     the processor's standby flag, when it changes
//   threads N name=count,...           reply to "threads"
//   fed SAMPLES STALLS SKIPPED_MS UNIX_MS   reply to "fed": samples per channel handed to
//                                      processBlock so far, the times the audio thread fell
//                                      over 200 ms behind and started again from now, the audio
//                                      time those restarts skipped, and the wall-clock time of
//                                      the reading (ms since the epoch, fractional)
//   realtime on POLICY PRIORITY | realtime off REASON   once, from the audio thread at its start
//   bye                                last line, after the processor is destroyed
//
// and takes commands on stdin, one a line:
//   start | stop | restart (stop, then start, in one go) | silence on | silence off |
//   threads | fed | quit (end of input counts as quit)
// "fed" is answered by the stdin thread at once (it reads only counters), so that the reading
// is taken when the command arrives rather than when the message thread gets to it; the other
// commands are posted to the message thread.
//
//   tv_e2e_plugin_host --service URL --ca-file PEM [--wav FILE] [--rate HZ] [--block N]
//                      [--standby-after-ms MS] [--no-start]
//
// A rate check compares the packets a listener received with the 20 ms frames this host fed
// in the same window, so a host that a busy machine kept from running shows in the count
// instead of looking like a plug-in that dropped frames. The audio thread asks for SCHED_FIFO
// (as a DAW's audio thread runs) so that such stalls are rare; where that is refused (no
// CAP_SYS_NICE, no real-time budget) it goes on at normal priority and says so.
//
// --standby-after-ms shortens the engine's 30 minutes of silence before standby: once the
// host has played MS of silence it moves the audio road's clock (a test seam of the static
// library, not reachable through the bundle) 31 minutes on.
//
// Threads: the main thread runs JUCE's message loop and owns the processor (created,
// driven and destroyed there); "HostAudio" calls processBlock and owns the feed counters
// (the only writer); "HostStdin" reads commands, answers "fed" and posts the others to the
// message thread; "HostSignals" turns INT and TERM into "quit". All three are joined by main
// before it returns.

#include "core/PluginProcessor.h"
#include "core/TestSeams.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <csignal>
#include <unistd.h>
#include <string>
#include <thread>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{
std::mutex outMutex;

void say (const std::string& line)
{
    const std::lock_guard<std::mutex> lock (outMutex);
    std::fputs ((line + "\n").c_str(), stdout);
    std::fflush (stdout);
}

const char* stateName (WebRTCState s)
{
    switch (s)
    {
        case WebRTCState::Disconnected: return "Disconnected";
        case WebRTCState::WaitingForListeners: return "WaitingForListeners";
        case WebRTCState::Live: return "Live";
        case WebRTCState::Error: return "Error";
    }
    return "Unknown";
}

// The audio road's clock: steady time plus an offset the host may advance.
std::atomic<int64_t> clockOffsetNs { 0 };

// What the audio thread has handed to processBlock; written by "HostAudio" only.
std::atomic<int64_t> fedSamples { 0 };
std::atomic<int64_t> stallCount { 0 };
std::atomic<int64_t> skippedUs { 0 };

std::string fedReport()
{
    using namespace std::chrono;
    const auto unixUs = duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
    char buf[160];
    std::snprintf (buf, sizeof (buf), "fed %lld %lld %.1f %.3f", (long long) fedSamples.load(), (long long) stallCount.load(),
                   (double) skippedUs.load() / 1000.0, (double) unixUs / 1000.0);
    return buf;
}

// A moderate priority: above every normal thread, below the kernel's own real-time threads.
constexpr int audioPriority = 20;

void tryRealtime()
{
    sched_param param {};
    param.sched_priority = audioPriority;
    const int err = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    if (err == 0)
        say ("realtime on SCHED_FIFO " + std::to_string (audioPriority));
    else
        say ("realtime off " + std::string (std::strerror (err)) + " (the audio thread runs at normal priority)");
}

int64_t hostAudioClock()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count() + clockOffsetNs.load();
}

// Every thread of this process by name, counted.
std::string threadReport()
{
    std::map<std::string, int> names;
    int total = 0;
    if (DIR* dir = opendir ("/proc/self/task"))
    {
        while (dirent* e = readdir (dir))
        {
            if (e->d_name[0] == '.')
                continue;
            std::string name = "?";
            if (FILE* f = std::fopen (("/proc/self/task/" + std::string (e->d_name) + "/comm").c_str(), "r"))
            {
                char buf[64] = {};
                if (std::fgets (buf, sizeof (buf), f) != nullptr)
                {
                    name = buf;
                    while (! name.empty() && (name.back() == '\n' || name.back() == ' '))
                        name.pop_back();
                    for (auto& c : name)
                        if (c == ' ' || c == ',' || c == '=')
                            c = '_';
                }
                std::fclose (f);
            }
            ++names[name];
            ++total;
        }
        closedir (dir);
    }
    std::string out = "threads " + std::to_string (total) + " ";
    bool first = true;
    for (const auto& [name, count] : names)
    {
        out += (first ? "" : ",") + name + "=" + std::to_string (count);
        first = false;
    }
    return out;
}

struct Options
{
    juce::String service, caFile, wav;
    double rate = 48000.0;
    int block = 480;
    int standbyAfterMs = 0;
    bool autoStart = true;
};

bool parseOptions (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto next = [&]() -> juce::String { return i + 1 < argc ? juce::String (argv[++i]) : juce::String(); };
        if (a == "--service") o.service = next();
        else if (a == "--ca-file") o.caFile = next();
        else if (a == "--wav") o.wav = next();
        else if (a == "--rate") o.rate = next().getDoubleValue();
        else if (a == "--block") o.block = next().getIntValue();
        else if (a == "--standby-after-ms") o.standbyAfterMs = next().getIntValue();
        else if (a == "--no-start") o.autoStart = false;
        else
        {
            std::fprintf (stderr, "plugin_host: unknown argument %s\n", a.c_str());
            return false;
        }
    }
    if (o.service.isEmpty() || o.caFile.isEmpty() || o.rate < 8000.0 || o.block < 16 || o.block > 8192)
    {
        std::fprintf (stderr, "usage: tv_e2e_plugin_host --service URL --ca-file PEM [--wav FILE] [--rate HZ] "
                              "[--block N] [--standby-after-ms MS] [--no-start]\n");
        return false;
    }
    return true;
}

// What the audio thread plays: the test tone, or a WAV file read into memory and looped.
class Programme
{
public:
    bool loadWav (const juce::File& file, double& rateOut)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->lengthInSamples > (juce::int64) 48000 * 60 * 30)
            return false;
        wav.setSize (2, (int) reader->lengthInSamples);
        reader->read (&wav, 0, (int) reader->lengthInSamples, 0, true, reader->numChannels > 1);
        if (reader->numChannels == 1)
            wav.copyFrom (1, 0, wav, 0, 0, wav.getNumSamples());
        rateOut = reader->sampleRate;
        return true;
    }

    void fill (juce::AudioBuffer<float>& buffer, double rate, bool silent)
    {
        const int n = buffer.getNumSamples();
        if (silent)
        {
            buffer.clear();
            return;
        }
        if (wav.getNumSamples() > 0)
        {
            for (int i = 0; i < n; ++i)
            {
                buffer.setSample (0, i, wav.getSample (0, wavPos));
                buffer.setSample (1, i, wav.getSample (1, wavPos));
                wavPos = (wavPos + 1) % wav.getNumSamples();
            }
            return;
        }
        for (int i = 0; i < n; ++i, ++toneSample)
        {
            const double t = (double) toneSample / rate;
            buffer.setSample (0, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t)));
            buffer.setSample (1, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * t)));
        }
        // Whole seconds hold whole periods of both tones: wrap to keep the phase exact.
        if (toneSample >= (int64_t) rate)
            toneSample -= (int64_t) rate;
    }

private:
    juce::AudioBuffer<float> wav;
    int wavPos = 0;
    int64_t toneSample = 0;
};

// Reports the processor's announcements and read-outs. Message thread only.
class Reporter : public TorvelveyAudioProcessor::Listener, private juce::Timer
{
public:
    explicit Reporter (TorvelveyAudioProcessor& p) : proc (p)
    {
        proc.addStreamingListener (this);
        startTimer (50);
    }
    ~Reporter() override
    {
        stopTimer();
        proc.removeStreamingListener (this);
    }

    void streamingStateChanged (WebRTCState s) override { say (std::string ("state ") + stateName (s)); }
    void listenUrlChanged (const juce::String& url) override { say ("link " + url.toStdString()); }

private:
    void timerCallback() override
    {
        report ("connected", proc.getConnectedListenerCount(), connected);
        report ("registered", proc.getRegisteredListenerCount(), registered);
        report ("answered", proc.getAnsweredListenerCount(), answered);
        const int standby = proc.inStandby.load() ? 1 : 0;
        if (standby != lastStandby)
        {
            lastStandby = standby;
            say (standby ? "standby on" : "standby off");
        }
    }

    static void report (const char* what, int value, int& last)
    {
        if (value != last)
        {
            last = value;
            say (std::string (what) + " " + std::to_string (value));
        }
    }

    TorvelveyAudioProcessor& proc;
    int connected = -1, registered = -1, answered = -1, lastStandby = 0;
};
} // namespace

int main (int argc, char** argv)
{
    Options opt;
    if (! parseOptions (argc, argv, opt))
        return 2;

    // Every thread inherits this mask, so only the signal thread below ever takes these.
    sigset_t handled;
    sigemptyset (&handled);
    sigaddset (&handled, SIGINT);
    sigaddset (&handled, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &handled, nullptr);

    juce::ScopedJuceInitialiser_GUI juceInit;
    auto* mm = juce::MessageManager::getInstance();

    Programme programme;
    if (opt.wav.isNotEmpty() && ! programme.loadWav (juce::File::getCurrentWorkingDirectory().getChildFile (opt.wav), opt.rate))
    {
        std::fprintf (stderr, "plugin_host: cannot read %s as audio\n", opt.wav.toRawUTF8());
        return 2;
    }

    // Before the processor exists: its constructor names the service.
    tv::testing::setServiceBaseUrl (opt.service);
    tv::testing::setCaBundlePath (opt.caFile.toStdString());
    if (opt.standbyAfterMs > 0)
        tv::testing::setAudioClock (&hostAudioClock);

    std::unique_ptr<TorvelveyAudioProcessor> proc (dynamic_cast<TorvelveyAudioProcessor*> (createPluginFilter()));
    if (proc == nullptr)
        return 3;
    auto reporter = std::make_unique<Reporter> (*proc);

    proc->setPlayConfigDetails (2, 2, opt.rate, opt.block);
    proc->prepareToPlay (opt.rate, opt.block);

    std::atomic<bool> silent { false };
    std::atomic<bool> quitting { false };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, opt.block);
        juce::MidiBuffer midi;
        const auto blockTime = std::chrono::duration<double> (opt.block / opt.rate);
        auto next = std::chrono::steady_clock::now();
        int64_t silentSamples = 0;
        bool jumped = false;
        tryRealtime();
        while (! quitting.load())
        {
            const bool quiet = silent.load();
            programme.fill (buffer, opt.rate, quiet);
            {
                const juce::ScopedLock sl (proc->getCallbackLock());
                proc->processBlock (buffer, midi);
            }
            fedSamples.fetch_add (opt.block);
            silentSamples = quiet ? silentSamples + opt.block : 0;
            if (! quiet)
                jumped = false;
            if (quiet && ! jumped && opt.standbyAfterMs > 0 && silentSamples * 1000 >= (int64_t) (opt.standbyAfterMs * opt.rate))
            {
                jumped = true;
                clockOffsetNs += (int64_t) 31 * 60 * 1000000000LL;
            }
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);
            const auto now = std::chrono::steady_clock::now();
            // A host that fell far behind starts again from now rather than catching up in a burst.
            // That stretch of audio is never fed; it is counted so a rate check can tell.
            if (now - next > std::chrono::milliseconds (200))
            {
                stallCount.fetch_add (1);
                skippedUs.fetch_add (std::chrono::duration_cast<std::chrono::microseconds> (now - next).count());
                next = now;
            }
            std::this_thread::sleep_until (next);
        }
    });

    auto command = [&] (const std::string& line)
    {
        if (line == "start") proc->startStreaming();
        else if (line == "stop") proc->stopStreaming (3, true);
        else if (line == "restart")
        {
            proc->stopStreaming (3, true);
            proc->startStreaming();
        }
        else if (line == "silence on") silent = true;
        else if (line == "silence off") silent = false;
        else if (line == "threads") say (threadReport());
        else if (line == "quit") mm->stopDispatchLoop();
        else if (! line.empty()) say ("unknown-command " + line);
    };

    // Reads stdin with a short poll so that it also sees a quit that came another way (a signal).
    std::thread input ([&]
    {
        std::string pending;
        bool eof = false;
        while (! quitting.load() && ! eof)
        {
            pollfd pfd { 0, POLLIN, 0 };
            if (::poll (&pfd, 1, 100) <= 0)
                continue;
            char buf[512];
            const auto got = ::read (0, buf, sizeof (buf));
            if (got <= 0)
            {
                eof = true;
                pending += "\nquit\n";
            }
            else
            {
                pending.append (buf, (size_t) got);
            }
            for (auto nl = pending.find ('\n'); nl != std::string::npos; nl = pending.find ('\n'))
            {
                std::string line = pending.substr (0, nl);
                pending.erase (0, nl + 1);
                if (! line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line == "fed")
                    say (fedReport());
                else
                    juce::MessageManager::callAsync ([&command, line] { command (line); });
            }
        }
    });

    // Ctrl-C or a TERM: quit like the "quit" command, so the session is deleted at the service.
    std::thread signals ([&]
    {
        while (! quitting.load())
        {
            timespec wait { 0, 100 * 1000 * 1000 };
            const int sig = sigtimedwait (&handled, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM)
            {
                say ("signal " + std::string (sig == SIGINT ? "INT" : "TERM"));
                juce::MessageManager::callAsync ([&command] { command ("quit"); });
            }
        }
    });

    // Named from here as well, so that a thread report right after "ready" already has the names.
    pthread_setname_np (audio.native_handle(), "HostAudio");
    pthread_setname_np (input.native_handle(), "HostStdin");
    pthread_setname_np (signals.native_handle(), "HostSignals");
    say ("ready rate=" + std::to_string ((int) opt.rate) + " block=" + std::to_string (opt.block)
         + " studio=" + proc->studioId.toStdString());

    if (opt.autoStart)
        juce::MessageManager::callAsync ([&] { proc->startStreaming(); });

    mm->runDispatchLoop();

    quitting = true;
    audio.join();
    reporter.reset();
    proc->releaseResources();
    proc.reset();
    say (threadReport());
    say ("bye");
    input.join();
    signals.join();
    return 0;
}
