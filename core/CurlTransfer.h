#pragma once

// How every libcurl transfer of the plug-in is made and run, so that none can hold up the thread
// that ends it, and none outlives the bundle in a way that matters:
// - a transfer runs through a multi handle of its own and asks its owner's abort test every
//   kAbortCheckMs, in a name lookup as much as on a silent connection;
// - each handle lets libcurl leave a name lookup still in progress to the resolver thread
//   (CURLOPT_QUICK_EXIT), instead of waiting in curl_easy_cleanup until the lookup gives up;
// - while a few such lookups still run, a transfer starts no new one and fails at once instead
//   (core/AbandonedLookups.h): they can last as long as a name server holds them;
// - that resolver thread, detached, runs only libcurl's and the C library's code, so libcurl is kept
//   loaded for the rest of the process once the plug-in has used it: a host that unloads the bundle
//   must not unmap code a detached lookup will still return into.
//
// Threads: any. A handle is used by one thread at a time; nothing of ours runs on libcurl's threads.

#include <curl/curl.h>

#include <functional>

namespace tv::curl
{
// How often a running transfer asks its abort test.
constexpr int kAbortCheckMs = 25;

// Once per load of the plug-in: libcurl is kept loaded from now on, and initialised. Any thread.
void prepare();

// A new easy handle with the options every transfer shares (no signals, quick exit), after
// prepare(). Null when libcurl can't make one. The caller cleans it up with curl_easy_cleanup.
CURL* newHandle();

// Which part of a transfer an abort may cut short: all of it, or only what comes before the request
// goes out (the name lookup, the connection, the TLS handshake), for a request the server must see
// through once it has it.
enum class AbortScope
{
    anytime,
    beforeSending
};

// Runs the transfer to its end, like curl_easy_perform, or until `shouldAbort` (may be empty)
// returns true within `scope`: then CURLE_ABORTED_BY_CALLBACK, within kAbortCheckMs plus one step
// of libcurl's.
CURLcode perform (CURL* handle, const std::function<bool()>& shouldAbort, AbortScope scope = AbortScope::anytime);

// Whether the transfer got as far as sending its request, so that the server may have acted on it.
bool requestSent (CURL* handle);
} // namespace tv::curl
