#pragma once

// Test fixture around mock_service.py, the local HTTPS stand-in for the signaling service.
//
// Constructing a MockSignalingService:
//   - makes a fresh temporary folder and generates in it a throw-away test CA, a server
//     certificate signed by it (for 127.0.0.1 and localhost unless Options say otherwise) and a
//     second, unrelated CA for "untrusted CA" tests; no key is ever kept;
//   - starts /usr/bin/python3 mock_service.py on 127.0.0.1 with an ephemeral port, and reads the
//     port. The child watches its stdin and is killed when the thread that constructed the fixture
//     ends (tests/common/TiedChild.h), so it ends with the test however the test ends: construct
//     it on a thread that outlives it.
// Destroying it stops the process and removes the folder. No JUCE: the rtc tests use it too.
//
// Typical use:
//   tvtest::MockSignalingService mock;
//   tv::testing::setServiceBaseUrl (mock.baseUrl());
//   tv::testing::setCaBundlePath (mock.caFile());
//   mock.script ({ "GET", "/session/*", 403, R"({"error":"session_in_use"})" });
//   ... run the code under test ...
//   auto poll = mock.waitForRequest ("GET", "/session/studio-1", std::chrono::seconds (5));
//   const auto lid = mock.addListener ("studio-1");            // a listener joins
//   auto offer = mock.readOffer ("studio-1", lid, 5000);        // what the plug-in uploaded
//   mock.postAnswer ("studio-1", lid, answerSdp, { "candidate:1 1 udp ..." });
//
// Everything goes over HTTPS with peer verification against the test CA. Each call is one
// request to the mock's control API; failures of the control API throw std::runtime_error.
// Methods may be called from any thread.
//
// What the mock does as the service (full list at the top of mock_service.py):
//   POST /session/control-token -> {"token"} (stable per session); pause, resume, POST
//   /session/update and DELETE /session/{id} need "X-Session-Token: <that token>", else 401;
//   GET /session/{id} -> {"listeners":{id:{"hasOffer","hasAnswer","listening"}}} in join order;
//   POST .../listener/{lid}/offer stores the offer; GET .../listener/{lid}/answer gives
//   {"answer","candidates"} once posted (404 before); DELETE .../listener/{lid};
//   GET /version, GET /turn-credentials (a local STUN entry unless setTurnCredentials says
//   otherwise), POST /support/diagnostic
//   ({"reference"}). Ids in paths are percent-decoded per segment; the log keeps the raw target.
//   /session routes answer 400 "non_canonical_path" to any escaping but the one right form.
//
// Control API behind these methods (under /__mock, never logged):
//   reset()                 POST   /__mock/reset
//   script(), clearScripts() POST / DELETE /__mock/rules
//   requests(), waitFor...  GET    /__mock/requests?since=SEQ&waitMs=MS (long poll)
//   clearRequests()         DELETE /__mock/requests
//   session(), setSession(), removeSession(), sessionIds()
//                           GET / POST / DELETE /__mock/session/{id}, GET /__mock/sessions
//   addListener()           POST   /__mock/session/{id}/join {"listenerId"?,"listening"?}
//   readOffer()             GET    /__mock/session/{id}/listener/{lid}/offer?waitMs=MS
//   postAnswer()            POST   /__mock/session/{id}/listener/{lid}/answer {"answer","candidates"}
//   setListening()          POST   /__mock/session/{id}/listener/{lid}/state {"listening"}
//   removeListener()        DELETE /__mock/session/{id}/listener/{lid}
//   setTurnCredentials()    PUT    /__mock/turn-credentials (raw body; reset() restores the default)
// A browser listener page served by the mock (Options::staticDir) uses the same routes.

#include "MockJson.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tvtest
{
// One request as the mock received it.
struct RecordedRequest
{
    uint64_t seq = 0;                            // increases by one per request, never reused
    std::chrono::steady_clock::time_point time;  // when the mock read the request head (same clock)
    std::string method;
    std::string target;                          // raw request target, exactly as sent (undecoded)
    std::vector<std::pair<std::string, std::string>> headerList; // in order, names as sent
    std::map<std::string, std::string> headers;  // lower-case name -> value (repeats joined by ", ")
    std::string body;                            // the exact bytes

    std::string path() const;  // target up to '?', still raw
    std::string query() const; // after '?', still raw; empty when none
    bool hasHeader (std::string_view name) const; // case-insensitive
    std::optional<std::string> header (std::string_view name) const;
    std::optional<Json> json() const; // body parsed as JSON
};

// A scripted reply. Matching: method ("" or "*" = any) and path pattern ('*' matches within one
// path segment), compared with the raw path (query excluded), so "/session/a.b" is not "/session/a%2Eb".
// Rules are tried in the order added; the first with uses left is consumed once.
struct ScriptedReply
{
    ScriptedReply() = default;
    ScriptedReply (std::string method_, std::string path_, int status_ = 0, std::string body_ = {},
                   int delayMs_ = 0, bool drop_ = false, int times_ = 1)
        : method (std::move (method_)), path (std::move (path_)), status (status_), body (std::move (body_)),
          delayMs (delayMs_), drop (drop_), times (times_)
    {
    }

    std::string method;
    std::string path;
    int status = 0;               // 0: after the delay, the mock answers as it normally would
    std::string body;
    int delayMs = 0;
    bool drop = false;            // close the connection without any reply (after the delay)
    int times = 1;                // -1: for ever
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers; // extra reply headers (e.g. Location)
};

// A reply to a request the fixture made itself.
struct HttpReply
{
    long status = -1;       // -1 when the transfer failed
    std::string body;
    std::string error;      // curl's text when the transfer failed
    std::optional<Json> json() const { return Json::parse (body); }
};

struct ListenerOffer
{
    std::string offer;
    std::vector<std::string> iceCandidates;
    Json bufferMs;          // as the plug-in sent it (a number, or null when missing)
};

struct ListenerState
{
    std::string id;
    bool hasOffer = false;
    bool hasAnswer = false;
    bool listening = true;
    std::optional<ListenerOffer> offer;
    std::string answer;
    Json answerCandidates;  // array, as posted
};

struct SessionState
{
    std::string id;
    std::string token;      // control token the mock issued (or was given); empty: none
    bool paused = false;
    Json bufferMs, pluginVersion, daw; // from the last accepted session update (null: none yet)
    int updateCount = 0;
    std::vector<ListenerState> listeners; // in listing order
    Json raw;               // the whole state as the mock reported it
};

class MockSignalingService
{
public:
    struct Options
    {
        // Subject alternative names of the server certificate, in OpenSSL's form. Leave out
        // "IP:127.0.0.1" to make baseUrl() fail host-name checks; the fixture then reaches the
        // mock through the first DNS name (resolved to 127.0.0.1 for its own requests only).
        std::vector<std::string> certNames { "IP:127.0.0.1", "DNS:localhost" };
        // Served under /static/; /listen/{studio id} gives its listen.html (or listener.html),
        // /listen/{file} its other files, so a listener page opened at baseUrl()/listen/{id}
        // finds its relative assets.
        std::string staticDir;
    };

    MockSignalingService();
    explicit MockSignalingService (Options options);
    ~MockSignalingService();

    MockSignalingService (const MockSignalingService&) = delete;
    MockSignalingService& operator= (const MockSignalingService&) = delete;

    int port() const { return listenPort; }
    std::string baseUrl() const;          // "https://127.0.0.1:PORT"
    std::string caFile() const;           // PEM of the test CA that signed the server certificate
    std::string untrustedCaFile() const;  // PEM of another CA that signed nothing here
    std::string serverCertFile() const;   // PEM of the server certificate (e.g. for a browser's SPKI pin)
    std::string folder() const { return dir; }
    std::string serverLog() const;        // the mock's stderr so far (for failure messages)

    // One verified HTTPS request to the mock as any client would send it; never throws.
    HttpReply request (const std::string& method, const std::string& pathAndQuery,
                       const std::string& body = {}, const std::vector<std::string>& headerLines = {},
                       long timeoutMs = 30000) const;

    // Forgets sessions, scripted replies and the request log.
    void reset() const;

    // Scripted replies.
    void script (const ScriptedReply& reply) const;
    void clearScripts() const;

    // Request log (only service routes; the control API is never logged).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo (const std::string& method, const std::string& rawPath) const;
    void clearRequests() const;

    using LogPredicate = std::function<bool (const std::vector<RecordedRequest>&)>;
    // Waits until the predicate holds for the whole log; gives the log seen last through `out`.
    bool waitForRequests (const LogPredicate& predicate, std::chrono::milliseconds timeout,
                          std::vector<RecordedRequest>* out = nullptr) const;
    // The first logged request that matches, waiting up to the time-out for it.
    std::optional<RecordedRequest> waitForRequest (const std::function<bool (const RecordedRequest&)>& match,
                                                   std::chrono::milliseconds timeout) const;
    // Same, matching the method and the raw path (target without its query).
    std::optional<RecordedRequest> waitForRequest (const std::string& method, const std::string& rawPath,
                                                   std::chrono::milliseconds timeout) const;

    // The TURN list GET /turn-credentials serves from now on (until reset()), as raw text.
    void setTurnCredentials (const std::string& body) const;

    // Sessions.
    std::optional<SessionState> session (const std::string& sessionId) const;
    std::vector<std::string> sessionIds() const;
    void setSession (const std::string& sessionId, const std::string& token, bool paused = false) const;
    void removeSession (const std::string& sessionId) const;

    // Listener side (what the listener page does).
    std::string addListener (const std::string& sessionId, const std::string& listenerId = {},
                             bool listening = true) const; // returns the id (made up when empty)
    std::optional<ListenerOffer> readOffer (const std::string& sessionId, const std::string& listenerId,
                                            int waitMs = 0) const;
    void postAnswer (const std::string& sessionId, const std::string& listenerId, const std::string& answer,
                     const std::vector<std::string>& candidates) const;
    void postAnswer (const std::string& sessionId, const std::string& listenerId, const std::string& answer,
                     const Json& candidates) const;
    void setListening (const std::string& sessionId, const std::string& listenerId, bool listening) const;
    void removeListener (const std::string& sessionId, const std::string& listenerId) const;

private:
    Options options;
    std::string dir;
    std::string controlHost;   // the host name the fixture's own requests use
    int listenPort = 0;
    pid_t child = -1;
    int childStdin = -1;

    void start();
    void stop();
    Json control (const std::string& method, const std::string& pathAndQuery, const Json* body,
                  std::initializer_list<long> okStatuses = { 200 }, long timeoutMs = 30000,
                  long* statusOut = nullptr) const;
    std::vector<RecordedRequest> fetchLog (uint64_t since, long waitMs) const;
};

// Percent-encodes one path segment: everything but the unreserved A-Z a-z 0-9 - . _ ~ becomes %XX;
// a segment of dots alone is escaped whole, so that ".." stays a name and is never folded away.
std::string percentEncodeSegment (std::string_view text);
} // namespace tvtest
