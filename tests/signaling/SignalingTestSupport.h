#pragma once

// Shared pieces of the signaling tests: one mock service per test program, reached over verified
// HTTPS with its test CA; a client whose results are recorded as they arrive on the message
// thread; and a capture of the log lines written meanwhile.

#include "MockSignalingService.h"
#include "TestUtil.h"

#include "core/TestSeams.h"
#include "signaling/SignalingClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sigtest
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// The program's mock, started on first use and kept for the whole run.
tvtest::MockSignalingService& mock();

// Milliseconds between two points of the steady clock (the mock's log uses the same clock).
long long msBetween (Clock::time_point from, Clock::time_point to);

// What a client delivered to the message thread, in order.
struct Recorder
{
    std::vector<std::string> errors;
    std::vector<std::string> newListeners;
    struct Answer
    {
        std::string listenerId;
        std::string sdp;
        std::vector<std::string> candidates;
    };
    std::vector<Answer> answers;
    std::vector<std::string> sessionsCreated;

    // Wires every callback but getPollIntervalMs into this recorder.
    void attach (SignalingClient& client);
};

juce::String js (const std::string& utf8);
std::string ss (const juce::String& text);

// Runs the message loop until the predicate holds, testing it every stepMs (for predicates that ask
// the mock, which costs a request each time).
bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs, int stepMs = 50);

// Lines that contain the text.
int countLines (const juce::StringArray& lines, const juce::String& text);

// Every test: a fresh mock state, the client aimed at it, and a log capture that outlives the client.
class SignalingTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<SignalingClient> makeClient (Recorder* recorder = nullptr);

    // Requests of one method and raw path in the mock's log, waiting until at least `count` are there.
    std::vector<tvtest::RecordedRequest> waitForCount (const std::string& method, const std::string& rawPath,
                                                       size_t count, int timeoutMs);

    juce::StringArray logLines() const { return capture->lines(); }
    int logCount (const juce::String& text) const { return countLines (capture->lines(), text); }

    tvtest::MockSignalingService& m = mock();
    std::unique_ptr<tvtest::LoggerCapture> capture;
};
} // namespace sigtest
