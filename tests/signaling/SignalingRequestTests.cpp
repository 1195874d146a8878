// Every request the signaling client sends, as the mock service receives it over verified HTTPS:
// method, raw target, headers, body, time-outs, TLS failures, the session control token, the
// listener offer's replies, id escaping and redirects.

#include "SignalingTestSupport.h"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace sigtest;
using tvtest::Json;
using tvtest::RecordedRequest;
using tvtest::ScriptedReply;

namespace
{
// Studio id used by the request tests. It is also the path segment expected in their targets.
constexpr const char* kSid = "studio-1";

// Returns the token the mock issued for the session, or an empty string when the mock has no such
// session, so callers can ASSERT on emptiness.
std::string tokenOf (const tvtest::MockSignalingService& m, const std::string& sid)
{
    const auto s = m.session (sid);
    return s ? s->token : std::string();
}

void expectHeaders (const RecordedRequest& r, bool contentType, const std::string& token, const std::string& what)
{
    SCOPED_TRACE (what);
    if (contentType)
        EXPECT_EQ (r.header ("Content-Type").value_or ("<none>"), "application/json");
    else
        EXPECT_FALSE (r.hasHeader ("Content-Type"));

    if (token.empty())
        EXPECT_FALSE (r.hasHeader ("X-Session-Token"));
    else
        EXPECT_EQ (r.header ("X-Session-Token").value_or ("<none>"), token);
}
} // namespace

//==============================================================================
TEST_F (SignalingTest, EveryRequestHasItsMethodTargetHeadersAndBody)
{
    auto client = makeClient();

    // The token request comes first: the rows after it that carry the token compare against it.
    client->fetchSessionControlToken (kSid);
    const auto token = tokenOf (m, kSid);
    ASSERT_FALSE (token.empty());
    // The stored header is the full line "X-Session-Token: " plus the token the mock issued.
    ASSERT_EQ (ss (client->getSessionControlHeader()), "X-Session-Token: " + token);
    {
        const auto log = m.requests();
        ASSERT_EQ (log.size(), 1u);
        EXPECT_EQ (log[0].method, "POST");
        EXPECT_EQ (log[0].target, "/session/control-token");
        // The token request sends JSON but no token of its own.
        expectHeaders (log[0], true, {}, "control-token");
        EXPECT_EQ (log[0].json(), Json::object().set ("studioId", kSid));
    }

    // The CRLF line ends check that the SDP goes into the JSON body unchanged.
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
    struct Row
    {
        const char* name;
        std::function<void (SignalingClient&)> trigger;
        std::string method;
        std::string target;
        bool contentType;
        bool carriesToken;
        // When rawBody is set, it is compared as exact text and takes precedence over json, as in
        // the create row whose body is literally "{}".
        std::optional<Json> json; // nullopt: the body must be empty
        const char* rawBody = nullptr;
    };

    // Across the rows: deletes send neither a content type nor a body. Pause, resume, update and
    // the session delete carry the token. Offers, ICE and create don't. An update with an empty
    // version and host omits both keys, and an offer with no candidates sends an empty array.
    const std::vector<Row> rows {
        { "listener offer",
          [&] (SignalingClient& c) { c.uploadListenerOffer (kSid, "L1", js (sdp), { "candidate:1", "candidate:2" }, 300); },
          "POST", "/session/studio-1/listener/L1/offer", true, false,
          Json::object().set ("offer", sdp).set ("iceCandidates", Json::stringArray ({ "candidate:1", "candidate:2" }))
              .set ("bufferMs", 300) },
        { "listener offer without candidates",
          [&] (SignalingClient& c) { c.uploadListenerOffer (kSid, "L2", js (sdp), {}, 0); },
          "POST", "/session/studio-1/listener/L2/offer", true, false,
          Json::object().set ("offer", sdp).set ("iceCandidates", Json::array()).set ("bufferMs", 0) },
        { "delete listener", [] (SignalingClient& c) { c.deleteListener (kSid, "L1"); },
          "DELETE", "/session/studio-1/listener/L1", false, false, std::nullopt },
        { "pause", [] (SignalingClient& c) { c.pauseSession (kSid); },
          "POST", "/session/studio-1/pause", true, true, std::nullopt },
        { "resume", [] (SignalingClient& c) { c.resumeSession (kSid); },
          "POST", "/session/studio-1/resume", true, true, std::nullopt },
        { "session update", [] (SignalingClient& c) { c.updateSessionBuffer (kSid, 250, "1.0.21", "Bitwig Studio"); },
          "POST", "/session/update", true, true,
          Json::object().set ("studioId", kSid).set ("bufferMs", 250).set ("pluginVersion", "1.0.21")
              .set ("daw", "Bitwig Studio") },
        { "session update without version and host", [] (SignalingClient& c) { c.updateSessionBuffer (kSid, 0, {}, {}); },
          "POST", "/session/update", true, true, Json::object().set ("studioId", kSid).set ("bufferMs", 0) },
        { "create session", [] (SignalingClient& c) { c.createSession(); },
          "POST", "/session/create", true, false, std::nullopt, "{}" },
        { "session offer", [&] (SignalingClient& c) { c.uploadOffer (kSid, js (sdp)); },
          "POST", "/session/studio-1/offer", true, false, Json::object().set ("offer", sdp) },
        { "session ICE candidate",
          [] (SignalingClient& c) { c.uploadIceCandidate (kSid, js ("candidate:1 1 udp \"q\" back\\slash")); },
          "POST", "/session/studio-1/ice", true, false,
          Json::object().set ("candidate", "candidate:1 1 udp \"q\" back\\slash") },
        { "delete session", [] (SignalingClient& c) { c.deleteSession (kSid); },
          "DELETE", "/session/studio-1", false, true, std::nullopt },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Clearing before each row means the log holds exactly that row's single request.
        m.clearRequests();
        row.trigger (*client);
        // The trigger only queues a job, so the request is checked after the worker is idle.
        client->waitForPendingJob (30000);

        const auto log = m.requests();
        ASSERT_EQ (log.size(), 1u);
        const auto& r = log[0];
        EXPECT_EQ (r.method, row.method);
        EXPECT_EQ (r.target, row.target);
        // Only rows that carry the token compare against it. The others require the header to be
        // absent.
        expectHeaders (r, row.contentType, row.carriesToken ? token : std::string(), row.name);
        if (row.rawBody != nullptr)
            EXPECT_EQ (r.body, row.rawBody);
        else if (row.json)
            EXPECT_EQ (r.json(), *row.json) << r.body;
        else
            EXPECT_EQ (r.body, "");
    }

    // The poll's two GETs: the listener list, then the answer of a listener that has answered.
    // (The session delete above removed the session: a listener joining makes it again.)
    m.clearRequests();
    // The listener plus its answer make the poll issue both of its GET kinds.
    m.addListener (kSid, "L9");
    m.postAnswer (kSid, "L9", "v=0 answer", Strings { "candidate:9" });
    client->pollForListeners (kSid);
    // The answer GET follows a list GET that saw L9, so both kinds are in the log once it arrives.
    ASSERT_TRUE (m.waitForRequest ("GET", "/session/studio-1/listener/L9/answer", milliseconds (30000)));
    client->stopPolling();
    client->waitForPendingJob (30000);

    const auto log = m.requests();
    int lists = 0, answers = 0;
    // Every poll request is a bare GET with no content type, no token and no body. The list may
    // repeat before stopPolling, but the answer is fetched once.
    for (const auto& r : log)
    {
        EXPECT_EQ (r.method, "GET");
        expectHeaders (r, false, {}, r.target);
        EXPECT_EQ (r.body, "");
        if (r.target == "/session/studio-1")
            ++lists;
        else if (r.target == "/session/studio-1/listener/L9/answer")
            ++answers;
        else
            ADD_FAILURE() << "unexpected " << r.target;
    }
    EXPECT_GE (lists, 1);
    EXPECT_EQ (answers, 1);
}

//==============================================================================
// Each request's time-out, shown against replies the mock holds back for 8 s. One client per row so
// that the rows run side by side.
TEST_F (SignalingTest, RequestTimeOutsAreFiveSecondsAndTwoForTheAnswer)
{
    // 8 s is longer than every time-out being tested, so each request ends by its own time-out,
    // never by a reply.
    constexpr int kHoldMs = 8000;
    struct Row
    {
        const char* name;
        std::string method, path;
        std::function<void (SignalingClient&)> trigger;
    };
    const std::vector<Row> jobRows {
        { "listener offer", "POST", "/session/t-offer/listener/L/offer",
          [] (SignalingClient& c) { c.uploadListenerOffer ("t-offer", "L", "v=0", {}, 0); } },
        { "delete listener", "DELETE", "/session/t-dl/listener/L", [] (SignalingClient& c) { c.deleteListener ("t-dl", "L"); } },
        { "pause", "POST", "/session/t-pause/pause", [] (SignalingClient& c) { c.pauseSession ("t-pause"); } },
        { "resume", "POST", "/session/t-resume/resume", [] (SignalingClient& c) { c.resumeSession ("t-resume"); } },
        { "session update", "POST", "/session/update", [] (SignalingClient& c) { c.updateSessionBuffer ("t-upd", 0, {}, {}); } },
        { "create session", "POST", "/session/create", [] (SignalingClient& c) { c.createSession(); } },
        { "session offer", "POST", "/session/t-so/offer", [] (SignalingClient& c) { c.uploadOffer ("t-so", "v=0"); } },
        { "session ICE", "POST", "/session/t-ice/ice", [] (SignalingClient& c) { c.uploadIceCandidate ("t-ice", "c"); } },
        { "delete session", "DELETE", "/session/t-ds", [] (SignalingClient& c) { c.deleteSession ("t-ds"); } },
    };

    for (const auto& row : jobRows)
        m.script ({ row.method, row.path, 0, {}, kHoldMs });
    // The token, list and answer requests get the same 8 s hold as the job rows.
    m.script ({ "POST", "/session/control-token", 0, {}, kHoldMs });
    m.script ({ "GET", "/session/t-list", 0, {}, kHoldMs });
    m.script ({ "GET", "/session/t-ans/listener/A/answer", 0, {}, kHoldMs });
    m.addListener ("t-ans", "A");
    m.postAnswer ("t-ans", "A", "v=0 answer", Strings { "candidate:1" });

    std::vector<std::unique_ptr<SignalingClient>> clients;
    // Nine job rows plus three more clients, at indices 9, 10 and 11, for the token fetch, the
    // list poll and the answer poll.
    for (size_t i = 0; i < jobRows.size() + 3; ++i)
        clients.push_back (makeClient());

    const auto start = Clock::now();
    for (size_t i = 0; i < jobRows.size(); ++i)
        jobRows[i].trigger (*clients[i]);

    auto& tokenClient = *clients[jobRows.size()];
    Clock::time_point tokenDone;
    // The token fetch returns only after its reply or time-out, so it runs on its own thread.
    // join() below orders the write of tokenDone before it is read.
    std::thread tokenThread ([&] { tokenClient.fetchSessionControlToken ("t-token"); tokenDone = Clock::now(); });

    auto& listClient = *clients[jobRows.size() + 1];
    auto& answerClient = *clients[jobRows.size() + 2];
    listClient.pollForListeners ("t-list");
    answerClient.pollForListeners ("t-ans");

    for (size_t i = 0; i < jobRows.size(); ++i)
    {
        SCOPED_TRACE (jobRows[i].name);
        // The 10 s wait would outlast the 8 s hold, so a request that didn't time out would show
        // up as a wait above 6500 ms.
        clients[i]->waitForPendingJob (kHoldMs + 2000);
        const auto ms = msBetween (start, Clock::now());
        EXPECT_GE (ms, 4900);
        EXPECT_LT (ms, 6500);
        // Exactly one request was made, so a timed-out job is not retried.
        EXPECT_EQ (m.requestsTo (jobRows[i].method, jobRows[i].path).size(), 1u);
    }
    tokenThread.join();
    EXPECT_GE (msBetween (start, tokenDone), 4900);
    EXPECT_LT (msBetween (start, tokenDone), 6500);

    // The list GET times out after 5 s; the next one follows at once (the first cycle skips its wait).
    // The mock stamps a request when it has read its head, after the TLS handshake, which on a loaded
    // machine takes longer for the first connection: hence the lower bounds' slack.
    const auto lists = waitForCount ("GET", "/session/t-list", 2, 30000);
    ASSERT_GE (lists.size(), 2u);
    EXPECT_GE (msBetween (lists[0].time, lists[1].time), 4500);
    EXPECT_LT (msBetween (lists[0].time, lists[1].time), 6500);

    // The answer GET times out after 2 s, then the next try follows 500 ms later.
    const auto tries = waitForCount ("GET", "/session/t-ans/listener/A/answer", 2, 30000);
    ASSERT_GE (tries.size(), 2u);
    // 2 s for the time-out plus the 500 ms gap puts the second try about 2500 ms after the first.
    // The 2100–3500 ms bounds allow for handshake time.
    EXPECT_GE (msBetween (tries[0].time, tries[1].time), 2100);
    EXPECT_LT (msBetween (tries[0].time, tries[1].time), 3500);

    listClient.stopPolling();
    answerClient.stopPolling();
    // Destroys the remaining clients while some of their transfers may still be held by the mock.
    clients.clear();
}

//==============================================================================
TEST_F (SignalingTest, TlsFailsWithAnUntrustedCaAndWithTheWrongHostName)
{
    // curl's own text for a failed peer verification. The client's failure line must contain it.
    const juce::String peerText (curl_easy_strerror (CURLE_PEER_FAILED_VERIFICATION));

    // Runs a token fetch and a poll on a fresh client under the current CA and URL settings. Both
    // must fail before any request is sent, and the failure lines must appear.
    auto expectRefused = [&] (const std::string& what)
    {
        SCOPED_TRACE (what);
        // Counts are taken before the run, because the log keeps lines from earlier calls in the
        // same test.
        const int before = logCount ("Signaling: curl GET failed: " + peerText);
        const int pollFailuresBefore = logCount ("poll failed status=-1");
        Recorder rec;
        {
            auto client = makeClient (&rec);
            client->fetchSessionControlToken ("tls-1");
            EXPECT_EQ (client->getSessionControlHeader(), "");
            client->pollForListeners ("tls-1");
            // Waits until the poll has failed at least once more than before this call.
            EXPECT_TRUE (tvtest::pumpMessagesUntil ([&] { return logCount ("poll failed status=-1") > pollFailuresBefore; }, 30000));
            client->stopPolling();
            client->waitForPendingJob (30000);
        }
        EXPECT_GE (logCount ("Signaling: curl GET failed: " + peerText), before + 1);
        // At least one is enough, because after the first call the earlier line is still counted.
        EXPECT_GE (logCount ("Signaling: control-token failed status=-1"), 1);
    };

    // An untrusted CA: the mock's certificate chains to a CA we do not trust.
    m.clearRequests();
    // Set before makeClient, so the client made inside expectRefused uses the CA that doesn't
    // match the mock.
    tv::testing::setCaBundlePath (m.untrustedCaFile());
    expectRefused ("untrusted CA");
    // With the handshake refused, the mock never read a request head, so nothing was recorded.
    EXPECT_TRUE (m.requests().empty()) << "nothing may reach the service over a refused connection";

    // The right CA but a certificate for another name.
    tvtest::MockSignalingService::Options options;
    // The second mock's certificate names only localhost. The test expects its base URL's host not
    // to match that name, so the connection is refused even with the right CA.
    options.certNames = { "DNS:localhost" };
    tvtest::MockSignalingService other (options);
    tv::testing::setServiceBaseUrl (js (other.baseUrl()));
    tv::testing::setCaBundlePath (other.caFile());
    expectRefused ("wrong host name");
    EXPECT_TRUE (other.requests().empty());

    // And the proper pair works.
    tv::testing::setServiceBaseUrl (js (m.baseUrl()));
    tv::testing::setCaBundlePath (m.caFile());
    auto client = makeClient();
    client->fetchSessionControlToken ("tls-1");
    EXPECT_NE (client->getSessionControlHeader(), "");
}

//==============================================================================
TEST_F (SignalingTest, ControlTokenCases)
{
    auto client = makeClient();

    // Before any token: pause, resume and the update carry only the content type.
    client->pauseSession ("tok-1");
    client->resumeSession ("tok-1");
    client->updateSessionBuffer ("tok-1", 100, {}, {});
    client->waitForPendingJob (30000);
    for (const auto& r : m.requests())
        expectHeaders (r, true, {}, r.target);
    EXPECT_EQ (m.requests().size(), 3u);

    // An empty studio id sends nothing.
    m.clearRequests();
    // An empty studio id makes no request and leaves the header empty.
    client->fetchSessionControlToken ({});
    EXPECT_TRUE (m.requests().empty());
    EXPECT_EQ (client->getSessionControlHeader(), "");

    client->fetchSessionControlToken ("tok-1");
    const auto token = tokenOf (m, "tok-1");
    ASSERT_FALSE (token.empty());
    const auto header = "X-Session-Token: " + token;
    EXPECT_EQ (ss (client->getSessionControlHeader()), header);
    EXPECT_EQ (logCount ("Signaling: session control token obtained"), 1);

    struct Row
    {
        const char* name;
        int status;
        std::string body;
        const char* logLine; // nullptr: nothing about the token is logged
    };
    // Every row must leave the earlier token in place. Failures, bodies without a usable token,
    // and tokens with CR, LF, blank, tab, non-ASCII or DEL characters are all refused. Such
    // characters could split or alter the header line.
    const std::vector<Row> rows {
        { "200 empty body", 200, "", nullptr },
        { "200 not JSON", 200, "token=abc", nullptr },
        { "200 empty token", 200, R"({"token":""})", nullptr },
        { "200 no token", 200, R"({"other":"x"})", nullptr },
        { "500", 500, R"({"token":"from-500"})", "Signaling: control-token failed status=500" },
        { "CRLF injection", 200, R"({"token":"abc\r\nX-Evil: 1"})", "control token rejected" },
        { "blank", 200, R"({"token":"abc def"})", "control token rejected" },
        { "tab", 200, R"({"token":"abc\tdef"})", "control token rejected" },
        { "non-ASCII", 200, R"({"token":"abc\u00fc"})", "control token rejected" },
        { "DEL", 200, R"({"token":"abc\u007f"})", "control token rejected" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Only lines appended during this row are compared, taken as the tail after the earlier
        // snapshot.
        const auto before = logLines();
        m.script ({ "POST", "/session/control-token", row.status, row.body });
        client->fetchSessionControlToken ("tok-1");
        EXPECT_EQ (ss (client->getSessionControlHeader()), header);

        const auto after = logLines();
        juce::StringArray added;
        for (int i = before.size(); i < after.size(); ++i)
            added.add (after[i]);
        if (row.logLine == nullptr)
        {
            // A 200 reply without a usable token is ignored with no log line at all.
            EXPECT_TRUE (added.isEmpty()) << added.joinIntoString ("\n");
        }
        else
        {
            ASSERT_EQ (added.size(), 1) << added.joinIntoString ("\n");
            // Each refusal is logged at error level, as a single line.
            EXPECT_TRUE (added[0].contains ("[Torvel Vey ERROR]"));
            EXPECT_TRUE (added[0].contains (row.logLine)) << added[0];
        }
    }

    // The injected header never went out.
    m.clearRequests();
    // The pause after all the refusals carries the first token and no forged header.
    client->pauseSession ("tok-1");
    client->waitForPendingJob (30000);
    ASSERT_EQ (m.requests().size(), 1u);
    EXPECT_FALSE (m.requests()[0].hasHeader ("X-Evil"));
    EXPECT_EQ (m.requests()[0].header ("X-Session-Token").value_or (""), token);

    // The token outlives reset and a new session.
    client->startWithStudioId ("tok-1");
    client->reset();
    client->startWithStudioId ("tok-1");
    m.clearRequests();
    client->pauseSession ("tok-1");
    client->resumeSession ("tok-1");
    client->waitForPendingJob (30000);
    const auto log = m.requests();
    ASSERT_EQ (log.size(), 2u);
    for (const auto& r : log)
        EXPECT_EQ (r.header ("X-Session-Token").value_or (""), token);
    // The mock accepted the pause and then the resume, so the session ends up unpaused.
    EXPECT_FALSE (m.session ("tok-1")->paused) << "the mock accepted both with the token";
    // Two successful pauses in total: the one above and the one just made.
    EXPECT_EQ (countLines (logLines(), "pauseSession status=200"), 2);

    // A later token replaces the earlier one.
    m.script ({ "POST", "/session/control-token", 200, R"({"token":"second-token-42"})" });
    client->fetchSessionControlToken ("tok-1");
    EXPECT_EQ (client->getSessionControlHeader(), "X-Session-Token: second-token-42");

    // The client is destroyed before the scan, so lines written during shutdown are checked too.
    client.reset();

    // No log line, neither the captured ones nor the file, shows a token.
    for (const auto& secret : { juce::String (token), juce::String ("second-token-42") })
    {
        for (const auto& line : logLines())
            EXPECT_FALSE (line.contains (secret)) << line;
        for (const auto& line : tvtest::readLogLines())
            EXPECT_FALSE (line.contains (secret)) << line;
    }
}

//==============================================================================
// The start's token request, given an abort that may only end it before it has gone out: once the
// service has it, the abort is ignored and the token arrives; said so by the return value.
TEST_F (SignalingTest, AControlTokenRequestThatHasGoneOutIsNotCutShort)
{
    auto client = makeClient();
    // The reply is held 1500 ms, so the abort below is set while the request is already at the
    // service.
    m.script ({ "POST", "/session/control-token", 0, {}, 1500 });
    std::atomic<bool> abort { false };
    // Sets the abort flag only once the mock has received the request, that is, after it has gone
    // out.
    std::thread aborter ([&]
    {
        m.waitForRequest ("POST", "/session/control-token", std::chrono::seconds (30));
        abort = true;
    });
    const auto start = Clock::now();
    // The third argument limits the abort to before sending. The call returns sent as true and
    // keeps the token even though the flag was set mid-transfer.
    EXPECT_TRUE (client->fetchSessionControlToken ("cut-1", &abort, true).sent);
    aborter.join();
    // At least 1400 ms: the hold was waited out, with slack for timing.
    EXPECT_GE (msBetween (start, Clock::now()), 1400);
    EXPECT_FALSE (tokenOf (m, "cut-1").empty());
    EXPECT_EQ (ss (client->getSessionControlHeader()), "X-Session-Token: " + tokenOf (m, "cut-1"));

    // Without that restriction the same abort ends it at once.
    m.script ({ "POST", "/session/control-token", 0, {}, 1500 });
    // Set from the start and passed without the third argument, so the call returns in under 1000
    // ms although the reply is held 1500 ms.
    std::atomic<bool> abortNow { true };
    const auto again = Clock::now();
    client->fetchSessionControlToken ("cut-2", &abortNow);
    EXPECT_LT (msBetween (again, Clock::now()), 1000);
}

TEST_F (SignalingTest, ListenerOfferRepliesEitherReportTheServiceCodeOrLogTheFailure)
{
    struct Row
    {
        const char* name;
        int status;
        std::string body;
        const char* postedCode; // nullptr: nothing posted
        bool failedLine;
    };
    // Only the two known codes in a 403 body are posted to the recorder. Any other 403, a 500, or
    // an unreadable body logs a failure line with the raw body. A 200 does neither.
    const std::vector<Row> rows {
        { "403 session_in_use", 403, R"({"error":"session_in_use"})", "session_in_use", false },
        { "403 unavailable", 403, R"({"error":"service_temporarily_unavailable"})", "service_temporarily_unavailable", false },
        { "403 other code", 403, R"({"error":"listener_gone"})", nullptr, true },
        { "403 empty body", 403, "", nullptr, true },
        { "403 not JSON", 403, "forbidden", nullptr, true },
        { "500", 500, "boom", nullptr, true },
        { "200", 200, R"({"ok":true})", nullptr, false },
    };

    Recorder rec;
    auto client = makeClient (&rec);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        rec.errors.clear();
        m.script ({ "POST", "/session/off-1/listener/L/offer", row.status, row.body });
        const int failedBefore = logCount ("Signaling: uploadListenerOffer failed: ");
        client->uploadListenerOffer ("off-1", "L", "v=0", { "c" }, 0);
        client->waitForPendingJob (30000);
        ASSERT_TRUE (tvtest::pumpPostedMessages());

        // Every reply, whatever its status, logs its status line.
        EXPECT_GE (logCount ("Signaling: uploadListenerOffer status=" + juce::String (row.status)), 1);
        if (row.postedCode != nullptr)
        {
            EXPECT_EQ (rec.errors, std::vector<std::string> { row.postedCode });
        }
        else
        {
            EXPECT_TRUE (rec.errors.empty());
        }

        // Counted as a difference, so each row adds exactly one failure line or none.
        EXPECT_EQ (logCount ("Signaling: uploadListenerOffer failed: ") - failedBefore, row.failedLine ? 1 : 0);
        if (row.failedLine)
        {
            // Takes the newest failure line, which belongs to this row.
            juce::String last;
            for (const auto& line : logLines())
                if (line.contains ("uploadListenerOffer failed: "))
                    last = line;
            EXPECT_EQ (last, "[Torvel Vey ERROR] Signaling: uploadListenerOffer failed: " + js (row.body));
        }
    }
    // Each row ran the offer job exactly once, so the count equals the number of rows.
    EXPECT_EQ (logCount ("Signaling: runJob executing job 7 (uploadListenerOffer)"), static_cast<int> (rows.size()));
}

//==============================================================================
TEST_F (SignalingTest, SdpWithQuotesBackslashesCrlfAndNonAsciiRoundTripsExactly)
{
    // The SDP mixes quotes, backslashes, CRLF, a tab and multi-byte UTF-8 text. All of it must
    // cross JSON encoding without change.
    const std::string sdp = "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=\"quoted\" and back\\slash\\\\\r\n"
                            "i=caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5 tab\there\r\n";
    // One candidate is itself JSON text with an escaped backslash, which tests escaping inside
    // escaping.
    const std::vector<std::string> candidates { "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host",
                                                "{\"candidate\":\"a\\\\b\",\"sdpMid\":\"0\"}",
                                                "\xc3\xbc" };

    Recorder rec;
    auto client = makeClient (&rec);
    juce::StringArray jc;
    for (const auto& c : candidates)
        jc.add (js (c));

    m.addListener ("sdp-1", "L");
    client->uploadListenerOffer ("sdp-1", "L", js (sdp), jc, 120);
    client->waitForPendingJob (30000);
    // The mock reads the stored offer back, so the comparison covers both the encoding and the
    // mock's decoding.
    const auto offer = m.readOffer ("sdp-1", "L");
    ASSERT_TRUE (offer);
    EXPECT_EQ (offer->offer, sdp);
    EXPECT_EQ (offer->iceCandidates, candidates);
    EXPECT_EQ (offer->bufferMs.asInt(), 120);

    // The session ICE body too.
    client->uploadIceCandidate ("sdp-1", js (candidates[1]));
    client->waitForPendingJob (30000);
    const auto session = m.session ("sdp-1");
    ASSERT_TRUE (session);
    // The session's ICE list holds exactly this one candidate, with its text unchanged.
    EXPECT_EQ (session->raw["ice"].asStringArray(), std::vector<std::string> { candidates[1] });

    // And the answer the other way.
    m.postAnswer ("sdp-1", "L", sdp, candidates);
    client->pollForListeners ("sdp-1");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! rec.answers.empty(); }, 30000));
    client->stopPolling();
    EXPECT_EQ (rec.answers[0].listenerId, "L");
    EXPECT_EQ (rec.answers[0].sdp, sdp);
    EXPECT_EQ (rec.answers[0].candidates, candidates);
}

//==============================================================================
TEST_F (SignalingTest, IdsGoIntoPathsAsOneEscapedSegment)
{
    struct Row
    {
        std::string id;
        std::string segment;
    };
    // Each id fills one path segment. Reserved characters, spaces and UTF-8 bytes become uppercase
    // percent escapes, and "%" itself is escaped. Unreserved characters and dots inside an id are
    // kept, so "%2F" becomes "%252F" while ".a." stays as it is.
    const std::vector<Row> rows {
        { "abc-123", "abc-123" },
        { "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e" },
        { "a/b", "a%2Fb" },
        { "a?b#c", "a%3Fb%23c" },
        { "a b", "a%20b" },
        { "%2F", "%252F" },
        { "\xc3\xbc", "%C3%BC" },
        { "a_b~c", "a_b~c" },
        { "a.b", "a.b" },
        { ".a.", ".a." },
        { "v1.0..2", "v1.0..2" },
    };

    auto client = makeClient();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        m.clearRequests();
        const auto id = js (row.id);

        // As the session id.
        client->pauseSession (id);
        // As a listener id.
        client->deleteListener ("s", id);
        client->uploadListenerOffer ("s", id, "v=0", {}, 0);
        client->waitForPendingJob (30000);

        std::vector<std::string> targets;
        for (const auto& r : m.requests())
            targets.push_back (r.method + " " + r.target);

        // The same id, used once as the session and twice as a listener, must escape the same way
        // each time.
        const std::vector<std::string> expected { "POST /session/" + row.segment + "/pause",
                                                  "DELETE /session/s/listener/" + row.segment,
                                                  "POST /session/s/listener/" + row.segment + "/offer" };
        EXPECT_EQ (targets, expected);
        // The mock answers 400 to any escaping but the right one.
        EXPECT_EQ (logCount ("Signaling: uploadListenerOffer status=400"), 0);
        EXPECT_EQ (logCount ("Signaling: pauseSession status=400"), 0);
    }

    // Ids that can't name a path segment, as listener id or as session id, are skipped with a log line.
    for (const char* bad : { "", ".", "..", "..." })
    {
        SCOPED_TRACE (bad);
        m.clearRequests();
        const int before = logCount ("unusable listener id");
        const int beforeSession = logCount ("unusable session id");
        client->deleteListener ("s", bad);
        client->uploadListenerOffer ("s", bad, "v=0", {}, 0);
        client->pauseSession (bad);
        client->resumeSession (bad);
        client->deleteListener (bad, "L");
        client->pollForListeners (bad);
        client->waitForPendingJob (30000);
        EXPECT_TRUE (m.requests().empty());
        // The delete and the offer use the bad id as a listener id. Pause, resume, the listener
        // delete and the poll use it as a session id, which gives 2 and 4.
        EXPECT_EQ (logCount ("unusable listener id") - before, 2);
        EXPECT_EQ (logCount ("unusable session id") - beforeSession, 4);
    }
}

TEST_F (SignalingTest, PollEscapesSessionAndListenerIdsAndSkipsDotIds)
{
    Recorder rec;
    auto client = makeClient (&rec);
    // "a/b c" must become "a%2Fb%20c" both in the list request and in each answer request.
    const std::string sid = "a/b c";
    for (const char* lid : { "x/y", "..", "\xc3\xbc?" })
    {
        m.addListener (sid, lid);
        m.postAnswer (sid, lid, "v=0 answer", Strings { "candidate:1" });
    }
    client->pollForListeners (js (sid));
    // Two answers are awaited because the ".." listener never gets one.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.answers.size() >= 2; }, 30000));
    client->stopPolling();
    client->waitForPendingJob (30000);

    EXPECT_GE (m.requestsTo ("GET", "/session/a%2Fb%20c").size(), 1u);
    EXPECT_EQ (m.requestsTo ("GET", "/session/a%2Fb%20c/listener/x%2Fy/answer").size(), 1u);
    EXPECT_EQ (m.requestsTo ("GET", "/session/a%2Fb%20c/listener/%C3%BC%3F/answer").size(), 1u);
    // No target contains an escaped dot, so ".." was skipped rather than escaped.
    for (const auto& r : m.requests())
        EXPECT_EQ (r.target.find ("%2E"), std::string::npos) << r.target;

    ASSERT_EQ (rec.answers.size(), 2u);
    EXPECT_EQ (rec.answers[0].listenerId, "x/y");
    EXPECT_EQ (rec.answers[1].listenerId, "\xc3\xbc?");
    // The skip is logged once per poll run, even though the list is fetched repeatedly.
    EXPECT_EQ (logCount ("Signaling: skipping listener with unusable id '..'"), 1) << "logged once per run";
    // The skipped listener is not counted among the registered ones.
    EXPECT_EQ (client->registeredListenerCount.load(), 2);
}

//==============================================================================
TEST_F (SignalingTest, RequestsWithTheTokenDoNotFollowRedirects)
{
    auto client = makeClient();
    client->fetchSessionControlToken ("redir");
    ASSERT_NE (client->getSessionControlHeader(), "");

    const std::map<std::string, std::string> elsewhere { { "Location", m.baseUrl() + "/elsewhere" } };
    // Each of these five requests gets a 307 to /elsewhere on the same mock.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>> {
             { "POST", "/session/redir/pause" }, { "POST", "/session/redir/resume" },
             { "POST", "/session/update" }, { "DELETE", "/session/redir" }, { "GET", "/session/redir" } })
    {
        ScriptedReply reply { method, path, 307 };
        reply.headers = elsewhere;
        reply.times = -1;
        m.script (reply);
    }

    client->pauseSession ("redir");
    client->resumeSession ("redir");
    client->updateSessionBuffer ("redir", 0, {}, {});
    client->deleteSession ("redir");
    client->pollForListeners ("redir");
    // The poll's list GET also fails with the 307 as its status.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return logCount ("poll failed status=307") >= 1; }, 30000));
    client->stopPolling();
    client->waitForPendingJob (30000);

    // The 307 is reported as the result, so the redirect was not followed.
    EXPECT_EQ (logCount ("Signaling: pauseSession status=307"), 1);
    EXPECT_EQ (logCount ("Signaling: resumeSession status=307"), 1);
    // Nothing reached /elsewhere by any method.
    EXPECT_TRUE (m.requestsTo ("GET", "/elsewhere").empty());
    EXPECT_TRUE (m.requestsTo ("POST", "/elsewhere").empty());
    EXPECT_TRUE (m.requestsTo ("DELETE", "/elsewhere").empty());
}

//==============================================================================
TEST_F (SignalingTest, RepliesOverOneMebibyteFailAsATransferFailure)
{
    constexpr size_t kMiB = 1024 * 1024;
    struct Row
    {
        const char* name;
        size_t bodySize;
        long expectedStatus;
    };
    // Exactly 1 MiB is still read and gives the reply's own 500. One byte more makes the transfer
    // fail, logged as status -1.
    const std::vector<Row> rows { { "exactly 1 MiB", kMiB, 500 }, { "one byte over", kMiB + 1, -1 },
                                  { "far over", 3 * kMiB, -1 } };

    Recorder rec;
    auto client = makeClient (&rec);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // A POST (the offer) and a GET (the poll's list request) with the same oversized reply.
        m.script ({ "POST", "/session/big/listener/L/offer", 500, std::string (row.bodySize, 'x') });
        const int before = logCount ("Signaling: uploadListenerOffer status=" + juce::String (row.expectedStatus));
        client->uploadListenerOffer ("big", "L", "v=0", {}, 0);
        client->waitForPendingJob (30000);
        EXPECT_EQ (logCount ("Signaling: uploadListenerOffer status=" + juce::String (row.expectedStatus)) - before, 1);

        // {"listeners":{}} is 16 characters, so padding with bodySize - 16 blanks makes the whole
        // body exactly bodySize bytes.
        m.script ({ "GET", "/session/big", 200, R"({"listeners":{}})" + std::string (row.bodySize - 16, ' ') });
        const int cyclesBefore = logCount ("immediate first poll");
        const int failuresBefore = logCount ("Signaling: poll failed status=-1 (1 seguidos)");
        // Reset so that a failure in this row is logged as the first in a row, which is the line
        // counted here.
        client->consecutivePollFailures = 0;
        client->pollForListeners ("big");
        // Waits until one poll cycle has run, so its list GET has finished or failed.
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return logCount ("immediate first poll") > cyclesBefore; }, 30000));
        client->stopPolling();
        client->waitForPendingJob (30000);
        EXPECT_EQ (logCount ("Signaling: poll failed status=-1 (1 seguidos)") - failuresBefore,
                   row.expectedStatus == -1 ? 1 : 0);
    }
}

TEST_F (SignalingTest, ServiceTextsAreLoggedOnOneLineCutShortAndEscaped)
{
    Recorder rec;
    auto client = makeClient (&rec);

    // A reply that tries to forge a log line of its own, then runs on for 10000 characters.
    const std::string forged = "bad\r\n2026-01-01T00:00:00.000+00:00 [Torvel Vey] forged\tline\x01\\" + std::string (10000, 'y');
    m.script ({ "POST", "/session/esc/listener/L/offer", 500, forged });
    client->uploadListenerOffer ("esc", "L", "v=0", {}, 0);
    client->waitForPendingJob (30000);

    juce::String line;
    for (const auto& l : logLines())
        if (l.contains ("uploadListenerOffer failed: "))
            line = l;
    ASSERT_TRUE (line.isNotEmpty());
    EXPECT_FALSE (line.containsAnyOf ("\r\n\t\x01"));
    EXPECT_TRUE (line.startsWith ("[Torvel Vey ERROR] Signaling: uploadListenerOffer failed: bad\\r\\n2026-01-01T00:00:00.000+00:00 "
                                  "[Torvel Vey] forged\\tline\\u0001\\\\yyy"));
    // The text is cut so the line stays under 500 characters.
    EXPECT_LT (line.length(), 500);
    // 10061 is the raw reply's length: 61 characters before the 10000 y's, counted before
    // escaping.
    EXPECT_TRUE (line.endsWith ("... (10061 characters)")) << line;

    // Listener ids from the list reply go through the same cleaning.
    const std::string lid = "evil\nid";
    m.addListener ("esc", lid);
    client->pollForListeners ("esc");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! rec.newListeners.empty(); }, 30000));
    client->stopPolling();
    client->waitForPendingJob (30000);
    // Only the log line is escaped. The listener id reaches the recorder unchanged.
    EXPECT_EQ (rec.newListeners, std::vector<std::string> { lid }) << "the id itself reaches the processor unchanged";
    EXPECT_EQ (logCount ("Signaling: new listener detected: evil\\nid"), 1);
    // No captured line contains a raw CR or LF.
    for (const auto& l : logLines())
        EXPECT_FALSE (l.containsAnyOf ("\r\n")) << l;
}
