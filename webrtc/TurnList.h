#pragma once

// The TURN list of the signaling service: its HTTPS fetch and its translation into ICE servers.
// Free functions, safe on any thread; each fetch has its own libcurl handle.

#include <rtc/rtc.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tv::webrtc
{
// Largest TURN reply read; a longer one is dropped whole.
constexpr size_t kMaxTurnReplyBytes = 64 * 1024;

// One HTTPS GET with peer and host verification (CA from the same seam as the signaling client), no
// request header, no redirect. The body when the transfer succeeded with status 200, else empty
// with one error line. `shouldAbort`, when set, is asked every few tens of milliseconds (in a name
// lookup too) and ends the transfer when it returns true.
std::string httpGetBody (const std::string& url, int timeoutMs, const std::function<bool()>& shouldAbort);

// True when the body parses as a JSON array with at least one element.
bool looksLikeTurnServerList (const std::string& body);

// The URL as it may be written to the log: any user information before '@' is masked.
std::string redactIceUrl (const std::string& url);

// The STUN server used when no TURN list is usable.
extern const char* const kStunFallbackUrl;

struct IceServerList
{
    std::vector<rtc::IceServer> servers;
    bool usedFallback = false;
};

// Turns the TURN list (a JSON array of {"urls","username","credential"}) into ICE servers, writing
// the log lines of the translation. Entries with an unknown scheme add nothing; entries with a port
// outside 1-65535 or, for TURN, without user name or credential are skipped with a log line. An
// empty, unparsable or unusable list gives the STUN fallback alone.
IceServerList buildIceServers (const std::string& turnJson);
} // namespace tv::webrtc
