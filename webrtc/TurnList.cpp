// Fetching the service's TURN list and turning it into ICE servers.

#include "webrtc/TurnList.h"

#include "core/CappedReply.h"
#include "core/CurlTransfer.h"
#include "core/Log.h"
#include "webrtc/WebRTCText.h"
#include "core/ServiceConfig.h"

#include <curl/curl.h>

#include <juce_core/juce_core.h>

#include <stdexcept>

namespace tv::webrtc
{
// Used alone when the TURN list is empty or unparsable, or when no entry in it was examined.
const char* const kStunFallbackUrl = "stun:stun.l.google.com:19302";
} // namespace tv::webrtc

using tv::webrtc::idForLog;
using tv::webrtc::utf8;

namespace
{
// A reply echoed into the log must not be able to forge log lines.
juce::String printable (const std::string& text)
{
    // Every control byte and DEL becomes '?', so a CR or LF in a reply cannot start a new log
    // line; bytes from 0x80 up are kept as they are.
    std::string out (text);
    for (auto& c : out)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            c = '?';
    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

} // namespace

namespace tv::webrtc
{
// Returns the body only for a transfer that completed with HTTP 200; every other outcome returns
// an empty string and logs one line. Peer and host are verified, redirects are not followed, and
// CappedReply caps the reply at kMaxTurnReplyBytes.
std::string httpGetBody (const std::string& url, int timeoutMs, const std::function<bool()>& shouldAbort)
{
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
        return {};

    tv::CappedReply sink { tv::webrtc::kMaxTurnReplyBytes };
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, tv::CappedReply::write);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &sink);
    tv::applyCaBundle (curl);

    const CURLcode code = tv::curl::perform (curl, shouldAbort);
    long status = 0;
    // The status is read before cleanup, which frees the handle.
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup (curl);

    if (code == CURLE_OK && status == 200)
        return sink.body;

    // The overflow check comes first, so a capped reply is reported as too large whatever code the
    // transfer ended with.
    if (sink.overflow)
        sl_log_error ("WebRTC: httpGetBody reply larger than " + juce::String ((int) kMaxTurnReplyBytes)
                      + " bytes, dropped");
    else if (code != CURLE_OK)
        sl_log_error ("WebRTC: httpGetBody transport error: " + juce::String (curl_easy_strerror (code)));
    else if (status >= 200 && status < 300)
        // A success reply other than 200 may still hold credentials: its body stays out of the log.
        sl_log_error ("WebRTC: httpGetBody HTTP " + juce::String (status));
    else
        sl_log_error ("WebRTC: httpGetBody HTTP " + juce::String (status) + " body="
                      + printable (sink.body.substr (0, 200)));
    return {};
}

// Only checks for a non-empty JSON array; the entries themselves are not inspected.
bool looksLikeTurnServerList (const std::string& body)
{
    juce::var parsed;
    if (juce::JSON::parse (utf8 (body), parsed).failed())
        return false;
    return parsed.isArray() && parsed.size() > 0;
}

std::string redactIceUrl (const std::string& url)
{
    // "turn:user:pw@host:3478" has its last '@' after the first ':', so it becomes
    // "turn:***@host:3478". With no ':' before the '@', everything up to it is replaced, and a URL
    // without '@' comes back unchanged.
    const auto at = url.rfind ('@');
    if (at == std::string::npos)
        return url;
    const auto colon = url.find (':');
    const size_t start = (colon != std::string::npos && colon < at) ? colon + 1 : 0;
    return url.substr (0, start) + "***" + url.substr (at);
}

IceServerList buildIceServers (const std::string& turnJson)
{
    IceServerList result;
    // Appends the STUN fallback and returns a copy of the list; this runs only while the list
    // holds no servers.
    auto fallback = [&result]
    {
        result.servers.emplace_back (std::string (kStunFallbackUrl));
        result.usedFallback = true;
        sl_log_info ("WebRTC: no TURN servers, using STUN fallback");
        return result;
    };

    if (turnJson.empty())
        return fallback();

    juce::var parsed;
    if (juce::JSON::parse (utf8 (turnJson), parsed).failed() || ! parsed.isArray())
    {
        sl_log_error ("WebRTC: TURN JSON parse failed or not an array");
        return fallback();
    }

    bool examined = false;
    for (const auto& element : *parsed.getArray())
    {
        // An element that is not an object, or that lacks the key, yields an empty string, so such
        // an entry is skipped for empty urls.
        auto text = [&element] (const char* key)
        {
            return element.isObject() ? element.getProperty (key, {}).toString().toStdString() : std::string();
        };
        const std::string urls = text ("urls");
        if (urls.empty())
            continue;
        const auto shown = utf8 (redactIceUrl (urls));

        try
        {
            // Strings shorter than "stun:" match no scheme and fall through with no log line, yet
            // still count as examined.
            if (urls.size() >= 5)
            {
                enum class Kind { None, Stun, Turn, Turns } kind = Kind::None;
                size_t prefix = 0;
                if (urls.compare (0, 5, "stun:") == 0)
                    kind = Kind::Stun, prefix = 5;
                else if (urls.size() >= 6 && urls.compare (0, 6, "turns:") == 0)
                    kind = Kind::Turns, prefix = 6;
                else if (urls.compare (0, 5, "turn:") == 0)
                    kind = Kind::Turn, prefix = 5;

                if (kind == Kind::None)
                {
                    sl_log_info ("WebRTC: ICE server '" + shown + "' skipped: unknown scheme");
                }
                else
                {
                    std::string address = urls.substr (prefix);
                    bool overTcp = false;
                    // A query is cut off, and only "transport=tcp" in it matters:
                    // "turn:host:3478?transport=tcp" gives the address host:3478 and a TCP relay.
                    if (const auto q = address.find ('?'); ! address.empty() && q != std::string::npos)
                    {
                        overTcp = address.find ("transport=tcp", q) != std::string::npos;
                        address.resize (q);
                    }
                    // User information before the host ("user:secret@host") is no part of the name:
                    // left in, the rtc layer would look the secret up and log it. TURN credentials
                    // come from the entry's own members.
                    if (const auto at = address.rfind ('@'); at != std::string::npos)
                        address.erase (0, at + 1);

                    // The last ':' splits host from port, so the port is whatever follows it.
                    const auto colon = address.rfind (':');
                    if (address.empty() || colon == std::string::npos)
                    {
                        sl_log_info ("WebRTC: ICE server '" + shown + "' skipped: no host and port");
                    }
                    else
                    {
                        const std::string host = address.substr (0, colon);
                        // stoi throws on text that starts with no digits or on a number too large
                        // for int, and the catch below logs and skips the entry. Non-digits after
                        // the number are ignored.
                        const int port = std::stoi (address.substr (colon + 1), nullptr, 10);
                        if (port < 1 || port > 65535)
                        {
                            sl_log_error ("WebRTC: ICE server '" + shown + "' skipped: port out of range");
                            continue;
                        }

                        if (kind == Kind::Stun)
                        {
                            // A STUN entry is passed on as the whole original string, query and
                            // user information included.
                            result.servers.emplace_back (urls);
                        }
                        else
                        {
                            const std::string user = text ("username");
                            const std::string credential = text ("credential");
                            if (user.empty() || credential.empty())
                            {
                                sl_log_error ("WebRTC: TURN server '" + shown + "' skipped: missing credentials");
                                continue;
                            }
                            // turns: gives TLS; turn: gives TCP when the query asked for it and
                            // UDP otherwise.
                            const auto relay = kind == Kind::Turns ? rtc::IceServer::RelayType::TurnTls
                                             : overTcp            ? rtc::IceServer::RelayType::TurnTcp
                                                                  : rtc::IceServer::RelayType::TurnUdp;
                            result.servers.emplace_back (host, static_cast<uint16_t> (port), user, credential, relay);
                        }
                    }
                }
            }
        }
        catch (const std::exception& e)
        {
            sl_log_error ("WebRTC: ICE server '" + shown + "': " + juce::String (e.what()));
            continue;
        }
        // Reached by entries that were added or skipped for their scheme, length or missing host
        // and port. Entries dropped for their port, credentials or an exception never set it.
        examined = true;
    }

    sl_log_info ("WebRTC: fetched " + juce::String ((int) result.servers.size()) + " ICE servers");
    // The fallback is used only when no entry reached that point, and in that case the list is
    // still empty.
    if (! examined)
        return fallback();
    return result;
}
} // namespace tv::webrtc
