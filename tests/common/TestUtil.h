#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>

namespace tvtest
{
// The temporary HOME this test process runs in.
juce::File sandboxHome();

// Runs the JUCE message loop until the predicate holds or the time-out passes; returns the predicate.
bool pumpMessagesUntil (const std::function<bool()>& predicate, int timeoutMs);

// Runs the message loop for a while: for checks that something does NOT happen within that time, for
// pacing, and for letting leftovers drain. To see something happen, wait for it (pumpMessagesUntil,
// pumpPostedMessages): a busy machine may take far longer than any fixed time.
void pumpMessages (int milliseconds);

// Runs the message loop until every message posted so far has been handled, and those they post in turn,
// `rounds` deep (the queue is first in, first out: a marker posted behind them runs after them).
// False when the time-out passes first.
bool pumpPostedMessages (int rounds = 3, int timeoutMs = 10000);

// Lines of the program log file (empty when there is none).
juce::StringArray readLogLines();

// Captures everything written through juce::Logger while alive.
class LoggerCapture : public juce::Logger
{
public:
    LoggerCapture();
    ~LoggerCapture() override;
    juce::StringArray lines() const;
    bool contains (const juce::String& text) const;

    // Runs `action` on the logging thread, right after it logs a line containing `text`, so a test
    // can act at one exact point of the code under test. One at a time; an empty action removes it.
    void whenLogged (const juce::String& text, std::function<void()> action);

private:
    void logMessage (const juce::String& message) override;
    mutable juce::CriticalSection lock;
    juce::StringArray captured;
    juce::String trigger;
    std::function<void()> onTrigger;
    juce::Logger* previous = nullptr;
};

namespace detail
{
void setSandboxHome (const char* path);
}
} // namespace tvtest
