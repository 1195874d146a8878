// The update check: how versions compare and replies are read (tables), the checking loop's timing
// and endings with counted steps, and the processor's check against the mock service: what a newer
// version changes, the required update while streaming and not, the reply cap, and destruction
// during the first wait and during a slow request.

#include "LifecycleTestSupport.h"
#include "RefusedThreadStarts.h"

#include "core/UpdateCheck.h"

#include <deque>
#include <iostream>
#include <thread>

using namespace lifetest;
namespace update = tv::update;

//==============================================================================
struct VersionCase
{
    const char* service;
    const char* builtIn;
    bool newer;
};

class VersionComparison : public ::testing::TestWithParam<VersionCase> {};

TEST_P (VersionComparison, IsNewerThanBuiltIn)
{
    const auto& c = GetParam();
    EXPECT_EQ (update::isNewerVersion (c.service, c.builtIn), c.newer) << "'" << c.service << "' vs '" << c.builtIn << "'";
}

INSTANTIATE_TEST_SUITE_P (
    Table, VersionComparison,
    ::testing::Values (
        // newer than the built-in 1.0.21
        VersionCase { "1.0.22", "1.0.21", true },
        VersionCase { "v1.0.22", "1.0.21", true },
        VersionCase { "V1.0.22", "1.0.21", true },
        VersionCase { "  v1.0.22 \t", "1.0.21", true },
        VersionCase { "1.1", "1.0.21", true },
        VersionCase { "2", "1.0.21", true },
        VersionCase { "1.0.21.1", "1.0.21", true },
        VersionCase { "1.0.21-beta", "1.0.21", true },  // a suffix only on the service's side is newer
        VersionCase { "1..22", "1.0.21", true },        // an empty part reads 0
        VersionCase { "1.0.22abc", "1.0.21", true },    // only the leading digits count
        // not newer
        VersionCase { "1.0.21", "1.0.21", false },
        VersionCase { "1.0.20", "1.0.21", false },
        VersionCase { "1.0.3", "1.0.21", false },
        VersionCase { "01.0.21", "1.0.21", false },
        VersionCase { "1.0.21.0", "1.0.21", false },
        VersionCase { "vv1.0.22", "1.0.21", false },    // only one leading v is dropped
        VersionCase { "", "1.0.21", false },
        VersionCase { "1.0.21-", "1.0.21", false },     // an empty suffix is no suffix
        VersionCase { "-1.0.22", "1.0.21", false },     // everything after the first "-" is suffix
        VersionCase { "1.-1.0", "1.0.21", false },
        // suffixes on both sides compare as case-sensitive text; none on the service's side loses
        VersionCase { "1.0.21-rc2", "1.0.21-rc1", true },
        VersionCase { "1.0.21-RC2", "1.0.21-rc1", false },
        VersionCase { "1.0.21", "1.0.21-rc1", false },
        VersionCase { "1.0.22-rc1", "1.0.21-rc9", true }));

//==============================================================================
struct ReplyCase
{
    const char* name;
    const char* body;
    const char* latest;
    const char* message;
    const char* downloadUrl;
    bool required;
};

class ReplyReading : public ::testing::TestWithParam<ReplyCase> {};

TEST_P (ReplyReading, TextSearchOfTheBody)
{
    const auto& c = GetParam();
    const auto body = juce::String::fromUTF8 (c.body);
    EXPECT_EQ (ss (update::readTextValue (body, "latestVersion")), c.latest);
    EXPECT_EQ (ss (update::readTextValue (body, "message")), c.message);
    EXPECT_EQ (ss (update::readTextValue (body, "downloadUrl")), c.downloadUrl);
    EXPECT_EQ (update::readRequiredFlag (body), c.required);
}

INSTANTIATE_TEST_SUITE_P (
    Table, ReplyReading,
    ::testing::Values (
        ReplyCase { "Full", R"({"latestVersion":"1.0.30","required":true,"message":"Fixes","downloadUrl":"https://x/dl"})",
                    "1.0.30", "Fixes", "https://x/dl", true },
        ReplyCase { "BlankAfterColon", R"({"latestVersion": "1.0.30","required":false})", "", "", "", false },
        ReplyCase { "BlankBeforeColon", R"({"latestVersion" :"1.0.30"})", "", "", "", false },
        ReplyCase { "NoClosingQuote", R"({"latestVersion":"1.0.30)", "", "", "", false },
        ReplyCase { "EscapedQuoteCutsTheValue", R"({"latestVersion":"1.0.30","message":"say \"hi\" now"})",
                    "1.0.30", "say \\", "", false },
        ReplyCase { "FirstOccurrenceWins", R"({"latestVersion":"1.0.30","latestVersion":"9.9.9"})", "1.0.30", "", "", false },
        ReplyCase { "EscapesNotRead", R"({"downloadUrl":"https:\/\/x\/dl"})", "", "", "https:\\/\\/x\\/dl", false },
        ReplyCase { "RequiredAfterTwoSpaces", R"({"required":  true})", "", "", "", true },
        ReplyCase { "RequiredQuotedTrue", R"({"required":"true"})", "", "", "", false },
        ReplyCase { "RequiredAfterTab", "{\"required\":\ttrue}", "", "", "", false },
        ReplyCase { "RequiredAfterLineBreak", "{\"required\":\ntrue}", "", "", "", false },
        ReplyCase { "RequiredOtherCase", R"({"required":True})", "", "", "", false },
        ReplyCase { "RequiredFalse", R"({"required":false})", "", "", "", false },
        ReplyCase { "RequiredBlankBeforeColon", R"({"required" : true})", "", "", "", false },
        ReplyCase { "EmptyBody", "", "", "", "", false },
        ReplyCase { "NotJsonAtAll", "<html>\"latestVersion\":\"2.0\"</html>", "2.0", "", "", false },
        ReplyCase { "Unicode", R"({"latestVersion":"1.0.30","message":"Größer — besser"})", "1.0.30",
                    "Größer — besser", "", false }),
    [] (const ::testing::TestParamInfo<ReplyCase>& info) { return std::string (info.param.name); });

TEST (UpdateReply, OnlyANewerVersionIsReported)
{
    EXPECT_FALSE (update::readReply (R"({"latestVersion":"1.0.21","required":true})").has_value());
    EXPECT_FALSE (update::readReply (R"({"latestVersion":"","required":true})").has_value());
    const auto newer = update::readReply (R"({"required": true,"latestVersion":"v1.0.30 ","downloadUrl":"u","message":"m"})");
    ASSERT_TRUE (newer.has_value());
    EXPECT_EQ (ss (newer->latestVersion), "v1.0.30 "); // kept exactly as received
    EXPECT_TRUE (newer->required);
    EXPECT_EQ (ss (newer->message), "m");
    EXPECT_EQ (ss (newer->downloadUrl), "u");
}

//==============================================================================
// The loop with counted steps and scripted replies: when each request goes out, and what ends it.
namespace
{
struct LoopRun
{
    std::vector<long> fetchedAtStep;
    std::vector<update::NewerVersion> posted;
    std::vector<std::string> outcomes; // "up to date" and "failed", in the order the loop reported them
    long steps = 0;
};

// Replies in order; nullopt stands for a failed request. `shutDownAtStep` sets the flag once that
// many steps have passed, `shutDownDuringFetch` while the n-th request (1-based) runs.
LoopRun runLoop (std::deque<std::optional<std::string>> replies, long shutDownAtStep = -1, int shutDownDuringFetch = 0)
{
    LoopRun run;
    std::atomic<bool> shuttingDown { false };
    update::LoopHooks hooks;
    hooks.sleepStep = [&]
    {
        if (++run.steps == shutDownAtStep)
            shuttingDown = true;
    };
    hooks.fetch = [&]() -> std::optional<std::string>
    {
        run.fetchedAtStep.push_back (run.steps);
        if ((int) run.fetchedAtStep.size() == shutDownDuringFetch)
            shuttingDown = true;
        if (replies.empty())
        {
            ADD_FAILURE() << "more requests than scripted replies";
            shuttingDown = true;
            return std::nullopt;
        }
        auto reply = replies.front();
        replies.pop_front();
        return reply;
    };
    hooks.postNewer = [&] (const update::NewerVersion& newer) { run.posted.push_back (newer); };
    hooks.postUpToDate = [&] { run.outcomes.push_back ("up to date"); };
    hooks.postFailed = [&] { run.outcomes.push_back ("failed"); };
    update::runCheckLoop (shuttingDown, hooks);
    return run;
}

const std::string kNotNewer = R"({"latestVersion":"1.0.21","required":false})";
const std::string kNewer = R"({"latestVersion":"1.0.30","required":false,"message":"m","downloadUrl":"u"})";
} // namespace

TEST (UpdateLoop, FirstCheckAfter30StepsThenEvery18000UntilARequestFails)
{
    const auto run = runLoop ({ kNotNewer, kNewer, kNewer, std::nullopt });
    EXPECT_EQ (run.fetchedAtStep, (std::vector<long> { 30, 18030, 36030, 54030 }));
    ASSERT_EQ (run.posted.size(), 2u); // a newer version is posted at every check that names it
    EXPECT_EQ (ss (run.posted[0].latestVersion), "1.0.30");
    EXPECT_EQ (run.steps, 54030);      // nothing after the failed request
    // Only the reply that named no newer version says "up to date"; the failed request says so too.
    EXPECT_EQ (run.outcomes, (std::vector<std::string> { "up to date", "failed" }));
    EXPECT_EQ (update::kStepMs * update::kFirstWaitSteps, 3000);
    EXPECT_EQ (update::kStepMs * update::kLaterWaitSteps, 30 * 60 * 1000);
}

struct EndingCase
{
    const char* name;
    std::deque<std::optional<std::string>> replies;
    long shutDownAtStep;
    int shutDownDuringFetch;
    size_t expectedFetches;
    size_t expectedPosts;
    long expectedSteps;
};

class UpdateLoopEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P (UpdateLoopEndings, EndsForGood)
{
    const auto& c = GetParam();
    const auto run = runLoop (c.replies, c.shutDownAtStep, c.shutDownDuringFetch);
    EXPECT_EQ (run.fetchedAtStep.size(), c.expectedFetches);
    EXPECT_EQ (run.posted.size(), c.expectedPosts);
    EXPECT_EQ (run.steps, c.expectedSteps);
    // A check that ended the loop by failing reports it; a shutdown reports nothing.
    const bool failedCheck = c.expectedFetches > 0 && c.shutDownAtStep < 0 && c.shutDownDuringFetch == 0;
    EXPECT_EQ (run.outcomes, failedCheck ? std::vector<std::string> { "failed" }
                           : c.expectedFetches == 1 && c.shutDownAtStep > 0 ? std::vector<std::string> { "up to date" }
                                                                            : std::vector<std::string> {});
}

INSTANTIATE_TEST_SUITE_P (
    Table, UpdateLoopEndings,
    ::testing::Values (
        EndingCase { "FailedRequest", { std::nullopt }, -1, 0, 1, 0, 30 },
        EndingCase { "NoVersionInReply", { std::string (R"({"required":true})") }, -1, 0, 1, 0, 30 },
        EndingCase { "BlankAfterColon", { std::string (R"({"latestVersion": "9.0"})") }, -1, 0, 1, 0, 30 },
        EndingCase { "EmptyBody", { std::string() }, -1, 0, 1, 0, 30 },
        EndingCase { "ShutDownInFirstWait", {}, 12, 0, 0, 0, 12 },
        EndingCase { "ShutDownAtEndOfFirstWait", {}, 30, 0, 0, 0, 30 },
        EndingCase { "ShutDownInLaterWait", { kNotNewer }, 500, 0, 1, 0, 500 },
        EndingCase { "ShutDownDuringRequestPostsNothing", { kNewer }, -1, 1, 1, 0, 30 }),
    [] (const ::testing::TestParamInfo<EndingCase>& info) { return std::string (info.param.name); });

TEST (UpdateLoop, RealStepsEndWithin100msOfShutdown)
{
    std::atomic<bool> shuttingDown { false };
    std::atomic<int> fetches { 0 };
    update::LoopHooks hooks;
    hooks.sleepStep = update::waitStep();
    hooks.fetch = [&]() -> std::optional<std::string> { ++fetches; return std::nullopt; };
    hooks.postNewer = [] (const update::NewerVersion&) {};
    std::thread loop ([&] { update::runCheckLoop (shuttingDown, hooks); });

    std::this_thread::sleep_for (std::chrono::milliseconds (1250));
    const auto start = Clock::now();
    shuttingDown = true;
    loop.join();
    EXPECT_LE (msSince (start), 100 * kTimingScale);
    EXPECT_EQ (fetches.load(), 0);
}

//==============================================================================
// The processor's own check against the mock.
namespace
{
std::string versionBody (const char* version, bool required, const char* message = "Better", const char* url = "https://dl.example/x")
{
    return std::string (R"({"latestVersion":")") + version + R"(","required":)" + (required ? "true" : "false")
         + R"(,"message":")" + message + R"(","downloadUrl":")" + url + "\"}";
}

class ProcessorUpdateCheck : public MockServiceTest
{
protected:
    void TearDown() override
    {
        if (processor != nullptr)
            processor->removeStreamingListener (&recorder);
        processor.reset();
        MockServiceTest::TearDown();
    }

    void makeProcessor()
    {
        processor = std::make_unique<TorvelveyAudioProcessor>();
        processor->addStreamingListener (&recorder);
    }

    size_t versionRequests() const { return countRequests ("GET", "/version"); }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    StateRecorder recorder;
};
} // namespace

TEST_F (ProcessorUpdateCheck, FirstCheckComesThreeSecondsAfterConstruction)
{
    const auto made = Clock::now();
    makeProcessor();
    const auto request = m.waitForRequest ("GET", "/version", std::chrono::seconds (30));
    ASSERT_TRUE (request.has_value());
    const auto afterMs = std::chrono::duration_cast<std::chrono::milliseconds> (request->time - made).count();
    EXPECT_GE (afterMs, 3000);
    EXPECT_LT (afterMs, 3000 + 1000 * kTimingScale);
    // No header of ours: no token, no content type.
    EXPECT_FALSE (request->hasHeader ("X-Session-Token"));
    EXPECT_FALSE (request->hasHeader ("Content-Type"));
}

TEST_F (ProcessorUpdateCheck, NewerVersionIsStoredAndAnnouncedWithTheUnchangedState)
{
    m.script ({ "GET", "/version", 200, versionBody ("v1.2.0", false, "New look", "https://dl.example/tv") });
    m.script ({ "GET", "/version", 200, "{}" }); // ends the checks (the steps take no time here)
    UpdateStepGate gate (0);
    makeProcessor();

    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->updateAvailable.load(); }, 30000));
    EXPECT_FALSE (processor->updateRequired.load());
    EXPECT_EQ (ss (processor->latestVersion), "v1.2.0");
    EXPECT_EQ (ss (processor->getUpdateMessage()), "New look");
    EXPECT_EQ (ss (processor->getUpdateDownloadUrl()), "https://dl.example/tv");
    EXPECT_EQ (recorder.states, (std::vector<WebRTCState> { WebRTCState::Disconnected }));
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
    EXPECT_TRUE (processor->getLastStreamingErrorMessage().isEmpty());
}

TEST_F (ProcessorUpdateCheck, OlderOrEqualVersionChangesNothingAndCheckingGoesOn)
{
    m.script ({ "GET", "/version", 200, versionBody ("1.0.30", true, "first") });
    m.script ({ "GET", "/version", 200, versionBody ("1.0.21", true, "second") });
    m.script ({ "GET", "/version", 200, R"({"latestVersion": "9.0"})" }); // unreadable: ends the checks
    UpdateStepGate gate (0);
    makeProcessor();

    ASSERT_TRUE (m.waitForRequests ([] (const auto& log) { return log.size() >= 3; }, std::chrono::seconds (30)));
    tvtest::pumpMessagesUntil ([&] { return processor->updateRequired.load() && ! recorder.states.empty(); }, 30000);
    tvtest::pumpMessages (300); // and no fourth check
    EXPECT_EQ (versionRequests(), 3u);
    // The second reply named nothing newer: the first one's values stay.
    EXPECT_TRUE (processor->updateAvailable.load());
    EXPECT_TRUE (processor->updateRequired.load());
    EXPECT_EQ (ss (processor->getUpdateMessage()), "first");
    EXPECT_EQ (recorder.states.size(), 1u);
}

TEST_F (ProcessorUpdateCheck, ErrorStatusWithAVersionIsUsedLikeAnyReply)
{
    m.script ({ "GET", "/version", 503, versionBody ("1.0.22", false, "from an error page") });
    m.script ({ "GET", "/version", 200, "{}" }); // ends the checks (the steps take no time here)
    UpdateStepGate gate (0);
    makeProcessor();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->updateAvailable.load(); }, 30000));
    EXPECT_EQ (ss (processor->getUpdateMessage()), "from an error page");
}

struct CapCase
{
    size_t bodyBytes;
    bool used;
};

class ProcessorUpdateReplyCap : public ProcessorUpdateCheck, public ::testing::WithParamInterface<CapCase> {};

TEST_P (ProcessorUpdateReplyCap, LongerThan64KiBIsAFailedCheck)
{
    const auto& c = GetParam();
    auto body = versionBody ("1.0.22", false);
    body.insert (1, R"("pad":")" + std::string (c.bodyBytes - body.size() - 9, 'x') + "\",");
    ASSERT_EQ (body.size(), c.bodyBytes);
    m.script ({ "GET", "/version", 200, body, 0, false, 2 });
    m.script ({ "GET", "/version", 200, "{}" }); // ends the checks
    UpdateStepGate gate (0);
    makeProcessor();

    // A used reply is followed by the next check; a failed one ends the checking.
    // An unused reply: the time in which a wrong use or a further check would show.
    tvtest::pumpMessagesUntil ([&] { return processor->updateAvailable.load() && versionRequests() >= 3; }, c.used ? 30000 : 1500);
    tvtest::pumpMessages (200);
    EXPECT_EQ (processor->updateAvailable.load(), c.used);
    EXPECT_EQ (versionRequests(), c.used ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P (Table, ProcessorUpdateReplyCap,
                          ::testing::Values (CapCase { 65536, true }, CapCase { 65537, false }, CapCase { 300000, false }));

TEST_F (ProcessorUpdateCheck, RequiredUpdateWhileStreamingStopsOnceAndRefusesStarts)
{
    m.script ({ "GET", "/version", 200, versionBody ("1.1.0", true), 0, false, 2 });
    m.script ({ "GET", "/version", 200, "{}" }); // ends the checks
    UpdateStepGate gate (0, false);
    makeProcessor();
    const auto sid = processor->studioId;

    processor->startStreaming();
    ASSERT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    // Start returns at once; the session thread opens the session at the service.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->signalingClient->getSessionId().isNotEmpty(); }, 30000));
    ASSERT_TRUE (m.session (ss (sid)).has_value());
    recorder.states.clear();

    gate.open();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->updateRequired.load() && versionRequests() >= 3; }, 30000));
    tvtest::pumpMessages (200);
    ASSERT_TRUE (m.waitForRequest ("DELETE", sessionPath (sid), std::chrono::seconds (30)).has_value());
    tvtest::pumpMessagesUntil ([&] { return processor->getConnectionState() == WebRTCState::Disconnected && ! m.session (ss (sid))
                                            && ! recorder.states.empty(); },
                               30000);
    tvtest::pumpMessages (200); // and the second required reply stops nothing

    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
    EXPECT_EQ (ss (processor->getLastStreamingErrorMessage()), "Update required to keep streaming.");
    EXPECT_EQ (countRequests ("DELETE", sessionPath (sid)), 1u); // the second required reply stops nothing
    EXPECT_FALSE (m.session (ss (sid)).has_value());
    ASSERT_FALSE (recorder.states.empty());
    EXPECT_EQ (recorder.states.front(), WebRTCState::Disconnected);
    for (auto s : recorder.states)
        EXPECT_EQ (s, WebRTCState::Disconnected);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);

    // Starts are refused from now on, before any request.
    m.clearRequests();
    recorder.states.clear();
    processor->startStreaming();
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Error);
    EXPECT_EQ (ss (processor->getLastStreamingErrorMessage()), "Update required to keep streaming.");
    EXPECT_EQ (recorder.states, (std::vector<WebRTCState> { WebRTCState::Error }));
    tvtest::pumpMessages (200);
    EXPECT_TRUE (m.requests().empty());
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
}

TEST_F (ProcessorUpdateCheck, RequiredUpdateWhileNotStreamingOnlyChangesTheMembers)
{
    m.script ({ "GET", "/version", 200, versionBody ("1.1.0", true, "Must update") });
    m.script ({ "GET", "/version", 200, "{}" }); // ends the checks (the steps take no time here)
    UpdateStepGate gate (0);
    makeProcessor();

    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->updateRequired.load(); }, 30000));
    tvtest::pumpMessagesUntil ([&] { return ! recorder.states.empty(); }, 5000);
    tvtest::pumpMessages (100); // and no stop runs
    EXPECT_EQ (recorder.states, (std::vector<WebRTCState> { WebRTCState::Disconnected }));
    EXPECT_TRUE (recorder.links.empty()); // no stop ran
    EXPECT_TRUE (processor->getLastStreamingErrorMessage().isEmpty());
    EXPECT_EQ (ss (processor->getUpdateMessage()), "Must update");
    EXPECT_EQ (m.requests().size(), versionRequests()); // nothing but version checks
}

TEST_F (ProcessorUpdateCheck, LaterReplyThatIsNotRequiredLiftsTheRefusal)
{
    m.script ({ "GET", "/version", 200, versionBody ("1.1.0", true) });
    m.script ({ "GET", "/version", 200, versionBody ("1.1.1", false) });
    m.script ({ "GET", "/version", 200, "{}" });
    UpdateStepGate gate (0);
    makeProcessor();

    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ss (processor->latestVersion) == "1.1.1"; }, 30000));
    EXPECT_TRUE (processor->updateAvailable.load());
    EXPECT_FALSE (processor->updateRequired.load());
    processor->startStreaming();
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
}

TEST_F (ProcessorUpdateCheck, DestroyedDuringTheFirstWaitEndsWithin100msWithoutARequest)
{
    UpdateStepGate gate (100000); // the real step: 100 ms
    makeProcessor();
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    processor->removeStreamingListener (&recorder);
    const auto start = Clock::now();
    processor.reset();
    const auto tookMs = msSince (start);

    // The check's thread finished at most the step it was in; the destructor as a whole did not wait
    // for the first check to come due.
    const auto lastStepAfterMs = std::chrono::duration_cast<std::chrono::milliseconds> (gate.lastStepEnd() - start).count();
    std::cout << "destroyed during the first wait in " << tookMs << " ms; last wait step ended "
              << lastStepAfterMs << " ms after the destructor began\n";
    EXPECT_LE (lastStepAfterMs, 100 + 10 * kTimingScale);
    EXPECT_LT (gate.steps(), 30);
    EXPECT_LT (tookMs, 1000);
    EXPECT_EQ (versionRequests(), 0u);
}

TEST_F (ProcessorUpdateCheck, DestroyedDuringASlowRequestAbortsIt)
{
    // The mock holds its reply for 8 s; the destructor aborts the transfer.
    m.script ({ "GET", "/version", 200, versionBody ("1.2.0", true), 8000 });
    UpdateStepGate gate (0);
    makeProcessor();
    ASSERT_TRUE (m.waitForRequest ("GET", "/version", std::chrono::seconds (30)).has_value());
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    processor->removeStreamingListener (&recorder);
    const auto start = Clock::now();
    processor.reset();
    const auto tookMs = msSince (start);
    std::cout << "destroyed during a slow version request in " << tookMs << " ms\n";
    EXPECT_LT (tookMs, 2000 * kTimingScale);
    tvtest::pumpMessages (200); // a result posted by mistake would reach a dead processor here
    EXPECT_TRUE (recorder.states.empty());
}

TEST_F (ProcessorUpdateCheck, AProcessorWhoseCheckingThreadIsRefusedWorksWithoutIt)
{
    tvtest::LoggerCapture log;
    {
        tvtest::RefusedThreadStarts refused;
        ASSERT_TRUE (refused.isActive());
        ASSERT_NO_THROW (makeProcessor());
    }
    ASSERT_NE (processor, nullptr);
    EXPECT_TRUE (log.contains ("Update check: thread could not be started")) << log.lines().joinIntoString ("\n");
    processor->removeStreamingListener (&recorder);
    processor.reset();
}
