#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tvtest
{
// The temporary HOME this test process runs in.
juce::File sandboxHome();

// Runs the JUCE message loop until the predicate holds or the time-out passes; returns the predicate.
bool pumpMessagesUntil (const std::function<bool()>& predicate, int timeoutMs);

// Runs the message loop for a while (lets posted messages arrive).
void pumpMessages (int milliseconds);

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

private:
    void logMessage (const juce::String& message) override;
    mutable juce::CriticalSection lock;
    juce::StringArray captured;
    juce::Logger* previous = nullptr;
};

// While alive, the system refuses every new thread of this process that takes the default stack
// size (std::thread, juce::Thread without a size), as it would when memory or the thread limit runs out.
class ThreadStartsRefused
{
public:
    ThreadStartsRefused();
    ~ThreadStartsRefused();

private:
    struct Saved;
    std::unique_ptr<Saved> saved;
};

namespace detail
{
void setSandboxHome (const char* path);
}
} // namespace tvtest
