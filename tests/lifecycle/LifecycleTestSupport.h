#pragma once

// Shared pieces of the lifecycle tests: one mock service per test program, reached over verified
// HTTPS with its test CA; a controllable wait step for the update check; small request-log queries.

#include "MockSignalingService.h"
#include "TestUtil.h"

#include "core/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lifetest
{
using Clock = std::chrono::steady_clock;

// Time bounds stretch under the sanitizers, whose runtimes slow every thread down several times.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kTimingScale = 4;
#else
constexpr int kTimingScale = 1;
#endif

// The program's mock, started on first use and kept for the whole run.
tvtest::MockSignalingService& mock();

std::string ss (const juce::String& text);
long long msSince (Clock::time_point from);

// Requests in the mock's log with this method and raw path.
size_t countRequests (const std::string& method, const std::string& rawPath);

// The update check's wait step, under the test's control. Each step takes `stepMicros`; while the
// gate is closed every step waits for it to open (at most 20 s, so a forgotten gate can't hang a
// destructor). Counts the steps taken.
class UpdateStepGate
{
public:
    explicit UpdateStepGate (int stepMicros, bool startOpen = true);
    ~UpdateStepGate();  // restores the real 100 ms step for processors made afterwards

    void open() { state->open = true; }
    void close() { state->open = false; }
    long steps() const { return state->steps.load(); }
    // When the last step ended (steady clock).
    Clock::time_point lastStepEnd() const { return Clock::time_point (Clock::duration (state->lastStepEndTicks.load())); }

private:
    struct State
    {
        std::atomic<bool> open { true };
        std::atomic<long> steps { 0 };
        std::atomic<Clock::rep> lastStepEndTicks { 0 };
        int stepMicros = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Every test: cleared stores, a fresh mock state and the processor's requests aimed at the mock.
class MockServiceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string sessionPath (const juce::String& studioId) const;

    tvtest::MockSignalingService& m = mock();
};

// Records what a processor announces, in order.
struct StateRecorder : TorvelveyAudioProcessor::Listener
{
    std::vector<WebRTCState> states;
    std::vector<std::string> links;
    void streamingStateChanged (WebRTCState s) override { states.push_back (s); }
    void listenUrlChanged (const juce::String& url) override { links.push_back (ss (url)); }
};

// Threads of this process, from /proc/self/task.
int countProcessThreads();
} // namespace lifetest
