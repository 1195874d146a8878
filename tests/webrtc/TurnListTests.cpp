// The TURN list: its translation into ICE servers (with the skipped entries and the STUN fallback),
// the usable-list test, its HTTPS fetch (status, size cap, redirects, what reaches the log) and its
// address.

#include "WebRTCTestSupport.h"

#include "webrtc/TurnList.h"

using namespace wtest;
using tv::webrtc::buildIceServers;

namespace
{
std::string describe (const rtc::IceServer& s)
{
    if (s.type == rtc::IceServer::Type::Stun)
        return "stun " + s.hostname + " " + std::to_string (s.port);
    const char* relay = s.relayType == rtc::IceServer::RelayType::TurnTls   ? "tls"
                      : s.relayType == rtc::IceServer::RelayType::TurnTcp ? "tcp"
                                                                           : "udp";
    return std::string ("turn ") + relay + " " + s.hostname + " " + std::to_string (s.port) + " " + s.username + "/"
         + s.password;
}

// Builds one JSON object with a single URL and the default credentials u and c. The texts are
// pasted in unescaped, so they must hold no quote or backslash.
std::string entry (const std::string& urls, const std::string& user = "u", const std::string& credential = "c")
{
    return R"({"urls":")" + urls + R"(","username":")" + user + R"(","credential":")" + credential + R"("})";
}

// How describe shows the STUN server that the translation falls back to.
const std::string kFallback = "stun stun.l.google.com 19302";
} // namespace

class TurnList : public WebRTCTest
{
};

TEST_F (TurnList, TranslatesEachEntryOrSkipsIt)
{
    struct Row
    {
        std::string json;
        std::vector<std::string> servers;
        // Whether buildIceServers must report that it used the fallback.
        bool fallback;
        const char* logged; // a line the translation must write, or null
    };
    // Beyond the grouped cases, the table pins a few details. Trailing junk such as 3478abc still
    // yields port 3478. A wrong-case scheme like TURN: counts as unknown. An unparsable STUN port
    // is logged with the URL quoted. Items that are not objects or have no URL are ignored without
    // a log line.
    const std::vector<Row> rows {
        { "", { kFallback }, true, "WebRTC: no TURN servers, using STUN fallback" },
        { "[]", { kFallback }, true, "WebRTC: fetched 0 ICE servers" },
        { R"({"urls":"turn:192.0.2.10:3478"})", { kFallback }, true, "WebRTC: TURN JSON parse failed or not an array" },
        { "not json", { kFallback }, true, "WebRTC: TURN JSON parse failed or not an array" },
        { "[" + entry ("turn:192.0.2.10:3478?transport=tcp") + "]", { "turn tcp 192.0.2.10 3478 u/c" }, false, nullptr },
        { "[" + entry ("turn:192.0.2.10:3478") + "]", { "turn udp 192.0.2.10 3478 u/c" }, false, nullptr },
        { "[" + entry ("turns:192.0.2.10:5349?transport=udp") + "]", { "turn tls 192.0.2.10 5349 u/c" }, false, nullptr },
        { "[" + entry ("turn:192.0.2.10:3478abc") + "]", { "turn udp 192.0.2.10 3478 u/c" }, false, nullptr },
        { R"([{"urls":"stun:192.0.2.10:3478"}])", { "stun 192.0.2.10 3478" }, false, nullptr },
        { R"([{"urls":"stun:192.0.2.10:x"}])", { kFallback }, true, "WebRTC: ICE server 'stun:192.0.2.10:x': " },
        // Examined but adding nothing: no fallback, the connection gets no ICE server.
        { "[" + entry ("turn:192.0.2.10") + "," + entry ("turn:") + "]", {}, false, "skipped: no host and port" },
        { "[" + entry ("TURN:192.0.2.10:3478") + "]", {}, false, "skipped: unknown scheme" },
        // Not examined: the fallback serves.
        { R"([{"urls":""},{"username":"u"},7,"turn:192.0.2.10:3478"])", { kFallback }, true, nullptr },
        { "[" + entry ("turn:192.0.2.10:0") + "]", { kFallback }, true, "skipped: port out of range" },
        { "[" + entry ("turn:192.0.2.10:70000") + "]", { kFallback }, true, "skipped: port out of range" },
        { "[" + entry ("turn:192.0.2.10:3478", "", "c") + "]", { kFallback }, true, "skipped: missing credentials" },
        { "[" + entry ("turns:192.0.2.10:5349", "u", "") + "]", { kFallback }, true, "skipped: missing credentials" },
        // User information before the host is no part of the host; the entry's members are the credentials.
        { "[" + entry ("turn:user:secret@192.0.2.10:3478") + "]", { "turn udp 192.0.2.10 3478 u/c" }, false, nullptr },
        { "[" + entry ("turns:a@b:c@192.0.2.10:5349?transport=tcp") + "]", { "turn tls 192.0.2.10 5349 u/c" }, false, nullptr },
        { "[" + entry ("turn:user:secret@") + "]", {}, false, "skipped: no host and port" },
        // Good entries survive bad neighbours, in order.
        { "[" + entry ("turn:192.0.2.10:99999") + "," + entry ("turn:192.0.2.11:3478?transport=tcp") + ","
              + entry ("turns:192.0.2.12:443") + "]",
          { "turn tcp 192.0.2.11 3478 u/c", "turn tls 192.0.2.12 443 u/c" }, false, "skipped: port out of range" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.json);
        // Each row starts with a fresh capture, so the counts below see only this row's lines.
        restartCapture();
        const auto result = buildIceServers (row.json);
        std::vector<std::string> got;
        for (const auto& s : result.servers)
            got.push_back (describe (s));
        EXPECT_EQ (got, row.servers);
        EXPECT_EQ (result.usedFallback, row.fallback);
        // The fallback line must appear exactly once when the fallback serves and never otherwise,
        // even for "[]", which also logs a count of zero.
        EXPECT_EQ (logCount ("WebRTC: no TURN servers, using STUN fallback"), row.fallback ? 1 : 0);
        if (row.logged != nullptr)
        {
            EXPECT_GE (logCount (row.logged), 1) << row.logged;
        }
        // A "fetched" line is expected exactly once for any text starting with '[', and never for
        // the empty text, "not json" or the lone object.
        EXPECT_EQ (logCount ("WebRTC: fetched "), row.json.empty() || row.json[0] != '[' ? 0 : 1);
    }
}

TEST_F (TurnList, CredentialsNeverReachTheLog)
{
    // Distinctive texts, so a match in any log line can only come from these credentials.
    const std::string user = "user-8f3a", secret = "secret-77c1";
    // Each entry reaches a different log path: a good server, user information with a zero port,
    // user information with a bad STUN port, and an empty credential. The credentials appear both
    // as members and inside the URLs.
    const std::string json = "[" + entry ("turn:192.0.2.10:3478", user, secret) + ","
                           + entry ("turn:" + user + ":" + secret + "@192.0.2.10:0", user, secret) + ","
                           + entry ("stun:" + user + ":" + secret + "@192.0.2.10:x") + ","
                           + entry ("turns:192.0.2.10:5349", user, "") + "]";
    buildIceServers (json);
    // At least three lines must be written, so the loop below really inspects the skip and error
    // messages.
    EXPECT_GE (logLines().size(), 3);
    for (const auto& line : logLines())
    {
        EXPECT_FALSE (line.contains (js (user))) << line;
        EXPECT_FALSE (line.contains (js (secret))) << line;
    }
}

// The rtc layer looks up and logs whatever host it is given: a URL's user information must never
// reach it. The server is a closed port on this machine, so nothing leaves it.
TEST_F (TurnList, UserInformationInAUrlIsNeitherLookedUpNorLogged)
{
    const std::string user = "user-41b0", secret = "secret-5d2e";
    // The manager is active, with a session and a listener L on the mock, so addListenerStage2
    // gathers candidates for real.
    makeManager();
    manager->active = true;
    manager->setSessionId ("s-userinfo");
    m.addListener ("s-userinfo", "L");
    manager->addListenerStage2 ("L", "[" + entry ("turn:" + user + ":" + secret + "@127.0.0.1:9", "u", "c") + "]");
    ASSERT_TRUE (waitForLog ("WebRTC: onGatheringStateChange for L state=2", 1, 60000));
    // No host failed to resolve, which shows that only the address after the @ went to the lookup.
    EXPECT_EQ (logCount ("does not resolve"), 0);
    for (const auto& line : logLines())
    {
        EXPECT_FALSE (line.contains (js (user))) << line;
        EXPECT_FALSE (line.contains (js (secret))) << line;
    }
}

TEST_F (TurnList, UsableListTest)
{
    // Only the shape counts: any non-empty JSON array passes, even one holding a number, while an
    // empty array, an object, empty text, a truncated array and null all fail.
    const std::vector<std::pair<std::string, bool>> rows {
        { R"([{"urls":"stun:a:1"}])", true }, { "[1]", true }, { "[]", false }, { "{}", false },
        { "", false }, { "[", false }, { "null", false },
    };
    for (const auto& [body, usable] : rows)
        EXPECT_EQ (tv::webrtc::looksLikeTurnServerList (body), usable) << body;
}

TEST_F (TurnList, FetchKeepsOnlyA200BodyCapsItsSizeAndEchoesNoSuccessBody)
{
    const auto url = m.baseUrl() + "/turn-credentials";
    // The credential hidden-2xx marks this body. The loop checks that it never reaches the log,
    // which matters for the 203 row: a success status whose body is dropped.
    const std::string secretBody = R"([{"urls":"turn:192.0.2.1:3478","username":"u","credential":"hidden-2xx"}])";
    // Longer than the 200 bytes an error echo keeps, so the cut can be checked.
    const std::string errorBody (300, 'e');

    struct Row
    {
        int status;
        std::string body;
        bool kept;
        const char* logged;
    };
    // The last two rows bracket the size cap: kMaxTurnReplyBytes spaces are kept, while one more
    // byte is dropped with a "bytes, dropped" line.
    const std::vector<Row> rows {
        { 200, secretBody, true, nullptr },
        { 203, secretBody, false, "WebRTC: httpGetBody HTTP 203" },
        { 500, errorBody, false, "WebRTC: httpGetBody HTTP 500 body=" },
        { 200, std::string (tv::webrtc::kMaxTurnReplyBytes + 1, ' '), false, "bytes, dropped" },
        { 200, std::string (tv::webrtc::kMaxTurnReplyBytes, ' '), true, nullptr },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.status);
        restartCapture();
        m.script ({ "GET", "/turn-credentials", row.status, row.body });
        const auto body = tv::webrtc::httpGetBody (url, 5000, nullptr);
        // A reply that is not kept comes back as the empty string.
        EXPECT_EQ (body, row.kept ? row.body : std::string());
        if (row.logged != nullptr)
        {
            EXPECT_EQ (logCount (row.logged), 1);
        }
        for (const auto& line : logLines())
            EXPECT_FALSE (line.contains ("hidden-2xx")) << line;
    }
    // The error echo holds the first 200 bytes of the reply only.
    m.script ({ "GET", "/turn-credentials", 500, errorBody });
    restartCapture();
    tv::webrtc::httpGetBody (url, 5000, nullptr);
    // The run of 200 e's matches once and the run of 201 never, so exactly 200 of the 300 bytes
    // were echoed.
    EXPECT_EQ (logCount ("body=" + juce::String (std::string (200, 'e'))), 1);
    EXPECT_EQ (logCount ("body=" + juce::String (std::string (201, 'e'))), 0);
}

TEST_F (TurnList, FetchFollowsNoRedirectAndAbortsWhenAsked)
{
    const auto url = m.baseUrl() + "/turn-credentials?sessionId=s";
    // The redirect points at another path of the same mock, so following it would show up as a GET
    // /version request.
    tvtest::ScriptedReply redirect ("GET", "/turn-credentials", 302, "");
    redirect.headers["Location"] = m.baseUrl() + "/version";
    m.script (redirect);
    m.clearRequests();
    EXPECT_EQ (tv::webrtc::httpGetBody (url, 5000, nullptr), "");
    // Pumps for 200 ms with a predicate that is never true, giving a followed request time to
    // reach the mock.
    pumpUntil ([] { return false; }, 200);
    EXPECT_TRUE (m.requestsTo ("GET", "/version").empty()) << "the redirect was followed";
    EXPECT_EQ (logCount ("WebRTC: httpGetBody HTTP 302 body="), 1);

    // A transfer asked to stop ends at its next progress callback, long before the reply comes.
    m.script ({ "GET", "/turn-credentials", 200, "[1]", 4000 });
    const auto start = Clock::now();
    // The callback answers true at once. The elapsed-time bound and the single transport error
    // line show the stop was treated as a failure, not as a reply.
    EXPECT_EQ (tv::webrtc::httpGetBody (url, 5000, [] { return true; }), "");
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (3000));
    EXPECT_EQ (logCount ("WebRTC: httpGetBody transport error: "), 1);
}

TEST_F (TurnList, AddressCarriesTheEscapedSessionId)
{
    makeManager();
    const auto base = m.baseUrl() + "/turn-credentials";
    // With no session id, the address carries no query at all.
    EXPECT_EQ (manager->turnCredentialsUrl(), base);
    manager->sessionId = "abc-DEF-0123456789";
    // Letters, digits and hyphens pass through unchanged.
    EXPECT_EQ (manager->turnCredentialsUrl(), base + "?sessionId=abc-DEF-0123456789");
    manager->sessionId = js ("a b&c/d?\xc3\xa9(x)");
    // Space, &, / and ? become %20, %26, %2F and %3F. Each byte of the two-byte UTF-8 sequence is
    // escaped on its own, and the parentheses are left as they are.
    EXPECT_EQ (manager->turnCredentialsUrl(), base + "?sessionId=a%20b%26c%2Fd%3F%C3%A9(x)");
}
