/*
 * Test helpers for the signaling client, built around one shared mock service. SetUp resets the
 * mock and aims the service URL and CA bundle at it, so clients from makeClient reach it. Recorder
 * turns each callback into plain strings stored in arrival order. pumpUntil and waitForCount poll
 * until a condition holds or time runs out, and TearDown drains pending messages before dropping
 * the log capture.
 */
#include "SignalingTestSupport.h"

#include "core/ServiceConfig.h"

namespace sigtest
{
tvtest::MockSignalingService& mock()
{
    // A function-local static is built on the first call and kept until the program exits, so
    // every test shares one mock.
    static tvtest::MockSignalingService service;
    return service;
}

long long msBetween (Clock::time_point from, Clock::time_point to)
{
    // duration_cast truncates toward zero, and the result is negative when `to` comes before
    // `from`.
    return std::chrono::duration_cast<milliseconds> (to - from).count();
}

juce::String js (const std::string& utf8)
{
    return juce::String::fromUTF8 (utf8.data(), static_cast<int> (utf8.size()));
}

std::string ss (const juce::String& text)
{
    return text.toStdString();
}

bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs, int stepMs)
{
    const auto deadline = Clock::now() + milliseconds (timeoutMs);
    while (! predicate())
    {
        if (Clock::now() >= deadline)
            return predicate();
        tvtest::pumpMessages (stepMs);
    }
    return true;
}

int countLines (const juce::StringArray& lines, const juce::String& text)
{
    int n = 0;
    for (const auto& line : lines)
        if (line.contains (text))
            ++n;
    return n;
}

void Recorder::attach (SignalingClient& client)
{
    // Each lambda captures `this`, so the recorder must outlive the client it is attached to.
    client.onSignalingError = [this] (const juce::String& code) { errors.push_back (ss (code)); };
    client.onNewListener = [this] (const juce::String& id) { newListeners.push_back (ss (id)); };
    client.onListenerAnswer = [this] (const juce::String& id, const juce::String& sdp, const juce::StringArray& cands)
    {
        Answer a { ss (id), ss (sdp), {} };
        for (const auto& c : cands)
            a.candidates.push_back (ss (c));
        answers.push_back (std::move (a));
    };
    client.onSessionCreated = [this] (const juce::String& link) { sessionsCreated.push_back (ss (link)); };
}

void SignalingTest::SetUp()
{
    // The mock's state is cleared before the client seams point at it, so no earlier test's
    // requests leak in.
    m.reset();
    tv::testing::setServiceBaseUrl (js (m.baseUrl()));
    tv::testing::setCaBundlePath (m.caFile());
    capture = std::make_unique<tvtest::LoggerCapture>();
}

void SignalingTest::TearDown()
{
    // Let anything the clients posted drain while the capture still stands.
    tvtest::pumpMessages (20);
    capture.reset();
}

std::unique_ptr<SignalingClient> SignalingTest::makeClient (Recorder* recorder)
{
    // This reads the base URL that SetUp set, so clients must be made after SetUp has run.
    auto client = std::make_unique<SignalingClient> (tv::serviceBaseUrl());
    if (recorder != nullptr)
        recorder->attach (*client);
    return client;
}

std::vector<tvtest::RecordedRequest> SignalingTest::waitForCount (const std::string& method,
                                                                  const std::string& rawPath, size_t count,
                                                                  int timeoutMs)
{
    std::vector<tvtest::RecordedRequest> seen;
    m.waitForRequests ([&] (const std::vector<tvtest::RecordedRequest>& log)
                       {
                           size_t n = 0;
                           for (const auto& r : log)
                               if (r.method == method && r.path() == rawPath)
                                   ++n;
                           return n >= count;
                       },
                       milliseconds (timeoutMs));
    // Whether or not the wait timed out, this returns every matching request logged so far, which
    // may be fewer than `count`.
    return m.requestsTo (method, rawPath);
}
} // namespace sigtest
