// The signaling client's requests: the libcurl helpers, the session control token and every job
// body but the poll. Job bodies run on the worker "SignalingHTTP"; the token request runs on the
// processor's session thread.

#include "signaling/SignalingClientImpl.h"

#include "core/Log.h"
#include "core/CappedReply.h"
#include "core/CurlTransfer.h"
#include "core/ServiceConfig.h"

namespace tv::sig
{
namespace
{
// Options every request of the client shares beyond the handle's own: verified TLS and no redirects,
// so a request that carries the session token never hands it to whatever a Location header names.
void setCommonOptions (CURL* curl, const std::string& url, int timeoutMs, tv::CappedReply* sink)
{
    // Each request sets its own URL and time-out; CURLOPT_TIMEOUT_MS bounds the whole transfer,
    // name lookup and reply body included, so a caller waits at most about timeoutMs beyond the
    // abort checks.
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));
    // VERIFYPEER 1 checks the certificate chain and VERIFYHOST 2 checks that the certificate names
    // the host; together with the CA bundle applied below, a host that fails either check ends the
    // transfer with an error.
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Reply bytes go through CappedReply::write into the caller's sink, so that sink must stay
    // alive until the transfer ends; each caller keeps it on its own stack until after run
    // returns.
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, tv::CappedReply::write);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, sink);
    tv::applyCaBundle (curl);
}

// Runs the transfer until it ends or `abort` (may be null) is set within `scope`.
CURLcode run (CURL* curl, const std::atomic<bool>* abort, tv::curl::AbortScope scope = tv::curl::AbortScope::anytime)
{
    // The lambda holds the pointer, not a copy of the flag, so a flag set while the transfer runs
    // is seen; with a null pointer it is always false, and only completion or the time-out ends
    // the transfer.
    return tv::curl::perform (curl, [abort] { return abort != nullptr && abort->load(); }, scope);
}
} // namespace

HttpResult httpPost (const std::string& url, const std::string& body, int timeoutMs, const std::string& extraHeader,
                     const std::atomic<bool>* abort, bool abortOnlyUnsent)
{
    // A default result has status 0; a handle that can't be made is reported as -1 with sent left
    // false, so callers treat it as a transport failure that never reached the service.
    HttpResult result;
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
    {
        result.status = -1;
        return result;
    }

    // The cap keeps at most kMaxReplyBytes of the reply; past it the sink sets its overflow flag,
    // which decides below whether the body is kept.
    tv::CappedReply received { kMaxReplyBytes };
    setCommonOptions (curl, url, timeoutMs, &received);
    curl_easy_setopt (curl, CURLOPT_POST, 1L);
    // libcurl reads the POST data from this pointer without copying it, so `body` must outlive
    // run; it does, being the caller's argument. The explicit size lets an empty body (pause,
    // resume) send zero bytes instead of relying on a terminator.
    curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE, static_cast<long> (body.size()));

    // Every POST is labelled as JSON, the empty pause and resume bodies too. The list is handed to
    // libcurl by pointer and freed only after the transfer, never before.
    curl_slist* headers = curl_slist_append (nullptr, "Content-Type: application/json");
    if (! extraHeader.empty())
        headers = curl_slist_append (headers, extraHeader.c_str());
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);

    // With abortOnlyUnsent the abort is honoured only before the request goes out, so a request
    // already sent still gets its reply. Any libcurl error, the abort included, yields -1 even if
    // a status line had arrived.
    if (run (curl, abort, abortOnlyUnsent ? tv::curl::AbortScope::beforeSending : tv::curl::AbortScope::anytime) == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &result.status);
    else
        result.status = -1;
    // Read whatever the outcome: a failed or aborted transfer can still report that the request
    // went out, which the token reply passes on as `sent`.
    result.sent = tv::curl::requestSent (curl);
    // A reply over the cap is dropped entirely, so callers see an empty body, which parseJson
    // never accepts.
    if (! received.overflow)
        result.body = std::move (received.body);

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
    return result;
}

HttpResult httpGet (const std::string& url, int timeoutMs, const std::atomic<bool>* abort)
{
    HttpResult result;
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
    {
        result.status = -1;
        return result;
    }

    tv::CappedReply received { kMaxReplyBytes };
    setCommonOptions (curl, url, timeoutMs, &received);

    // Unlike the POST, a failed GET is logged here, naming the overflow when the cap was hit, and
    // its partial body is discarded; only a transfer that ends with CURLE_OK keeps its body and
    // status.
    const auto code = run (curl, abort);
    if (code != CURLE_OK)
    {
        sl_log_error ("Signaling: curl GET failed: " + juce::String (curl_easy_strerror (code))
                      + (received.overflow ? " (reply over " + juce::String (kMaxReplyBytes) + " bytes)" : juce::String()));
        result.status = -1;
    }
    else
    {
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &result.status);
        result.body = std::move (received.body);
    }

    curl_easy_cleanup (curl);
    return result;
}

// Nothing is returned: a failed or refused DELETE is not reported to the caller.
void httpDelete (const std::string& url, int timeoutMs, const std::string& extraHeader, const std::atomic<bool>* abort)
{
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
        return;

    // The reply is collected only to be thrown away; a sink is still needed because
    // setCommonOptions installs CappedReply::write with this pointer as its data.
    tv::CappedReply scratch { kMaxReplyBytes };
    setCommonOptions (curl, url, timeoutMs, &scratch);
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, "DELETE");

    // Without an extra header the list stays null and libcurl's default headers are used;
    // curl_slist_free_all on null does nothing, so the cleanup below needs no check.
    curl_slist* headers = nullptr;
    if (! extraHeader.empty())
    {
        headers = curl_slist_append (nullptr, extraHeader.c_str());
        curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    }

    run (curl, abort);

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
}

//==============================================================================
juce::String logSafe (const juce::String& text)
{
    return sl_log_clean (text);
}

juce::String logSafe (const std::string& utf8Text)
{
    // The bytes are decoded as UTF-8 first, so the byte and the text overloads clean the same
    // characters.
    return logSafe (bodyText (utf8Text));
}

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String bodyText (const std::string& body)
{
    // The explicit length means the body needs no terminating null and is read only up to its
    // size.
    return juce::String::fromUTF8 (body.data(), static_cast<int> (body.size()));
}

bool parseJson (const std::string& body, juce::var& out)
{
    // An empty body, as left by a failed transfer or a dropped oversized reply, is refused before
    // it reaches the parser.
    if (body.empty())
        return false;
    return juce::JSON::parse (bodyText (body), out).wasOk();
}

juce::String joinSurrogatePairs (const juce::String& text)
{
    // A first pass only looks for surrogates, so the common text without any is returned as it is
    // and never rebuilt character by character.
    auto isSurrogate = [] (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdfff; };
    bool any = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && ! any; ++p)
        any = isSurrogate (*p);
    if (! any)
        return text;

    juce::String out;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();
        // A high surrogate followed by a low one becomes one code point, e.g. 0xD83D, 0xDE00:
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is copied unchanged; at
        // the end *p is 0, which fails the range test.
        if (c >= 0xd800 && c <= 0xdbff && *p >= 0xdc00 && *p <= 0xdfff)
            c = 0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00);
        out += juce::String::charToString (c);
    }
    return out;
}

std::string toJson (juce::DynamicObject* object)
{
    // The temporary var takes a reference to the object and releases it on return; callers hold
    // their own var `holder` first, so this release does not free the object they still use.
    return juce::JSON::toString (juce::var (object)).toStdString();
}

bool isUsableToken (const juce::String& token)
{
    if (token.isEmpty())
        return false;
    for (auto p = token.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // The range 0x21 to 0x7e excludes space, CR, LF and every non-ASCII character, so the
        // token can neither split nor extend the header line it is placed in.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

bool isUsableId (const juce::String& id)
{
    return tv::isUsablePathSegment (id);
}

juce::String segment (const juce::String& id)
{
    return tv::escapePathSegment (id);
}
} // namespace tv::sig

//==============================================================================
using namespace tv::sig;

HttpResult SignalingClient::Impl::get (const std::string& url, int timeoutMs) const
{
    // All three wrappers pass the destruction flag as the abort, so setting `destroying` cuts
    // short any job's transfer; GET takes the caller's time-out, POST and DELETE the fixed
    // kRequestTimeoutMs.
    return httpGet (url, timeoutMs, &destroying);
}

HttpResult SignalingClient::Impl::postJson (const std::string& url, const std::string& body,
                                            const std::string& extraHeader) const
{
    return httpPost (url, body, kRequestTimeoutMs, extraHeader, &destroying);
}

void SignalingClient::Impl::del (const std::string& url, const std::string& extraHeader) const
{
    httpDelete (url, kRequestTimeoutMs, extraHeader, &destroying);
}

//==============================================================================
// Session control token

SignalingClient::TokenReply SignalingClient::Impl::fetchControlToken (const juce::String& studioId,
                                                                       const std::atomic<bool>* abort, bool abortOnlyUnsent)
{
    SignalingClient::TokenReply out;
    // With no studio id no request is made and the reply stays at its defaults: not sent, status
    // -1, not obtained.
    if (studioId.isEmpty())
        return out;

    auto* body = new juce::DynamicObject();
    body->setProperty ("studioId", studioId);
    const juce::var holder (body);
    // A caller's abort flag replaces `destroying` rather than adding to it.
    const auto reply = httpPost ((baseUrl + "/session/control-token").toStdString(), toJson (body), kRequestTimeoutMs, {},
                                 abort != nullptr ? abort : &destroying, abortOnlyUnsent);
    out.sent = reply.sent;
    out.status = reply.status;

    juce::var parsed;
    const bool parses = parseJson (reply.body, parsed);
    // Any status but 200, including -1, fails here; the refusal's error code is read only when its
    // body parses. A failed fetch leaves any token obtained earlier in place.
    if (reply.status != 200)
    {
        if (parses)
            out.errorCode = parsed.getProperty ("error", {}).toString();
        sl_log_error ("Signaling: control-token failed status=" + juce::String (reply.status));
        return out;
    }

    if (! parses)
        return out;
    const auto token = parsed.getProperty ("token", {}).toString();
    if (token.isEmpty())
        return out;
    if (! isUsableToken (token))
    {
        sl_log_error ("Signaling: control token rejected (not printable ASCII without blanks)");
        return out;
    }

    {
        // The lock pairs with getControlHeader, which the worker reads while this runs on another
        // thread.
        std::lock_guard<std::mutex> lock (tokenMutex);
        controlToken = token;
    }
    sl_log_info ("Signaling: session control token obtained");
    out.obtained = true;
    return out;
}

juce::String SignalingClient::Impl::getControlHeader()
{
    std::lock_guard<std::mutex> lock (tokenMutex);
    // With no token the header is empty, which httpPost and httpDelete take as no extra header at
    // all.
    return controlToken.isNotEmpty() ? "X-Session-Token: " + controlToken : juce::String();
}

//==============================================================================
// Job bodies

juce::String SignalingClient::Impl::sessionUrl (const juce::String& sessionId, const char* what) const
{
    // Callers take the empty result as the sign to skip the request; the log line names which
    // request was skipped.
    if (! isUsableId (sessionId))
    {
        sl_log_error (juce::String ("Signaling: ") + what + " skipped: unusable session id '" + logSafe (sessionId) + "'");
        return {};
    }
    return baseUrl + "/session/" + segment (sessionId);
}

void SignalingClient::Impl::doUploadListenerOffer (const juce::String& sessionId, const juce::String& listenerId,
                                                   const juce::String& sdp, const juce::StringArray& candidates,
                                                   int bufferMs)
{
    if (! isUsableId (listenerId))
    {
        sl_log_error ("Signaling: uploadListenerOffer skipped: unusable listener id '" + logSafe (listenerId) + "'");
        return;
    }
    // The listener id is checked first, so an unusable one is logged as such even when the session
    // id is unusable too; the URL ends in /session/<sid>/listener/<lid>/offer.
    const auto base = sessionUrl (sessionId, "uploadListenerOffer");
    if (base.isEmpty())
        return;

    const auto url = base + "/listener/" + segment (listenerId) + "/offer";
    sl_log_info ("Signaling: uploadListenerOffer lid=" + logSafe (listenerId) + " sdp_len=" + juce::String (sdp.length())
                 + " candidates=" + juce::String (candidates.size()));

    // The candidate strings are copied into a var array so they serialise as a JSON list.
    juce::Array<juce::var> candidateArray;
    for (const auto& c : candidates)
        candidateArray.add (c);

    auto* body = new juce::DynamicObject();
    const juce::var holder (body);
    body->setProperty ("offer", sdp);
    body->setProperty ("iceCandidates", juce::var (candidateArray));
    body->setProperty ("bufferMs", bufferMs);

    const auto reply = postJson (url.toStdString(), toJson (body), {});
    sl_log_info ("Signaling: uploadListenerOffer status=" + juce::String (reply.status));

    // Only a 403 whose JSON error is session_in_use or service_temporarily_unavailable reaches the
    // owner through notifyError; any other failure, another 403 included, is only logged.
    if (reply.status == 403)
    {
        juce::var parsed;
        if (parseJson (reply.body, parsed))
        {
            const auto code = parsed.getProperty ("error", {}).toString();
            if (code == "session_in_use" || code == "service_temporarily_unavailable")
            {
                notifyError (code);
                return;
            }
        }
    }

    if (reply.status != 200)
        sl_log_error ("Signaling: uploadListenerOffer failed: " + logSafe (reply.body));
    else
        offersStored.insert (listenerId);
}

void SignalingClient::Impl::doDeleteListener (const juce::String& sessionId, const juce::String& listenerId)
{
    if (! isUsableId (listenerId))
    {
        sl_log_error ("Signaling: deleteListener skipped: unusable listener id '" + logSafe (listenerId) + "'");
        return;
    }
    const auto base = sessionUrl (sessionId, "deleteListener");
    if (base.isEmpty())
        return;
    sl_log_info ("Signaling: deleteListener lid=" + logSafe (listenerId));
    // No control header is sent here, and the result of the delete is not checked.
    del ((base + "/listener/" + segment (listenerId)).toStdString(), {});
}

void SignalingClient::Impl::doPauseSession (const juce::String& sessionId)
{
    const auto base = sessionUrl (sessionId, "pauseSession");
    if (base.isEmpty())
        return;
    // The body is empty and the control header is attached; the status is only logged, never
    // reported to the owner.
    const auto reply = postJson ((base + "/pause").toStdString(), {}, getControlHeader().toStdString());
    sl_log_info ("Signaling: pauseSession status=" + juce::String (reply.status));
}

void SignalingClient::Impl::doResumeSession (const juce::String& sessionId)
{
    const auto base = sessionUrl (sessionId, "resumeSession");
    if (base.isEmpty())
        return;
    const auto reply = postJson ((base + "/resume").toStdString(), {}, getControlHeader().toStdString());
    sl_log_info ("Signaling: resumeSession status=" + juce::String (reply.status));
}

void SignalingClient::Impl::doSessionUpdate (const juce::String& studioId, int bufferMs,
                                             const juce::String& pluginVersion, const juce::String& daw)
{
    if (studioId.isEmpty())
        return;

    auto* body = new juce::DynamicObject();
    const juce::var holder (body);
    body->setProperty ("studioId", studioId);
    body->setProperty ("bufferMs", bufferMs);
    // Optional fields are left out of the JSON when empty rather than sent as empty strings.
    if (pluginVersion.isNotEmpty())
        body->setProperty ("pluginVersion", pluginVersion);
    if (daw.isNotEmpty())
        body->setProperty ("daw", daw);

    // The reply is ignored: a failed update is neither logged here nor reported.
    postJson ((baseUrl + "/session/update").toStdString(), toJson (body), getControlHeader().toStdString());
}

void SignalingClient::Impl::doCreateSession()
{
    const auto url = baseUrl + "/session/create";
    sl_log_info ("Signaling: createSession HTTP POST " + url);
    // A literal empty JSON object is sent without the control header.
    const auto reply = postJson (url.toStdString(), "{}", {});
    sl_log_info ("Signaling: createSession HTTP status " + juce::String (reply.status));

    // A transport failure arrives here too, so the error then reads "HTTP -1".
    if (reply.status != 200)
    {
        sl_log_error ("Signaling: createSession failed. Status=" + juce::String (reply.status) + " body="
                      + (reply.body.empty() ? juce::String ("(empty)") : logSafe (reply.body)));
        notifyError ("Failed to create session (HTTP " + juce::String (reply.status) + ")");
        return;
    }

    juce::var parsed;
    if (! parseJson (reply.body, parsed))
    {
        sl_log_error ("Signaling: createSession invalid JSON: " + logSafe (reply.body));
        notifyError ("Invalid create session response");
        return;
    }

    const auto id = parsed.getProperty ("sessionId", {}).toString();
    const auto link = parsed.getProperty ("listenUrl", {}).toString();
    if (id.isEmpty() || link.isEmpty())
    {
        sl_log_error ("Signaling: createSession missing sessionId or listenUrl in: " + logSafe (reply.body));
        notifyError ("Missing sessionId or listenUrl");
        return;
    }

    sl_log_info ("Signaling: session created id=" + logSafe (id) + " listenUrl=" + logSafe (link));
    // The session is stored before the callback runs, so getSessionId and getListenUrl already
    // return the new values inside onSessionCreated; with no owner set, the created session is
    // only logged.
    if (auto* o = owner.load())
    {
        o->setSession (id, link);
        sl_log_info ("Signaling: firing onSessionCreated callback");
        if (o->onSessionCreated)
            o->onSessionCreated (link);
    }
}

void SignalingClient::Impl::doUploadOffer (const juce::String& sessionId, const juce::String& sdp)
{
    sl_log_info ("Signaling: doUploadOffer() started, sessionId=" + logSafe (sessionId));
    const auto base = sessionUrl (sessionId, "uploadOffer");
    if (base.isEmpty())
        return;

    auto* body = new juce::DynamicObject();
    const juce::var holder (body);
    body->setProperty ("offer", sdp);

    const auto reply = postJson ((base + "/offer").toStdString(), toJson (body), {});
    sl_log_info ("Signaling: uploadOffer HTTP status=" + juce::String (reply.status));
    if (reply.status != 200)
    {
        sl_log_error ("Signaling: uploadOffer failed body="
                      + (reply.body.empty() ? juce::String ("(empty)") : logSafe (reply.body)));
        // The owner gets a message with the status, the body goes only to the log.
        notifyError ("Failed to upload offer (HTTP " + juce::String (reply.status) + ")");
    }
}

void SignalingClient::Impl::doUploadIce (const juce::String& sessionId, const juce::String& candidate)
{
    sl_log_info ("Signaling: doUploadIce candidate='" + logSafe (candidate) + "'");
    const auto base = sessionUrl (sessionId, "uploadIce");
    if (base.isEmpty())
        return;

    auto* body = new juce::DynamicObject();
    const juce::var holder (body);
    body->setProperty ("candidate", candidate);

    const auto reply = postJson ((base + "/ice").toStdString(), toJson (body), {});
    // Any status but 200, a transport failure included, reports the same message, and the body is
    // not logged.
    if (reply.status != 200)
        notifyError ("Failed to upload ICE candidate");
}

void SignalingClient::Impl::doDeleteSession (const juce::String& sessionId)
{
    const auto base = sessionUrl (sessionId, "deleteSession");
    if (base.isEmpty())
        return;
    // Of the two deletes, only this one carries the session control header.
    del (base.toStdString(), getControlHeader().toStdString());
}
