#pragma once

// HTTP over libcurl (through core/CurlTransfer.h) for the signaling client, and the small text helpers its
// requests and poll share. Any thread; one handle per request, nothing kept between requests.

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>

namespace tv::sig
{
struct HttpResult
{
    long status = 0; // -1: the transfer failed, was aborted, could not be set up, or the reply was too big
    std::string body;
    bool sent = false; // the request went out: the service may have acted on it, whatever the status
};

// How long any request to the service may take before the client gives up on it.
constexpr int kRequestTimeoutMs = 5000;

// No reply of the service comes near this; a bigger one is refused rather than held in memory.
constexpr size_t kMaxReplyBytes = 1024 * 1024;

// `abort` (may be null): once it is true, a transfer in flight ends within tens of milliseconds, in a
// name lookup too (core/CurlTransfer.h).
// `abortOnlyUnsent`: the abort ends the transfer only while the request has not gone out yet.
HttpResult httpPost (const std::string& url, const std::string& body, int timeoutMs, const std::string& extraHeader,
                     const std::atomic<bool>* abort, bool abortOnlyUnsent = false);
HttpResult httpGet (const std::string& url, int timeoutMs, const std::atomic<bool>* abort);
void httpDelete (const std::string& url, int timeoutMs, const std::string& extraHeader, const std::atomic<bool>* abort);

// A text from the service made safe for one log line: cut short, CR, LF, other control characters
// and the backslash escaped, so a reply can neither forge lines nor write an endless one.
juce::String logSafe (const juce::String& text);
juce::String logSafe (const std::string& utf8);

juce::String bodyText (const std::string& body);
// True when the text parses as JSON (an empty text does not count).
bool parseJson (const std::string& body, juce::var& out);
// JUCE's JSON reader turns an escaped pair such as \ud83d\ude00 into two lone surrogates; this joins
// them back into the one character the service sent.
juce::String joinSurrogatePairs (const juce::String& text);
std::string toJson (juce::DynamicObject* object);
// The token goes into a header line: only printable ASCII without blanks.
bool isUsableToken (const juce::String& token);
// An id that is empty or made of dots alone can't name a path segment, escaped or not.
bool isUsableId (const juce::String& id);
juce::String segment (const juce::String& id);
juce::String utf8 (const char* text);
} // namespace tv::sig
