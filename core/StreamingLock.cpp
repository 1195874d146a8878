#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "core/TestSeamsCore.h"
#include "core/WallClock.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace
{
constexpr juce::int64 kLockFreshMs = 60000;
constexpr juce::int64 kLockRefreshEveryMs = 5000;

// The record is plain text on disk: a number far outside int range must not reach a float-to-int
// conversion (undefined behaviour). Such a "pid" reads as 0, i.e. no holder.
int pidFromRecord (const juce::var& value)
{
    if (value.isDouble())
    {
        const double d = value;
        return (d >= -2147483648.0 && d <= 2147483647.0) ? static_cast<int> (d) : 0;
    }
    return static_cast<int> (value);
}

std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void()>& refreshWriteHook()
{
    static std::function<void()> hook;
    return hook;
}

void runRefreshWriteHook()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock (hookMutex());
        hook = refreshWriteHook();
    }
    if (hook)
        hook();
}

// Deletes the lock file when its record names this process; another host's record stays.
void deleteOwnLockRecord (const juce::File& file)
{
    if (! file.existsAsFile())
        return;
    const auto parsed = juce::JSON::parse (file.loadFileAsString());
    if (auto* obj = parsed.getDynamicObject())
        if (pidFromRecord (obj->getProperty ("pid")) == static_cast<int> (::getpid()))
            file.deleteFile();
}
} // namespace

namespace tv::testing
{
void setLockRefreshWriteHook (std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock (hookMutex());
    refreshWriteHook() = std::move (hook);
}
} // namespace tv::testing

juce::File TorvelveyAudioProcessor::getStreamingLockFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("TorvelVey")
        .getChildFile ("streaming.lock");
}

void TorvelveyAudioProcessor::writeStreamingLockRecord (int64_t nowMs)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("pid", static_cast<int> (::getpid()));
    record->setProperty ("at", static_cast<double> (nowMs));
    record->setProperty ("host", juce::String (juce::PluginHostType().getHostDescription()));

    const auto file = getStreamingLockFile();
    file.getParentDirectory().createDirectory();
    file.replaceWithText (juce::JSON::toString (juce::var (record), false, 15), false, false, "\r\n");
}

bool TorvelveyAudioProcessor::acquireStreamingLock (juce::String& holderHost)
{
    const int pid = static_cast<int> (::getpid());
    const auto now = tvy::wallClockMs();
    const auto file = getStreamingLockFile();

    if (file.existsAsFile())
    {
        const auto parsed = juce::JSON::parse (file.loadFileAsString());
        if (auto* obj = parsed.getDynamicObject())
        {
            const int holderPid = pidFromRecord (obj->getProperty ("pid"));
            const double at = obj->getProperty ("at");
            const auto host = obj->getProperty ("host").toString();
            // Truncated in floating point: an "at" far from now must not overflow an integer conversion.
            const double age = std::trunc (static_cast<double> (now) - at);
            // A record stamped in the future can't be trusted to ever age out: treat it as stale.
            const bool fresh = age >= static_cast<double> (-kLockFreshMs) && age <= static_cast<double> (kLockFreshMs);

            if (holderPid >= 1 && holderPid != pid && fresh)
            {
                if (::kill (holderPid, 0) == 0 || errno == EPERM)
                {
                    holderHost = host;
                    auto line = juce::String::fromUTF8 ("startStreaming(): bloqueado — ya emite el pid ") + juce::String (holderPid);
                    if (host.isNotEmpty())
                        line << " (" << host << ")";
                    sl_log_info (line);
                    return false;
                }
            }

            if (holderPid != pid)
                sl_log_info (juce::String::fromUTF8 ("streaming lock: se reclama uno huérfano del pid ") + juce::String (holderPid)
                             + (fresh ? " (proceso muerto)" : " (marca de tiempo caducada)"));
        }
    }

    writeStreamingLockRecord (now);
    lockHeld = true;
    lockRefreshedAtMs = now;
    return true;
}

void TorvelveyAudioProcessor::refreshStreamingLock()
{
    if (! lockHeld)
        return;
    const auto now = tvy::wallClockMs();
    if (now - lockRefreshedAtMs.load() < kLockRefreshEveryMs)
        return;
    lockRefreshedAtMs = now;
    runRefreshWriteHook();
    writeStreamingLockRecord (now);

    // A stop on the message thread may have released the lock between the test above and the write;
    // the record just written would then refuse every other host for a minute. Take it back.
    if (! lockHeld)
        deleteOwnLockRecord (getStreamingLockFile());
}

void TorvelveyAudioProcessor::releaseStreamingLock()
{
    if (! lockHeld.exchange (false))
        return;

    deleteOwnLockRecord (getStreamingLockFile());
}
