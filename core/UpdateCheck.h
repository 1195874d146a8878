#pragma once

// The check for newer versions of the plug-in: the service's GET /version, how its reply is read,
// how versions compare, and the loop that repeats the check.
//
// Threads: the loop runs on the processor's update-check thread ("TorvelVeyUpdate"); the processor
// owns and joins that thread and owns the `shuttingDown` flag the loop watches. The reading and
// comparing functions are pure and run anywhere. Nothing here touches the processor: a newer
// version leaves the loop only through the `postNewer` hook, which hands it to the message thread.

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace tv::update
{
constexpr const char* kBuiltInVersion = "1.0.21";

// The first check waits 30 steps (3 s), every later one 18000 steps (30 min).
constexpr int kStepMs = 100;
constexpr int kFirstWaitSteps = 30;
constexpr int kLaterWaitSteps = 18000;

// A reply body longer than this is a failed check.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// What a reply that names a newer version carries, exactly as received.
struct NewerVersion
{
    juce::String latestVersion;
    juce::String message;
    juce::String downloadUrl;
    bool required = false;
};

// Whether the service's version is newer than the built-in one. Each side is trimmed, loses one
// leading "v" or "V" and splits at its first "-" into a dotted core and a suffix; the core parts
// compare as integers (missing parts count as 0), then a suffix only on the service's side counts
// as newer, and two suffixes compare as text.
bool isNewerVersion (const juce::String& serviceVersion, const juce::String& builtInVersion = kBuiltInVersion);

// The text between `"key":"` (no blanks anywhere) and the next quote; empty when either is missing.
// Escapes are not read: a value ends at the first quote, backslash or not.
juce::String readTextValue (const juce::String& body, const juce::String& key);

// True when `"required":` is followed, after spaces only, by the four characters "true".
bool readRequiredFlag (const juce::String& body);

// Reads a reply body: nothing when it names no version or none newer than the built-in one.
std::optional<NewerVersion> readReply (const juce::String& body);

// One GET of baseUrl + "/version", verifying the peer. Nothing when the handle can't be made, the
// transfer fails, the body passes kMaxReplyBytes or `abort` is set (checked while the transfer
// runs). The response status is not looked at: only the body counts.
std::optional<std::string> fetchVersionReply (const juce::String& baseUrl, const std::atomic<bool>& abort);

struct LoopHooks
{
    std::function<void()> sleepStep;                              // one wait step
    std::function<std::optional<std::string>()> fetch;            // one request
    std::function<void (const NewerVersion&)> postNewer;          // a newer version was named
    std::function<void()> postUpToDate;                           // optional: a reply named no newer version
    std::function<void()> postFailed;                             // optional: a request or its reply failed
};

// The checking loop: first wait, check, then wait and check again until `shuttingDown` is set, a
// request fails or a reply names no version (both reported through postFailed, when set).
// `shuttingDown` is read before every step.
void runCheckLoop (const std::atomic<bool>& shuttingDown, const LoopHooks& hooks);

// The wait step the processor's loop uses: 100 ms, or what a test put in its place.
std::function<void()> waitStep();
} // namespace tv::update
