#pragma once

// Shared pieces of the WebRTC manager tests: one mock signaling service per program over verified
// HTTPS, ICE restricted to 127.0.0.1, a log capture per test, a manager with its own signaling
// client, and a DTLS certificate made once per program.

#include "MockSignalingService.h"
#include "TestUtil.h"

#include "core/TestSeams.h"
#include "signaling/SignalingClient.h"
#include "webrtc/WebRTCManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wtest
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

tvtest::MockSignalingService& mock();

juce::String js (const std::string& utf8);

// A certificate and key made once per program, so tests don't each wait for an RSA key.
const std::pair<std::string, std::string>& sharedCertificate();

// A TURN list that yields no ICE server and no STUN fallback: host candidates only, no lookups.
extern const char* const kNoServersTurnList;

bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs);

// Threads of this process whose name begins with the text (Linux: /proc/self/task/*/comm).
int threadsNamed (const std::string& prefix);

// A queued packet of `size` bytes whose first byte is `tag`.
AudioPacket* makePacket (size_t size, uint8_t tag = 0);

class WebRTCTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A manager on a fresh signaling client, its certificate already in place.
    void makeManager();

    // From here on, logCount, waitForLog and logLines see only later lines. (The capture itself
    // stays: swapping JUCE's current logger while other threads log would race.)
    void restartCapture();
    int logCount (const juce::String& text) const;
    bool waitForLog (const juce::String& text, int count = 1, int timeoutMs = 30000) const;
    juce::StringArray logLines() const;

    tvtest::MockSignalingService& m = mock();
    std::unique_ptr<tvtest::LoggerCapture> capture;
    int logMark = 0;
    std::unique_ptr<SignalingClient> client;
    std::unique_ptr<WebRTCManager> manager;
    std::vector<WebRTCState> reported; // what onStateChanged delivered, in order
};
} // namespace wtest
