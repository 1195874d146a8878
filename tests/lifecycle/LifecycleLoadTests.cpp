// The processor's whole life, again and again: construct, prepare, start streaming against the mock
// with a listener waiting, audio flowing from an audio thread, then destroy (every other round
// without releaseResources, as some hosts do). Each round must delete its session at the service,
// and the process must end with the threads it had. Built to run under ThreadSanitizer and
// AddressSanitizer too.

#include "LifecycleTestSupport.h"

#include "CoreTestSupport.h"

#include <cmath>
#include <iostream>
#include <thread>

using namespace lifetest;

namespace
{
constexpr int kRounds = 200;

// Calls processBlock at the host's pace until told to stop, like a host's audio thread.
class AudioThread
{
public:
    explicit AudioThread (TorvelveyAudioProcessor& p) : processor (p), thread ([this] { run(); }) {}
    ~AudioThread()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        double phase = 0.0;
        while (! stop.load())
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const auto v = (float) (0.3 * std::sin (phase));
                phase += 2.0 * juce::MathConstants<double>::pi * 440.0 / 48000.0;
                buffer.setSample (0, i, v);
                buffer.setSample (1, i, v);
            }
            processor.processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    TorvelveyAudioProcessor& processor;
    std::atomic<bool> stop { false };
    std::thread thread;
};

class LifecycleLoad : public MockServiceTest
{
protected:
    // One round; a failure is recorded as fatal so that the loop can stop at once.
    void round (int index)
    {
        // Host candidates only: no STUN or TURN server to wait for.
        m.script ({ "GET", "/turn-credentials", 200, R"([{"urls":"none:127.0.0.1:9"}])" });
        auto processor = std::make_unique<TorvelveyAudioProcessor>();
        const auto sid = ss (processor->studioId);
        ASSERT_FALSE (sid.empty());
        const auto listenerId = m.addListener (sid); // waiting before the session starts

        processor->prepareToPlay (48000.0, 480);
        {
            AudioThread audio (*processor);
            processor->startStreaming();
            ASSERT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners) << "round " << index;

            // The poll finds the listener and the processor hears of it on the message thread.
            ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getRegisteredListenerCount() >= 1; }, 30000))
                << "round " << index;
            waitForListenerSide (sid, listenerId, index);
        } // the host stops calling processBlock before it releases or destroys

        if (index % 2 == 0)
            processor->releaseResources();
        processor.reset();

        ASSERT_FALSE (m.session (sid).has_value()) << "round " << index << ": session left at the service";
        ASSERT_EQ (countRequests ("DELETE", "/session/" + tvtest::percentEncodeSegment (sid)), 1u) << "round " << index;
        m.clearRequests();
    }

    // The listener polls for its offer, which the WebRTC manager gathers and uploads.
    void waitForListenerSide (const std::string& sid, const std::string& listenerId, int index)
    {
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return m.readOffer (sid, listenerId).has_value(); }, 30000))
            << "round " << index << ": no offer for the listener";
    }
};
} // namespace

TEST_F (LifecycleLoad, TwoHundredRoundsLeaveNoThreadsAndNoSessions)
{
    // A first round lets process-wide pieces (libraries' own worker threads) start once.
    round (-1);
    if (HasFatalFailure())
        return;
    const int threadsBefore = countProcessThreads();

    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
    {
        round (i);
        if (HasFatalFailure())
            return;
    }
    const auto tookMs = msSince (start);

    // Threads a library ends on its own may take a moment.
    const auto until = Clock::now() + std::chrono::seconds (30);
    while (countProcessThreads() > threadsBefore && Clock::now() < until)
        tvtest::pumpMessages (20);
    EXPECT_EQ (countProcessThreads(), threadsBefore);
    EXPECT_TRUE (m.sessionIds().empty());
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    std::cout << kRounds << " rounds in " << tookMs << " ms (" << tookMs / kRounds << " ms each), "
              << threadsBefore << " threads before and " << countProcessThreads() << " after\n";
}
