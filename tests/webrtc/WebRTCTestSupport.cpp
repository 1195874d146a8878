#include "WebRTCTestSupport.h"

#include "core/ServiceConfig.h"
#include "ice_transport.hpp"
#include "webrtc/DtlsCertificate.h"

#include <dirent.h>

#include <fstream>
#include <iostream>

namespace wtest
{
namespace
{
class LoopbackOnly : public ::testing::Environment
{
public:
    void SetUp() override { rtc::impl::testing::setLocalAddresses ({ "127.0.0.1" }); }
};
// Registered during static initialisation, so it is in place before the tests run; gtest takes
// ownership of the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment (new LoopbackOnly);
} // namespace

const char* const kNoServersTurnList = R"([{"urls":"none:127.0.0.1:9"}])";

tvtest::MockSignalingService& mock()
{
    static tvtest::MockSignalingService service;
    return service;
}

juce::String js (const std::string& utf8)
{
    // Takes the bytes as UTF-8 with an explicit length, so multi-byte test texts compare correctly
    // with logged lines.
    return juce::String::fromUTF8 (utf8.data(), static_cast<int> (utf8.size()));
}

const std::pair<std::string, std::string>& sharedCertificate()
{
    // A function static is initialised only once, even if several threads ask at the same time, so
    // the slow key generation runs a single time.
    static const auto pair = []
    {
        std::pair<std::string, std::string> p;
        tv::webrtc::makeSelfSignedCertificate (p.first, p.second);
        return p;
    }();
    return pair;
}

bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs)
{
    return tvtest::pumpMessagesUntil (predicate, timeoutMs);
}

int threadsNamed (const std::string& prefix)
{
    int n = 0;
    // Returns 0 where /proc/self/task can't be opened.
    if (DIR* dir = ::opendir ("/proc/self/task"))
    {
        while (auto* entry = ::readdir (dir))
        {
            // Skips the . and .. entries.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline (comm, name);
            // A prefix test, so a thread name that the kernel cut short still matches.
            if (name.rfind (prefix, 0) == 0)
                ++n;
        }
        ::closedir (dir);
    }
    return n;
}

AudioPacket* makePacket (size_t size, uint8_t tag)
{
    // The caller owns the packet. A size of 0 leaves no byte for the tag.
    auto* p = new AudioPacket();
    p->sampleRate = 48000;
    p->channels = 2;
    p->data.assign (size, 0);
    if (size > 0)
        p->data[0] = tag;
    return p;
}

void WebRTCTest::SetUp()
{
    m.reset();
    tv::testing::setServiceBaseUrl (js (m.baseUrl()));
    tv::testing::setCaBundlePath (m.caFile());
    capture = std::make_unique<tvtest::LoggerCapture>();
}

void WebRTCTest::TearDown()
{
    manager.reset();
    client.reset();
    // Lets messages posted during teardown run while the capture still records them.
    tvtest::pumpMessages (20);
    // A failing test shows what the code logged.
    if (HasFailure() && capture != nullptr)
        for (const auto& line : capture->lines())
            std::cout << "  log: " << line << "\n";
    capture.reset();
}

void WebRTCTest::makeManager()
{
    client = std::make_unique<SignalingClient> (tv::serviceBaseUrl());
    manager = std::make_unique<WebRTCManager> (*client);
    manager->dtlsCertPem = sharedCertificate().first;
    manager->dtlsKeyPem = sharedCertificate().second;
    manager->onStateChanged = [this] (WebRTCState s) { reported.push_back (s); };
}

void WebRTCTest::restartCapture()
{
    // The old capture is destroyed before the new one is made, so the two never exist at once.
    capture.reset();
    capture = std::make_unique<tvtest::LoggerCapture>();
}

int WebRTCTest::logCount (const juce::String& text) const
{
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice counts once.
    for (const auto& line : capture->lines())
        if (line.contains (text))
            ++n;
    return n;
}

bool WebRTCTest::waitForLog (const juce::String& text, int count, int timeoutMs) const
{
    return pumpUntil ([&] { return logCount (text) >= count; }, timeoutMs);
}
} // namespace wtest
