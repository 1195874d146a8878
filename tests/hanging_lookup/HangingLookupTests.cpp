// Destruction while a name lookup hangs. Run through run_hanging_lookups.sh, where every lookup of a
// name that is in no hosts file waits for a name server that never answers (8 s as ctest runs it):
// each owner of a transfer must still go away within a fraction of a second (its threads joined; the
// lookup is left to libcurl's resolver thread). Outside that script every test here is skipped.

#include "MockSignalingService.h"
#include "TestUtil.h"

#include "core/AbandonedLookups.h"
#include "core/CurlTransfer.h"
#include "core/PluginProcessor.h"
#include "core/TestSeams.h"
#include "core/TestSeamsCore.h"
#include "signaling/SignalingClient.h"
#include "ui/DiagnosticReportSender.h"
#include "ui/SettingsPanel.h"
#include "webrtc/WebRTCManager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// Sanitizer runtimes slow every thread several times over; the faults are tens of seconds long.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long long kBoundMs = 4000;
#else
constexpr long long kBoundMs = 1000;
#endif

// A name in no hosts file: its lookup goes to the silent name server.
const juce::String kHangingBase = "https://service.hang.test";

// How long a lookup is left to hang before the owner is destroyed.
constexpr int kInLookupMs = 600;

long long msSince (Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - from).count();
}

template <typename Fn>
long long timeMs (Fn&& fn)
{
    const auto start = Clock::now();
    fn();
    return msSince (start);
}

juce::Component* findById (juce::Component& parent, const juce::String& id)
{
    for (auto* c : parent.getChildren())
    {
        if (c->getComponentID() == id)
            return c;
        if (auto* found = findById (*c, id))
            return found;
    }
    return nullptr;
}

class HangingLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* flag = std::getenv ("TV_LOOKUPS_HANG");
        if (flag == nullptr || juce::String (flag) != "1")
            GTEST_SKIP() << "needs every name lookup to hang: run through tests/hanging_lookup/run_hanging_lookups.sh";
        tv::testing::setServiceBaseUrl (kHangingBase);
        tv::testing::setUnsentDeleteGraceMs (0); // the grace the bundle ships with

        // The lookups an earlier test left behind end when the name server's wait runs out; until
        // then they count against the bound on abandoned lookups, and this test's lookups would be
        // refused instead of hanging.
        const char* hangSeconds = std::getenv ("TV_LOOKUP_HANG_SECONDS");
        const long long waitMs = (hangSeconds != nullptr ? std::atoll (hangSeconds) : 20) * 1000 + 10000;
        const auto start = Clock::now();
        while (tv::curl::abandonedLookupsRunning() > 0 && msSince (start) < waitMs)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        ASSERT_EQ (tv::curl::abandonedLookupsRunning(), 0) << "an earlier test's lookups still run";
    }

    void TearDown() override
    {
        tv::testing::setUpdateCheckStep ({});
        tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
    }
};
} // namespace

//==============================================================================
// The transfer helper itself: an abort ends a transfer stuck in its lookup at once, and a time-out
// ends it at the time-out, not when the lookup gives up.
TEST_F (HangingLookup, AnAbortEndsATransferInItsLookupAtOnce)
{
    CURL* handle = tv::curl::newHandle();
    ASSERT_NE (handle, nullptr);
    curl_easy_setopt (handle, CURLOPT_URL, (kHangingBase + "/version").toRawUTF8());
    curl_easy_setopt (handle, CURLOPT_TIMEOUT_MS, 60000L);

    std::atomic<bool> abort { false };
    auto transfer = std::async (std::launch::async, [&] { return tv::curl::perform (handle, [&] { return abort.load(); }); });
    ASSERT_EQ (transfer.wait_for (std::chrono::milliseconds (1500)), std::future_status::timeout)
        << "the lookup did not hang: is the silent name server in place?";

    const auto start = Clock::now();
    abort = true;
    EXPECT_EQ (transfer.get(), CURLE_ABORTED_BY_CALLBACK);
    curl_easy_cleanup (handle);
    EXPECT_LT (msSince (start), kBoundMs);
}

TEST_F (HangingLookup, ATimeOutEndsATransferInItsLookupAtTheTimeOut)
{
    CURL* handle = tv::curl::newHandle();
    ASSERT_NE (handle, nullptr);
    curl_easy_setopt (handle, CURLOPT_URL, (kHangingBase + "/version").toRawUTF8());
    curl_easy_setopt (handle, CURLOPT_TIMEOUT_MS, 1000L);

    const auto ms = timeMs ([&]
    {
        EXPECT_EQ (tv::curl::perform (handle, {}), CURLE_OPERATION_TIMEDOUT);
        curl_easy_cleanup (handle);
    });
    EXPECT_GE (ms, 900);
    EXPECT_LT (ms, 1000 + kBoundMs);
}

//==============================================================================
// The signaling client, destroyed while its worker's request is in a lookup.
TEST_F (HangingLookup, SignalingClientGoesAtOnceWhateverRequestIsInALookup)
{
    struct Case
    {
        const char* name;
        std::function<void (SignalingClient&)> start;
    };
    const Case cases[] = {
        { "listener poll", [] (SignalingClient& c) { c.pollForListeners ("studio-1"); } },
        { "session create", [] (SignalingClient& c) { c.createSession(); } },
        { "session delete", [] (SignalingClient& c) { c.deleteSession ("studio-1"); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto client = std::make_unique<SignalingClient> (kHangingBase);
        c.start (*client);
        std::this_thread::sleep_for (std::chrono::milliseconds (kInLookupMs));
        EXPECT_LT (timeMs ([&] { client.reset(); }), kBoundMs);
    }
}

// The blocking token request gives up at its own 5 s time-out, not when the lookup does.
TEST_F (HangingLookup, TheControlTokenRequestEndsAtItsTimeOut)
{
    SignalingClient client (kHangingBase);
    const auto ms = timeMs ([&] { client.fetchSessionControlToken ("studio-1"); });
    EXPECT_LT (ms, 5000 + kBoundMs);
    EXPECT_TRUE (client.getSessionControlHeader().isEmpty());
}

// The start's token request, whose abort may end it only before it goes out: in a lookup it has not,
// so the abort ends it at once, and it says that nothing reached the service.
TEST_F (HangingLookup, TheStartsTokenRequestStillInItsLookupEndsAtTheAbort)
{
    SignalingClient client (kHangingBase);
    std::atomic<bool> abort { false };
    auto request = std::async (std::launch::async, [&] { return client.fetchSessionControlToken ("studio-1", &abort, true).sent; });
    std::this_thread::sleep_for (std::chrono::milliseconds (kInLookupMs));
    const auto start = Clock::now();
    abort = true;
    EXPECT_FALSE (request.get()) << "reported as sent";
    EXPECT_LT (msSince (start), kBoundMs);
}

//==============================================================================
// The processor with its update check in a lookup (its first check at once instead of after 3 s).
TEST_F (HangingLookup, ProcessorGoesAtOnceWithItsUpdateCheckInALookup)
{
    tv::testing::setUpdateCheckStep ([] {});
    auto processor = std::make_unique<TorvelveyAudioProcessor>();
    std::this_thread::sleep_for (std::chrono::milliseconds (kInLookupMs));
    EXPECT_LT (timeMs ([&] { processor.reset(); }), kBoundMs);
}

// The WebRTC manager with its TURN list prefetch in a lookup.
TEST_F (HangingLookup, WebRTCManagerGoesAtOnceWithItsTurnFetchInALookup)
{
    SignalingClient client (kHangingBase);
    auto manager = std::make_unique<WebRTCManager> (client);
    manager->prefetchTurnCredentials();
    std::this_thread::sleep_for (std::chrono::milliseconds (kInLookupMs));
    EXPECT_LT (timeMs ([&] { manager.reset(); }), kBoundMs);
}

//==============================================================================
// The diagnostic report: the sender gives up when told, and the settings panel, closed while its
// report is in a lookup, goes at once.
TEST_F (HangingLookup, DiagnosticReportGivesUpInItsLookupWhenTold)
{
    std::atomic<bool> abort { false };
    auto sending = std::async (std::launch::async, [&]
    {
        return tv::ui::postDiagnosticReport ((kHangingBase + "/support/diagnostic").toStdString(), "{}", "DIAG-1",
                                             [&] { return abort.load(); });
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (kInLookupMs));
    const auto start = Clock::now();
    abort = true;
    const auto result = sending.get();
    EXPECT_LT (msSince (start), kBoundMs);
    EXPECT_FALSE (result.accepted);
    EXPECT_EQ (result.textToCopy, "DIAG-1");
}

TEST_F (HangingLookup, SettingsPanelClosedWhileItsReportIsInALookupGoesAtOnce)
{
    auto processor = std::make_unique<TorvelveyAudioProcessor>();
    auto panel = std::make_unique<SettingsPanel> (*processor, [] {});
    panel->setBounds (0, 0, 500, 330);
    auto* button = dynamic_cast<juce::Button*> (findById (*panel, "diagnosticButton"));
    ASSERT_NE (button, nullptr);
    button->onClick();
    ASSERT_FALSE (button->isEnabled());
    std::this_thread::sleep_for (std::chrono::milliseconds (kInLookupMs));

    EXPECT_LT (timeMs ([&] { panel.reset(); }), kBoundMs);
    tvtest::pumpMessages (100); // the dropped result
    processor.reset();
}

//==============================================================================
// The processor destroyed while it streams, every lookup of its session road hanging.
TEST_F (HangingLookup, ProcessorStreamingWithEveryLookupHangingGoesAtOnce)
{
    auto processor = std::make_unique<TorvelveyAudioProcessor>();
    processor->startStreaming();
    tvtest::pumpMessages (kInLookupMs);
    EXPECT_LT (timeMs ([&] { processor.reset(); }), kBoundMs);
}

// The session opened while the service could be reached; then every lookup starts to hang (the base
// address moves to a name that hangs, as when the network goes away). The destructor's DELETE never
// gets past its lookup: it is given up, with a log line, instead of holding the unload for its time-out.
TEST_F (HangingLookup, ProcessorWithAnOpenSessionGivesUpADeleteStuckInItsLookup)
{
    tvtest::MockSignalingService service;
    tv::testing::setCaBundlePath (service.caFile());
    tv::testing::setServiceBaseUrl (service.baseUrl());

    auto processor = std::make_unique<TorvelveyAudioProcessor>();
    processor->startStreaming();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->signalingClient->getSessionId().isNotEmpty(); }, 30000));

    tv::testing::setServiceBaseUrl (kHangingBase);
    EXPECT_LT (timeMs ([&] { processor.reset(); }), kBoundMs);
    bool givenUp = false;
    for (const auto& line : tvtest::readLogLines())
        givenUp = givenUp || line.contains ("the session DELETE was given up");
    EXPECT_TRUE (givenUp) << "no log line for the DELETE that was given up";
}

//==============================================================================
// Lookups that never end: the name server holds each TCP connection open without answering (run
// through run_hanging_lookups.sh with TV_LOOKUPS_HANG_OVER_TCP=1). Each owner destroyed in its
// lookup leaves that lookup to libcurl's resolver thread; those threads must stay few, and go once
// the lookups end.
namespace
{
int threadCount()
{
    int n = 0;
    if (DIR* dir = opendir ("/proc/self/task"))
    {
        while (const dirent* entry = readdir (dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir (dir);
    }
    return n;
}

class HangingTcpLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* flag = std::getenv ("TV_LOOKUPS_HANG_OVER_TCP");
        const char* server = std::getenv ("TV_NAME_SERVER_PID");
        if (flag == nullptr || juce::String (flag) != "1" || server == nullptr)
            GTEST_SKIP() << "needs lookups held over TCP: run through run_hanging_lookups.sh with TV_LOOKUPS_HANG_OVER_TCP=1";
        nameServer = static_cast<pid_t> (std::atol (server));
        tv::testing::setServiceBaseUrl (kHangingBase);
        tv::testing::setUnsentDeleteGraceMs (0);
    }

    void TearDown() override { tv::testing::setServiceBaseUrl ("https://127.0.0.1:9"); }

    pid_t nameServer = 0;
};
} // namespace

TEST_F (HangingTcpLookup, AbandonedLookupsLeaveABoundedNumberOfThreadsAndNoneOnceTheyEnd)
{
    constexpr int kOwners = 24;
    // A runtime's own helper thread (ThreadSanitizer's) starts with the process's second thread:
    // it is left to start before the count is taken.
    std::thread ([] {}).join();
    const int before = threadCount();
    const auto leftBehind = [&] { return threadCount() - before; };
    const auto waitUntil = [] (const std::function<bool()>& done, long long ms)
    {
        const auto start = Clock::now();
        while (! done() && msSince (start) < ms)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        return done();
    };

    tvtest::LoggerCapture logger;
    int mostLeft = 0;
    for (int i = 0; i < kOwners; ++i)
    {
        auto client = std::make_unique<SignalingClient> (kHangingBase);
        client->pollForListeners ("studio-1");
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        EXPECT_LT (timeMs ([&] { client.reset(); }), kBoundMs);
        // The owner's own threads may take a moment to go; the lookups' threads stay.
        EXPECT_TRUE (waitUntil ([&] { return leftBehind() <= tv::curl::kMaxAbandonedLookups; }, 30000))
            << "after owner " << i + 1 << ": " << leftBehind() << " threads left behind";
        mostLeft = std::max (mostLeft, leftBehind());
    }
    std::printf ("THREADS before %d; after each of %d owners destroyed in its lookup at most %d more, at the end %d more\n",
                 before, kOwners, mostLeft, leftBehind());
    EXPECT_EQ (tv::curl::abandonedLookupsRunning(), tv::curl::kMaxAbandonedLookups);

    // Meanwhile a new transfer fails at once instead of starting a lookup, and says why.
    CURL* handle = tv::curl::newHandle();
    ASSERT_NE (handle, nullptr);
    curl_easy_setopt (handle, CURLOPT_URL, (kHangingBase + "/version").toRawUTF8());
    curl_easy_setopt (handle, CURLOPT_TIMEOUT_MS, 60000L);
    CURLcode refused = CURLE_OK;
    EXPECT_LT (timeMs ([&] { refused = tv::curl::perform (handle, {}); }), kBoundMs);
    curl_easy_cleanup (handle);
    EXPECT_EQ (refused, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_TRUE (logger.contains ("curl: name lookup refused: " + juce::String (tv::curl::kMaxAbandonedLookups)
                                  + " earlier lookups still wait for the name server"));

    // The name server lets go: every lookup ends, and so does every thread it held.
    ASSERT_EQ (::kill (nameServer, SIGUSR1), 0);
    const auto start = Clock::now();
    // Both, as a thread of the count's baseline may have ended meanwhile (seen on a busy machine:
    // the count was back while one lookup's thread still ran).
    EXPECT_TRUE (waitUntil ([&] { return leftBehind() <= 0 && tv::curl::abandonedLookupsRunning() == 0; }, 30000))
        << leftBehind() << " threads left behind";
    std::printf ("THREADS %d more %lld ms after the name server let go\n", leftBehind(), msSince (start));
    EXPECT_EQ (tv::curl::abandonedLookupsRunning(), 0);
}
