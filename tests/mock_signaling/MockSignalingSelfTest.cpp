// Checks of the mock signaling service itself, so that the client and rtc tests can trust it.

#include "MockSignalingService.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using tvtest::HttpReply;
using tvtest::Json;
using tvtest::MockSignalingService;
using tvtest::RecordedRequest;
using tvtest::ScriptedReply;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since start, truncated by duration_cast. It uses the steady clock so that a
// wall-clock change during a test cannot move the timing bounds.
long msSince (Clock::time_point start)
{
    return static_cast<long> (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count());
}

// libcurl write callback: appends each chunk to the std::string given through CURLOPT_WRITEDATA.
// Returning size * count tells curl every byte was taken; any other value would end the transfer
// with a write error.
size_t toString (char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*> (target)->append (data, size * count);
    return size * count;
}

// Outcome of one rawGet. status and httpVersion stay 0 when the transfer never got an HTTP
// response, e.g. after a refused handshake.
struct RawResult
{
    CURLcode code = CURLE_OK;
    long status = 0;
    long httpVersion = 0;
    std::string body;
};

// A GET the way a product client would make it: peer and host verified, optional CA file, and
// HTTP/2 offered so that the mock's HTTP/1.1-only answer shows.
RawResult rawGet (const std::string& url, const std::string& caFile)
{
    RawResult r;
    CURL* h = curl_easy_init();
    // Needed because rawGet also runs on std::async threads, where curl's signal-based time-outs
    // must not be used.
    curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (h, CURLOPT_URL, url.c_str());
    // A 30 s ceiling, so that a mock that never answers fails the test instead of hanging it.
    curl_easy_setopt (h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 makes curl check the certificate's names against the URL's host, which is what
    // CertificateForAnotherNameFailsHostCheck relies on.
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (h, CURLOPT_HTTP_VERSION, static_cast<long> (CURL_HTTP_VERSION_2TLS));
    // With an empty caFile curl keeps its default store, which the system-store case uses to show
    // the test CA is not trusted there.
    if (! caFile.empty())
        curl_easy_setopt (h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, toString);
    curl_easy_setopt (h, CURLOPT_WRITEDATA, &r.body);
    // getinfo is read even after a failure; then the status and version read back as 0.
    r.code = curl_easy_perform (h);
    curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo (h, CURLINFO_HTTP_VERSION, &r.httpVersion);
    curl_easy_cleanup (h);
    return r;
}

// Each TEST_F gets its own service, built before the test body and destroyed after it, so
// sessions, scripts and the log never leak between tests.
class MockSignaling : public ::testing::Test
{
protected:
    MockSignalingService mock;

    // Returns the session token issued for studioId. A non-200 reply records a non-fatal failure
    // and still returns. A body that is not JSON, or has no string "token", gives an empty string.
    // studioId is spliced raw into the JSON text, so it must not contain quotes or backslashes.
    std::string fetchToken (const std::string& studioId)
    {
        const auto reply = mock.request ("POST", "/session/control-token", R"({"studioId":")" + studioId + R"("})");
        EXPECT_EQ (reply.status, 200) << reply.body;
        const auto json = reply.json();
        return json ? (*json)["token"].asString() : std::string();
    }

    // The "listeners" member of a session listing. A non-JSON body becomes a null Json, and
    // indexing a null gives null, so callers then see size() 0 rather than a crash.
    Json listing (const std::string& rawSessionPath)
    {
        const auto reply = mock.request ("GET", rawSessionPath);
        EXPECT_EQ (reply.status, 200) << reply.body;
        return reply.json().value_or (Json())["listeners"];
    }
};

// ---- TLS ---------------------------------------------------------------------------------

TEST (MockSignalingTls, OnlyTheTestCaVerifiesAndOnlyHttp11IsSpoken)
{
    // Default options; the base URL must be the numeric loopback address on the mock's own port.
    MockSignalingService mock;
    ASSERT_EQ (mock.baseUrl(), "https://127.0.0.1:" + std::to_string (mock.port()));

    // CURL_HTTP_VERSION_2TLS offers HTTP/2 in the handshake, so a reply reported as 1.1 proves the
    // mock refuses HTTP/2.
    const auto ok = rawGet (mock.baseUrl() + "/version", mock.caFile());
    ASSERT_EQ (ok.code, CURLE_OK) << curl_easy_strerror (ok.code);
    EXPECT_EQ (ok.status, 200);
    EXPECT_EQ (ok.httpVersion, static_cast<long> (CURL_HTTP_VERSION_1_1));

    // The default certificate must also carry the name localhost, or this handshake fails.
    const auto viaName = rawGet ("https://localhost:" + std::to_string (mock.port()) + "/version", mock.caFile());
    EXPECT_EQ (viaName.code, CURLE_OK) << curl_easy_strerror (viaName.code);

    // A CA other than the one that signed the server key must be refused.
    const auto untrusted = rawGet (mock.baseUrl() + "/version", mock.untrustedCaFile());
    EXPECT_EQ (untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror (untrusted.code);

    const auto systemStore = rawGet (mock.baseUrl() + "/version", "");
    EXPECT_EQ (systemStore.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror (systemStore.code);

    // Refused handshakes never reach HTTP, so only the good requests are logged.
    EXPECT_EQ (mock.requests().size(), 2u);
}

TEST (MockSignalingTls, CertificateForAnotherNameFailsHostCheck)
{
    // Options are the certificate's subject names and the static-file folder. Here the only name
    // is wrong.example and there is no folder.
    MockSignalingService mock (MockSignalingService::Options { { "DNS:wrong.example" }, {} });

    const auto r = rawGet (mock.baseUrl() + "/version", mock.caFile());
    EXPECT_EQ (r.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror (r.code);

    // The fixture itself still reaches the mock under the certificate's name.
    EXPECT_EQ (mock.request ("GET", "/version").status, 200);
    // Only the fixture's own request counts; the refused rawGet never reached HTTP.
    EXPECT_EQ (mock.requests().size(), 1u);
}

TEST (MockSignalingLifetime, DestructorStopsTheProcessAndRemovesTheFolder)
{
    // Kept outside the block so they can be checked after the mock's destructor has run.
    std::string folder, base;
    std::future<RawResult> pending;
    Clock::time_point stopStart;
    {
        MockSignalingService mock;
        folder = mock.folder();
        base = mock.baseUrl();
        ASSERT_TRUE (std::filesystem::exists (mock.caFile()));
        ASSERT_TRUE (std::filesystem::exists (folder + "/server.key"));
        // A reply still pending must not hold up the stop.
        mock.script ({ "GET", "/slow", 200, "{}", 30000 });
        // Captures copies of the URL and CA path, because the mock is gone when the future is
        // read.
        pending = std::async (std::launch::async, [base, ca = mock.caFile()] { return rawGet (base + "/slow", ca); });
        // Makes sure the slow request is being held by the mock before the block ends; otherwise
        // the stop could win the race and the test would prove nothing.
        ASSERT_TRUE (mock.waitForRequest ("GET", "/slow", 30s));
        // Taken just before the closing brace, so msSince below measures only the destructor.
        stopStart = Clock::now();
    }
    // Far below the 30 s scripted delay, so the stop did not wait for the pending reply.
    EXPECT_LT (msSince (stopStart), 2000);
    EXPECT_FALSE (std::filesystem::exists (folder));
    // get() also joins the async thread; the held transfer must end in an error, not a reply.
    EXPECT_NE (pending.get().code, CURLE_OK);
    const auto after = rawGet (base + "/version", "");
    // An empty CA suffices, because the refused connection fails before any TLS check.
    EXPECT_EQ (after.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror (after.code);
}

// ---- session token checks ----------------------------------------------------------------

TEST_F (MockSignaling, ControlTokenIsStablePerSessionAndGuardsPauseResumeUpdateDelete)
{
    // The same studio id must yield the same token on each fetch; another id must yield a
    // different one.
    const std::string token = fetchToken ("studio-1");
    ASSERT_FALSE (token.empty());
    EXPECT_EQ (fetchToken ("studio-1"), token);
    EXPECT_NE (fetchToken ("studio-2"), token);
    ASSERT_TRUE (mock.session ("studio-1"));
    EXPECT_EQ (mock.session ("studio-1")->token, token);

    // A body without studioId and a body that is not JSON are both refused with 400.
    EXPECT_EQ (mock.request ("POST", "/session/control-token", R"({"nothing":1})").status, 400);
    EXPECT_EQ (mock.request ("POST", "/session/control-token", "not json").status, 400);

    const std::string good = "X-Session-Token: " + token;
    const std::string update = R"({"studioId":"studio-1","bufferMs":120,"pluginVersion":"1.0.21","daw":"Test Host"})";
    struct Route
    {
        const char* method;
        const char* path;
        std::string body;
    };
    // The four routes that require the session's token. The update body names the session in its
    // JSON, not in the path.
    const std::vector<Route> routes { { "POST", "/session/studio-1/pause", "" },
                                      { "POST", "/session/studio-1/resume", "" },
                                      { "POST", "/session/update", update },
                                      { "DELETE", "/session/studio-1", "" } };
    // Each header set must be refused on every route. They cover absent, empty, wrong, extended
    // and another session's valid token.
    const std::vector<std::vector<std::string>> refused {
        {},                                    // no header
        { "X-Session-Token;" },                // present but empty
        { "X-Session-Token: wrong" },
        { "X-Session-Token: " + token + "x" },
        { "X-Session-Token: " + fetchToken ("studio-2") }, // another session's token
    };
    // 4 routes × 5 header sets = 20 requests, each expected to get 401. The message names the
    // route and the header tried.
    for (const auto& route : routes)
        for (const auto& headers : refused)
            EXPECT_EQ (mock.request (route.method, route.path, route.body, headers).status, 401)
                << route.method << " " << route.path << " with " << (headers.empty() ? "(none)" : headers[0]);

    // After the 20 refusals nothing may have changed: not paused, no update counted. This proves
    // refused requests have no side effects.
    auto state = mock.session ("studio-1");
    ASSERT_TRUE (state);
    EXPECT_FALSE (state->paused);
    EXPECT_EQ (state->updateCount, 0);

    EXPECT_EQ (mock.request ("POST", "/session/studio-1/pause", "", { good }).status, 200);
    EXPECT_TRUE (mock.session ("studio-1")->paused);
    EXPECT_EQ (mock.request ("POST", "/session/studio-1/resume", "", { good }).status, 200);
    EXPECT_FALSE (mock.session ("studio-1")->paused);
    // The update's fields are stored as Json values, hence asInt and asString below.
    EXPECT_EQ (mock.request ("POST", "/session/update", update, { good }).status, 200);
    state = mock.session ("studio-1");
    EXPECT_EQ (state->updateCount, 1);
    EXPECT_EQ (state->bufferMs.asInt(), 120);
    EXPECT_EQ (state->pluginVersion.asString(), "1.0.21");
    EXPECT_EQ (state->daw.asString(), "Test Host");

    // A token never issued for a session opens nothing, also for a session that does not exist.
    EXPECT_EQ (mock.request ("POST", "/session/nobody/pause", "", { good }).status, 401);

    EXPECT_EQ (mock.request ("DELETE", "/session/studio-1", "", { good }).status, 200);
    EXPECT_FALSE (mock.session ("studio-1"));
    // Once the session is deleted its old token is refused with 401, not 404.
    EXPECT_EQ (mock.request ("DELETE", "/session/studio-1", "", { good }).status, 401);
    // A deleted session gets a new token.
    EXPECT_NE (fetchToken ("studio-1"), token);
}

TEST_F (MockSignaling, SessionPresetByTheTestUsesItsToken)
{
    // A preset token is checked like an issued one, and fetchToken hands back the preset rather
    // than issuing a new one.
    mock.setSession ("preset", "tok-123");
    EXPECT_EQ (mock.request ("POST", "/session/preset/pause", "", { "X-Session-Token: tok-123" }).status, 200);
    EXPECT_EQ (fetchToken ("preset"), "tok-123");
    // An empty preset token must not be matched by an empty header value.
    mock.setSession ("tokenless", "");
    EXPECT_EQ (mock.request ("POST", "/session/tokenless/pause", "", { "X-Session-Token;" }).status, 401);
}

// ---- scripted replies --------------------------------------------------------------------

TEST_F (MockSignaling, ScriptedStatusBodyHeadersAndCount)
{
    // Fields in order: method, path pattern, status, body. '*' stands for one path segment. times
    // = 2 allows two uses.
    ScriptedReply refuse { "GET", "/session/*", 403, R"({"error":"session_in_use"})" };
    refuse.times = 2;
    mock.script (refuse);
    // times is left at its default. The second pause below gets 401, so the default is a single
    // use, after which normal token checking applies.
    ScriptedReply redirect { "POST", "/session/s/pause", 302, "" };
    redirect.headers["Location"] = "https://127.0.0.1:1/elsewhere";
    mock.script (redirect);
    // Method "*" matches any method; times -1 keeps the rule until clearScripts.
    ScriptedReply text { "*", "/version", 500, "oops" };
    text.contentType = "text/plain";
    text.times = -1;
    mock.script (text);

    for (int i = 0; i < 2; ++i)
    {
        const auto r = mock.request ("GET", "/session/s");
        EXPECT_EQ (r.status, 403);
        EXPECT_EQ (r.body, R"({"error":"session_in_use"})");
    }
    // The third request finds the rule used up and gets the normal session listing.
    EXPECT_EQ (mock.request ("GET", "/session/s").status, 200) << "the rule is used up";
    // '*' does not cross a '/', so this longer path reaches the normal routes, which have no
    // answer to give.
    EXPECT_EQ (mock.request ("GET", "/session/s/listener/x/answer").status, 404) << "'*' stays within a segment";

    // Not followed by the fixture's client: the scripted status and header arrive as they are.
    EXPECT_EQ (mock.request ("POST", "/session/s/pause").status, 302);
    EXPECT_EQ (mock.request ("POST", "/session/s/pause").status, 401);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (mock.request ("GET", "/version").body, "oops");
    mock.clearScripts();
    EXPECT_EQ (mock.request ("GET", "/version").status, 200);
}

TEST_F (MockSignaling, ScriptedRuleMatchesTheRawPathOnly)
{
    // Rule patterns are compared with the request's raw target, not with its decoded form.
    mock.script ({ "GET", "/session/a%2Fb", 418, "raw" });
    mock.script ({ "GET", "/session/c d", 419, "decoded" });
    mock.script ({ "GET", "/session/e.f", 420, "dot" });
    EXPECT_EQ (mock.request ("GET", "/session/a%2Fb").status, 418);
    // The rule written with a space never matches, since the wire form is "%20". The request falls
    // through to the normal listing.
    EXPECT_EQ (mock.request ("GET", "/session/c%20d").status, 200) << "a decoded pattern matches nothing";
    // The rule does not match an escaped dot. The normal routes then refuse the non-canonical
    // segment with 400.
    EXPECT_EQ (mock.request ("GET", "/session/e%2Ef").status, 400) << "a wrongly escaped dot is not the rule's path";
    EXPECT_EQ (mock.request ("GET", "/session/e.f").status, 420);
    // The "%2F" rule was single-use, so this second request gets the normal listing.
    EXPECT_EQ (mock.request ("GET", "/session/a%2Fb").status, 200);
}

TEST_F (MockSignaling, SessionRoutesRefuseAnyEscapingButTheRightOne)
{
    struct Case
    {
        std::string segment;
        int status;
    };
    // As the cases expect, these segments are refused with 400: lowercase hex, escapes of
    // characters that may stand plain (the dot, a letter, '~'), and escaped dot segments.
    // Uppercase escapes of other bytes and plain unreserved text pass.
    const std::vector<Case> cases { { "a.b", 200 },      { "a%2Eb", 400 },   { "%2E%2E", 400 }, { "%2E", 400 },
                                    { "%C3%BC", 200 },   { "%c3%bc", 400 },  { "a%41", 400 },   { "a%7E", 400 },
                                    { "a~b_c-d", 200 },  { "a%2Fb", 200 },   { "a%20b", 200 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.segment);
        const auto reply = mock.request ("GET", "/session/" + c.segment);
        EXPECT_EQ (reply.status, c.status);
        // A refused segment names the error "non_canonical_path" in its body.
        if (c.status == 400)
        {
            // Segments that pass get 404 at the listener level only because no such listener
            // exists.
            EXPECT_NE (reply.body.find ("non_canonical_path"), std::string::npos);
        }
        // The listener level is held to the same rule.
        EXPECT_EQ (mock.request ("GET", "/session/s/listener/" + c.segment + "/answer").status,
                   c.status == 400 ? 400 : 404);
    }
    // Routes outside /session keep their own rules.
    EXPECT_EQ (mock.request ("GET", "/turn-credentials?sessionId=a%2Eb").status, 200);
}

TEST_F (MockSignaling, ScriptedDelayAndDrop)
{
    // Status 0 adds the delay and then lets the normal route answer.
    ScriptedReply slowPassThrough { "GET", "/version", 0, "" };
    slowPassThrough.delayMs = 700;
    mock.script (slowPassThrough);
    auto start = Clock::now();
    const auto slow = mock.request ("GET", "/version");
    // 690 rather than 700 leaves room for timer granularity.
    EXPECT_GE (msSince (start), 690);
    EXPECT_EQ (slow.status, 200);
    EXPECT_NE (slow.body.find ("latestVersion"), std::string::npos) << "status 0 answers normally after the delay";

    // drop closes the connection without a reply. The fixture's client reports status -1 and an
    // error text. The rule is single-use, so the next request is answered.
    ScriptedReply drop { "GET", "/turn-credentials", 0, "" };
    drop.drop = true;
    mock.script (drop);
    const auto dropped = mock.request ("GET", "/turn-credentials");
    EXPECT_EQ (dropped.status, -1);
    EXPECT_FALSE (dropped.error.empty());
    EXPECT_EQ (mock.request ("GET", "/turn-credentials").status, 200);

    // When drop is set, the status and body are never sent; the connection closes after the delay.
    ScriptedReply lateDrop { "GET", "/version", 200, "{}" };
    lateDrop.delayMs = 400;
    lateDrop.drop = true;
    mock.script (lateDrop);
    start = Clock::now();
    EXPECT_EQ (mock.request ("GET", "/version").status, -1);
    EXPECT_GE (msSince (start), 390);

    // A client that gives up before a delayed reply sees its time-out.
    ScriptedReply tooSlow { "GET", "/session/x", 200, "{}" };
    tooSlow.delayMs = 3000;
    mock.script (tooSlow);
    start = Clock::now();
    // The last argument is the client's time-out in ms. 500 ms is far below the 3000 ms delay,
    // hence the 2000 ms bound.
    const auto timedOut = mock.request ("GET", "/session/x", "", {}, 500);
    EXPECT_EQ (timedOut.status, -1);
    EXPECT_LT (msSince (start), 2000);

    // Every attempt is logged, also the dropped and timed-out ones.
    EXPECT_EQ (mock.requests().size(), 5u);
}

// The mock must keep serving other requests while one reply is held back.
TEST_F (MockSignaling, DelayedReplyDoesNotHoldOthers)
{
    ScriptedReply slow { "GET", "/session/slow", 200, R"({"listeners":{}})" };
    slow.delayMs = 2000;
    mock.script (slow);

    const auto start = Clock::now();
    // The slow request runs on another thread. waitForRequest confirms it reached the mock before
    // the quick ones are sent.
    auto pending = std::async (std::launch::async, [this] { return mock.request ("GET", "/session/slow"); });
    ASSERT_TRUE (mock.waitForRequest ("GET", "/session/slow", 30s));

    const auto quickStart = Clock::now();
    EXPECT_EQ (mock.request ("POST", "/session/control-token", R"({"studioId":"q"})").status, 200);
    EXPECT_EQ (mock.request ("GET", "/version").status, 200);
    EXPECT_LT (msSince (quickStart), 1000);
    // A zero wait only polls; the slow future must still be unresolved after the quick requests.
    EXPECT_EQ (pending.wait_for (0s), std::future_status::timeout) << "the slow reply must still be pending";

    EXPECT_EQ (pending.get().status, 200);
    // 1990 instead of 2000 allows for timer granularity.
    EXPECT_GE (msSince (start), 1990);

    // Several delayed replies run side by side.
    ScriptedReply second { "GET", "/version", 200, "{}" };
    // Four uses at 1 s each. Answered one after another they would take at least 4 s, so the 2.5 s
    // bound shows they overlap.
    second.delayMs = 1000;
    second.times = 4;
    mock.script (second);
    const auto parallelStart = Clock::now();
    std::vector<std::future<HttpReply>> all;
    for (int i = 0; i < 4; ++i)
        all.push_back (std::async (std::launch::async, [this] { return mock.request ("GET", "/version"); }));
    for (auto& f : all)
        EXPECT_EQ (f.get().status, 200);
    EXPECT_LT (msSince (parallelStart), 2500);
}

// ---- request log -------------------------------------------------------------------------

TEST_F (MockSignaling, RawTargetsAreLoggedUndecodedAndLookedUpDecoded)
{
    // rawSegment is what goes on the wire; decodedId is the session id it must resolve to. "%252F"
    // checks that decoding happens once, giving "%2F" and not "/".
    struct Case
    {
        std::string rawSegment;
        std::string decodedId;
    };
    const std::vector<Case> cases { { "abc-123", "abc-123" },     { "a%2Fb", "a/b" },
                                    { "a%3Fb%23c", "a?b#c" },     { "a%20b", "a b" },
                                    { "%252F", "%2F" },           { "a.b", "a.b" },
                                    { "%C3%BC", "\xC3\xBC" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rawSegment);
        // Cleared per case so the log holds exactly this case's two requests.
        mock.clearRequests();
        const std::string lid = mock.addListener (c.decodedId, "L-" + c.decodedId);
        const auto listeners = listing ("/session/" + c.rawSegment);
        ASSERT_EQ (listeners.size(), 1u);
        EXPECT_EQ (listeners.members()[0].first, lid);

        // The listener id is escaped again, because ids built from decoded text may hold '/', '?'
        // or '#'.
        const auto answerPath = "/session/" + c.rawSegment + "/listener/" + tvtest::percentEncodeSegment (lid) + "/answer";
        EXPECT_EQ (mock.request ("GET", answerPath).status, 404);

        const auto log = mock.requests();
        ASSERT_EQ (log.size(), 2u);
        EXPECT_EQ (log[0].target, "/session/" + c.rawSegment);
        EXPECT_EQ (log[1].target, answerPath);
        // Removing the session lets the next case's listing hold only its own listener.
        mock.removeSession (c.decodedId);
    }

    // A doubled slash (base URL with a trailing "/") is kept as sent, and finds no route.
    mock.clearRequests();
    EXPECT_EQ (mock.request ("GET", "//session/abc").status, 404);
    ASSERT_EQ (mock.requests().size(), 1u);
    EXPECT_EQ (mock.requests()[0].target, "//session/abc");

    // The query is logged as sent. path() and query() split the raw target at '?' without decoding
    // either part.
    const std::string turn = "/turn-credentials?sessionId=a%20b%2F%C3%BC";
    mock.clearRequests();
    EXPECT_EQ (mock.request ("GET", turn).status, 200);
    const auto log = mock.requests();
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].target, turn);
    EXPECT_EQ (log[0].path(), "/turn-credentials");
    EXPECT_EQ (log[0].query(), "sessionId=a%20b%2F%C3%BC");
}

TEST (MockSignalingHelpers, PercentEncodeSegment)
{
    // Unreserved characters stay plain and '%' itself is escaped, hence "%252F". A lone "." or
    // ".." is fully escaped, while dots inside or at the ends of a longer id stay plain. Hex is
    // uppercase, and empty stays empty.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "abc-123", "abc-123" }, { "A_z~9", "A_z~9" }, { "a/b", "a%2Fb" },   { "a?b#c", "a%3Fb%23c" },
        { "a b", "a%20b" },       { "%2F", "%252F" },   { "..", "%2E%2E" },   { "\xC3\xBC", "%C3%BC" },
        { "a.b", "a.b" },         { ".a.", ".a." },     { ".", "%2E" },       { "", "" }
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (tvtest::percentEncodeSegment (in), out) << in;
}

TEST_F (MockSignaling, LogKeepsMethodHeadersExactBodyAndMonotonicTime)
{
    // The JSON text holds escaped CR LF, an escaped quote and backslash, and raw UTF-8 bytes. The
    // log must keep these bytes unchanged, while json() decodes them to real characters.
    const std::string body = "{\"offer\":\"v=0\\r\\nquote \\\" back \\\\ \xC3\xBC\"}";
    const auto before = Clock::now();
    mock.request ("POST", "/support/diagnostic", body, { "Content-Type: application/json", "X-Custom: One Two" });
    const auto after = Clock::now();
    mock.request ("DELETE", "/session/x/listener/y");

    const auto log = mock.requests();
    ASSERT_EQ (log.size(), 2u);
    const auto& post = log[0];
    EXPECT_EQ (post.method, "POST");
    EXPECT_EQ (post.target, "/support/diagnostic");
    EXPECT_EQ (post.body, body);
    // Header lookup ignores case, as the mixed spellings here show.
    EXPECT_EQ (post.header ("content-type").value_or (""), "application/json");
    EXPECT_EQ (post.header ("X-CUSTOM").value_or (""), "One Two");
    EXPECT_FALSE (post.hasHeader ("X-Session-Token"));
    // Content-Length is added by the fixture's client and must equal the body's byte count.
    EXPECT_EQ (post.header ("Content-Length").value_or (""), std::to_string (body.size()));
    ASSERT_TRUE (post.json());
    EXPECT_EQ ((*post.json())["offer"].asString(), "v=0\r\nquote \" back \\ \xC3\xBC");
    // The recorded time must fall between the clock readings taken around the request.
    EXPECT_GE (post.time, before);
    EXPECT_LE (post.time, after);

    EXPECT_EQ (log[1].method, "DELETE");
    EXPECT_TRUE (log[1].body.empty());
    EXPECT_GT (log[1].seq, post.seq);
    EXPECT_GE (log[1].time, post.time);

    mock.clearRequests();
    EXPECT_TRUE (mock.requests().empty());
    mock.request ("GET", "/version");
    const auto fresh = mock.requests();
    ASSERT_EQ (fresh.size(), 1u);
    // clearRequests empties the log but keeps the sequence counter running.
    EXPECT_GT (fresh[0].seq, log[1].seq) << "sequence numbers are never reused";

    // Control routes stay out of the log.
    mock.addListener ("s");
    mock.session ("s");
    EXPECT_EQ (mock.requests().size(), 1u);
}

TEST_F (MockSignaling, WaitHelpersReturnWhenTheRequestArrivesOrTimeOut)
{
    auto start = Clock::now();
    // Nothing is sent, so the wait must run its full 300 ms and then give up within a loose upper
    // bound.
    EXPECT_FALSE (mock.waitForRequest ("GET", "/version", 300ms));
    EXPECT_GE (msSince (start), 290);
    EXPECT_LT (msSince (start), 1500);

    // The thread sends a non-matching request first, so the wait must skip it and return the later
    // /version.
    std::thread later ([this] {
        std::this_thread::sleep_for (400ms);
        mock.request ("GET", "/session/abc");
        mock.request ("GET", "/version");
    });
    start = Clock::now();
    const auto got = mock.waitForRequest ("GET", "/version", 30s);
    const long waited = msSince (start);
    later.join();
    ASSERT_TRUE (got);
    EXPECT_EQ (got->target, "/version");
    EXPECT_GE (waited, 350);
    EXPECT_LT (waited, 1500);

    std::vector<RecordedRequest> seen;
    // The predicate sees the whole log, here the two requests from the thread. seen receives the
    // log that satisfied it.
    EXPECT_TRUE (mock.waitForRequests ([] (const auto& log) { return log.size() == 2; }, 1s, &seen));
    EXPECT_EQ (seen.size(), 2u);
    // requestsTo filters the log by method and path.
    EXPECT_EQ (mock.requestsTo ("GET", "/session/abc").size(), 1u);
}

// ---- listener routes ---------------------------------------------------------------------

TEST_F (MockSignaling, ListenerJoinOfferAnswerAndLeave)
{
    const std::string sid = "studio-1";
    // Without an id, addListener makes one; with an id it returns that id. The listing keeps join
    // order.
    const std::string first = mock.addListener (sid);
    const std::string second = mock.addListener (sid, "fixed-id");
    ASSERT_FALSE (first.empty());
    EXPECT_EQ (second, "fixed-id");

    auto listeners = listing ("/session/" + sid);
    ASSERT_EQ (listeners.size(), 2u);
    EXPECT_EQ (listeners.members()[0].first, first);
    EXPECT_EQ (listeners.members()[1].first, second);
    // The fallbacks are the opposite of the expected values, so a missing field fails the check.
    EXPECT_FALSE (listeners[first]["hasOffer"].asBool (true));
    EXPECT_FALSE (listeners[first]["hasAnswer"].asBool (true));
    EXPECT_TRUE (listeners[first]["listening"].asBool (false));
    // Without a wait, readOffer gives nothing while no offer is stored.
    EXPECT_FALSE (mock.readOffer (sid, first));

    // The plug-in's offer upload.
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=x:\"quoted\" back\\slash \xC3\xBC\r\n";
    Json offerBody = Json::object();
    // set returns the object, so calls chain. bufferMs 0 is sent so it can be told apart from a
    // missing value, checked with asInt(-1) below.
    offerBody.set ("offer", sdp).set ("iceCandidates", Json::stringArray ({ "candidate:1 1 udp 1 127.0.0.1 5000 typ host", "c2" })).set ("bufferMs", 0);
    EXPECT_EQ (mock.request ("POST", "/session/" + sid + "/listener/" + first + "/offer", offerBody.dump(),
                             { "Content-Type: application/json" }).status, 200);
    listeners = listing ("/session/" + sid);
    EXPECT_TRUE (listeners[first]["hasOffer"].asBool());
    EXPECT_FALSE (listeners[second]["hasOffer"].asBool (true));

    const auto offer = mock.readOffer (sid, first);
    ASSERT_TRUE (offer);
    EXPECT_EQ (offer->offer, sdp);
    EXPECT_EQ (offer->iceCandidates, (std::vector<std::string> { "candidate:1 1 udp 1 127.0.0.1 5000 typ host", "c2" }));
    EXPECT_EQ (offer->bufferMs.asInt (-1), 0);

    // A listener page waiting for its offer gets it as soon as it is posted.
    std::thread poster ([&] {
        std::this_thread::sleep_for (300ms);
        mock.request ("POST", "/session/" + sid + "/listener/fixed-id/offer", R"({"offer":"v=0 late","iceCandidates":[]})");
    });
    const auto start = Clock::now();
    const auto late = mock.readOffer (sid, second, 30000);
    poster.join();
    ASSERT_TRUE (late);
    EXPECT_EQ (late->offer, "v=0 late");
    EXPECT_TRUE (late->iceCandidates.empty());
    // The late offer sends no bufferMs, which reads back as null.
    EXPECT_TRUE (late->bufferMs.isNull());
    EXPECT_LT (msSince (start), 3000);

    const std::string answerPath = "/session/" + sid + "/listener/" + first + "/answer";
    EXPECT_EQ (mock.request ("GET", answerPath).status, 404);
    // postAnswer stores the answer directly. The second candidate looks like JSON but must come
    // back as a plain string.
    mock.postAnswer (sid, first, "v=0\r\nanswer\r\n", { "candidate:9 1 udp 9 127.0.0.1 9 typ host", "{\"candidate\":\"x\"}" });
    listeners = listing ("/session/" + sid);
    EXPECT_TRUE (listeners[first]["hasAnswer"].asBool());
    const auto answer = mock.request ("GET", answerPath);
    ASSERT_EQ (answer.status, 200);
    const auto answerJson = answer.json();
    ASSERT_TRUE (answerJson);
    EXPECT_EQ ((*answerJson)["answer"].asString(), "v=0\r\nanswer\r\n");
    EXPECT_EQ ((*answerJson)["candidates"].asStringArray(),
               (std::vector<std::string> { "candidate:9 1 udp 9 127.0.0.1 9 typ host", "{\"candidate\":\"x\"}" }));

    mock.setListening (sid, first, false);
    EXPECT_FALSE (listing ("/session/" + sid)[first]["listening"].asBool (true));

    const auto state = mock.session (sid);
    ASSERT_TRUE (state);
    // Listeners are kept in join order, so index 0 is first.
    ASSERT_EQ (state->listeners.size(), 2u);
    EXPECT_TRUE (state->listeners[0].hasAnswer);
    EXPECT_EQ (state->listeners[0].answer, "v=0\r\nanswer\r\n");

    // The plug-in removes a listener.
    EXPECT_EQ (mock.request ("DELETE", "/session/" + sid + "/listener/" + first).status, 200);
    // A second delete of the same listener finds nothing: 404.
    EXPECT_EQ (mock.request ("DELETE", "/session/" + sid + "/listener/" + first).status, 404);
    listeners = listing ("/session/" + sid);
    ASSERT_EQ (listeners.size(), 1u);
    EXPECT_TRUE (listeners.has (second));

    // The listener leaves by itself.
    mock.removeListener (sid, second);
    EXPECT_EQ (listing ("/session/" + sid).size(), 0u);
}

TEST_F (MockSignaling, OfferRouteRejectsWhatTheServiceWouldReject)
{
    // Only listener "l" of session "s" exists for the offer checks.
    mock.addListener ("s", "l");
    EXPECT_EQ (mock.request ("POST", "/session/s/listener/unknown/offer", R"({"offer":"v=0"})").status, 404);
    EXPECT_EQ (mock.request ("POST", "/session/s/listener/l/offer", "{not json").status, 400);
    EXPECT_EQ (mock.request ("POST", "/session/s/listener/l/offer", R"({"iceCandidates":[]})").status, 400);
    // An unknown session is not an error; its listing is empty.
    EXPECT_EQ (mock.request ("GET", "/session/unknown").status, 200) << "an unknown session lists nobody";
    EXPECT_EQ (listing ("/session/unknown").size(), 0u);
    EXPECT_EQ (mock.request ("GET", "/nothing-here").status, 404);
}

// ---- other endpoints ---------------------------------------------------------------------

TEST_F (MockSignaling, VersionTurnAndDiagnosticDefaults)
{
    const auto version = mock.request ("GET", "/version");
    EXPECT_EQ (version.status, 200);
    // The default /version reply reports latestVersion "1.0.21".
    EXPECT_NE (version.body.find ("\"latestVersion\":\"1.0.21\""), std::string::npos) << version.body;

    const auto turn = mock.request ("GET", "/turn-credentials?sessionId=abc");
    EXPECT_EQ (turn.status, 200);
    ASSERT_TRUE (turn.json());
    ASSERT_TRUE (turn.json()->isArray());
    // The default TURN reply is an array of at least one entry with a string "urls".
    EXPECT_GE (turn.json()->size(), 1u);
    EXPECT_TRUE ((*turn.json())[0]["urls"].isString());

    // A TURN list set by the test is served as given until the next reset.
    const std::string list = R"([{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}])";
    // The text is served verbatim for any sessionId until reset restores the default reply.
    mock.setTurnCredentials (list);
    EXPECT_EQ (mock.request ("GET", "/turn-credentials?sessionId=abc").body, list);
    EXPECT_EQ (mock.request ("GET", "/turn-credentials").body, list);
    mock.reset();
    EXPECT_EQ (mock.request ("GET", "/turn-credentials").body, turn.body);

    const auto diag = mock.request ("POST", "/support/diagnostic", R"({"reportCode":"DIAG-1"})");
    EXPECT_EQ (diag.status, 200);
    ASSERT_TRUE (diag.json());
    // rfind with position 0 returning 0 means the reference starts with "REF-".
    EXPECT_EQ ((*diag.json())["reference"].asString().rfind ("REF-", 0), 0u);
    EXPECT_EQ (mock.request ("POST", "/support/diagnostic", "plain text").status, 400);

    // Aggregate order: method, path, status, body, delayMs, drop, times. Times -1 keeps it for
    // both requests below.
    mock.script ({ "GET", "/version", 200, R"({"latestVersion":"9.0.0","required":true})", 0, false, -1 });
    EXPECT_NE (mock.request ("GET", "/version").body.find ("9.0.0"), std::string::npos);
    EXPECT_NE (mock.request ("GET", "/version").body.find ("9.0.0"), std::string::npos);
}

TEST_F (MockSignaling, CreateSessionOfferAndIceAreStored)
{
    // The listen URL must be the mock's base URL plus "/listen/" and the new session id.
    const auto created = mock.request ("POST", "/session/create", "{}");
    ASSERT_EQ (created.status, 200);
    const auto json = created.json().value_or (Json());
    const std::string sid = json["sessionId"].asString();
    ASSERT_FALSE (sid.empty());
    EXPECT_EQ (json["listenUrl"].asString(), mock.baseUrl() + "/listen/" + sid);

    EXPECT_EQ (mock.request ("POST", "/session/" + sid + "/offer", R"({"offer":"v=0"})").status, 200);
    // The candidate holds an escaped quote, which must be stored decoded in the session's raw
    // state.
    EXPECT_EQ (mock.request ("POST", "/session/" + sid + "/ice", R"({"candidate":"c\"1"})").status, 200);
    const auto state = mock.session (sid);
    ASSERT_TRUE (state);
    // raw keeps the posted offer text and collects ICE candidates into an array in arrival order.
    EXPECT_EQ (state->raw["offer"].asString(), "v=0");
    EXPECT_EQ (state->raw["ice"][0].asString(), "c\"1");
}

TEST (MockSignalingStatic, ServesFilesFromTheFolderOnly)
{
    // The process id keeps parallel test processes from sharing the folder.
    const auto folder = std::filesystem::temp_directory_path() / ("tv-mock-static-" + std::to_string (::getpid()));
    std::filesystem::create_directories (folder / "inner");
    std::ofstream (folder / "listen.html") << "<html>listen</html>";
    std::ofstream (folder / "inner" / "app.js") << "let x = 1;";
    std::ofstream (folder / "page.js") << "page();";
    // A sibling file outside the served folder, the target of the escape attempts below.
    std::ofstream (folder.string() + "-secret.txt") << "secret";

    {
        MockSignalingService mock (MockSignalingService::Options { { "IP:127.0.0.1" }, folder.string() });
        // Any /listen/<id> path serves listen.html, while an existing file name under /listen
        // serves that file.
        const auto page = mock.request ("GET", "/listen/some-studio");
        EXPECT_EQ (page.status, 200);
        EXPECT_EQ (page.body, "<html>listen</html>");
        EXPECT_EQ (mock.request ("GET", "/listen/page.js").body, "page();") << "the page's relative assets";
        EXPECT_EQ (mock.request ("GET", "/static/inner/app.js").body, "let x = 1;");
        EXPECT_EQ (mock.request ("GET", "/static/missing.js").status, 404);
        // An encoded slash after "..", and escaped dot segments, must both fail to reach the
        // sibling file: 404.
        const std::string escape = "/static/..%2F" + folder.filename().string() + "-secret.txt";
        EXPECT_EQ (mock.request ("GET", escape).status, 404);
        EXPECT_EQ (mock.request ("GET", "/static/%2E%2E/" + folder.filename().string() + "-secret.txt").status, 404);
    }
    // Removed after the block, so the mock is already stopped when its folder goes.
    std::filesystem::remove_all (folder);
    std::filesystem::remove (folder.string() + "-secret.txt");
}
} // namespace
