/*
 * Gives tests a way to find the sandbox HOME, drive the JUCE message loop until a condition holds
 * or queued messages drain, read the program log file, and capture juce::Logger output. The test
 * main records the sandbox path once through detail::setSandboxHome, and sandboxHome reads it back
 * later. pumpPostedMessages is built on pumpMessagesUntil: it posts a marker message and waits for
 * that marker to be handled. LoggerCapture replaces the current logger while it lives and puts the
 * previous one back afterwards. It guards its lines and its single trigger with one lock, because
 * logging may happen on any thread.
 */
#include "TestUtil.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

#include "core/Log.h"

namespace tvtest
{
namespace
{
// A function-local static, so the string is built on first use rather than at an unspecified point
// during static initialisation.
juce::String& homePath()
{
    static juce::String path;
    return path;
}
} // namespace

void detail::setSandboxHome (const char* path)
{
    homePath() = path;
}

juce::File sandboxHome()
{
    return juce::File (homePath());
}

bool pumpMessagesUntil (const std::function<bool()>& predicate, int timeoutMs)
{
    // getMillisecondCounter is an unsigned 32-bit counter, so the deadline is kept in that same
    // type.
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (! predicate())
    {
        // The predicate is checked once more at the deadline, so a condition met during the last
        // slice still counts as success.
        if (juce::Time::getMillisecondCounter() >= deadline)
            return predicate();
        // The loop runs in 5 ms slices, so the predicate is checked again soon after each handled
        // message.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpPostedMessages (int rounds, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    for (int i = 0; i < rounds; ++i)
    {
        // Shared: a marker still queued when the time-out passes runs later, after this returns.
        auto arrived = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([arrived] { arrived->store (true); });
        // Once the deadline has passed, the unsigned difference wraps, and the cast makes it a
        // negative int, so the check below ends the wait instead of passing a huge time-out.
        const auto left = static_cast<int> (deadline - juce::Time::getMillisecondCounter());
        if (left <= 0 || ! pumpMessagesUntil ([&arrived] { return arrived->load(); }, left))
            return false;
    }
    return true;
}

juce::StringArray readLogLines()
{
    juce::StringArray lines;
    const auto file = sl_log_path();
    if (file.existsAsFile())
        lines.addLines (file.loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

LoggerCapture::LoggerCapture()
{
    // The logger in place now is kept and restored by the destructor, so captures can nest.
    previous = juce::Logger::getCurrentLogger();
    juce::Logger::setCurrentLogger (this);
}

LoggerCapture::~LoggerCapture()
{
    juce::Logger::setCurrentLogger (previous);
}

juce::StringArray LoggerCapture::lines() const
{
    const juce::ScopedLock sl (lock);
    return captured;
}

bool LoggerCapture::contains (const juce::String& text) const
{
    const juce::ScopedLock sl (lock);
    for (const auto& line : captured)
        if (line.contains (text))
            return true;
    return false;
}

void LoggerCapture::whenLogged (const juce::String& text, std::function<void()> action)
{
    const juce::ScopedLock sl (lock);
    trigger = text;
    onTrigger = std::move (action);
}

void LoggerCapture::logMessage (const juce::String& message)
{
    // The action is copied out and run after the lock is released, so it can take as long as it
    // likes without blocking other threads that log, read lines or call whenLogged.
    std::function<void()> action;
    {
        const juce::ScopedLock sl (lock);
        captured.add (message);
        if (onTrigger && message.contains (trigger))
            action = onTrigger;
    }
    if (action)
        action();
}
} // namespace tvtest
