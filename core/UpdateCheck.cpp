/*
 * Splits and compares version strings, picks fields out of the /version reply by plain text
 * search, fetches that reply with libcurl and runs the loop that repeats the check. runCheckLoop
 * waits a number of steps, calls hooks.fetch, reads the bytes as UTF-8, requires a latestVersion
 * field and passes the text to readReply, which compares that version with the built-in one. The
 * mutex and override below are shared by waitStep and the test setter.
 */
#include "core/UpdateCheck.h"
#include "core/CappedReply.h"
#include "core/CurlTransfer.h"
#include "core/ServiceConfig.h"
#include "core/TestSeamsCore.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace
{
std::mutex& stepMutex()
{
    static std::mutex m;
    return m;
}

std::function<void()>& stepOverride()
{
    static std::function<void()> step;
    return step;
}

struct SplitVersion
{
    juce::StringArray parts;
    juce::String suffix;
};

// For " v1.2-beta ", trimming and dropping the "v" leave "1.2-beta", which gives the parts "1" and
// "2" and the suffix "beta". Without a "-", the whole text is the core and the suffix is empty.
SplitVersion splitVersion (const juce::String& version)
{
    auto text = version.trim();
    if (text.startsWithChar ('v') || text.startsWithChar ('V'))
        text = text.substring (1);

    SplitVersion result;
    // Empty parts are kept ("1..2" has three); an empty core has none, and a missing part counts as 0.
    result.parts.addTokens (text.upToFirstOccurrenceOf ("-", false, false), ".", "");
    result.suffix = text.fromFirstOccurrenceOf ("-", false, false);
    return result;
}
} // namespace

namespace tv::update
{
bool isNewerVersion (const juce::String& serviceVersion, const juce::String& builtInVersion)
{
    const auto service = splitVersion (serviceVersion);
    const auto builtIn = splitVersion (builtInVersion);

    // For "1.1" against "1.0.21", index 1 compares 1 with 0 and gives true. For "1.0.21-rc"
    // against "1.0.21" the cores are equal, and a suffix on the service's side alone gives true.
    const int count = juce::jmax (service.parts.size(), builtIn.parts.size());
    for (int i = 0; i < count; ++i)
    {
        // getIntValue: optional blanks and minus sign, then the leading digits; no digits read 0.
        const int a = i < service.parts.size() ? service.parts[i].getIntValue() : 0;
        const int b = i < builtIn.parts.size() ? builtIn.parts[i].getIntValue() : 0;
        if (a != b)
            return a > b;
    }

    if (service.suffix.isEmpty())
        return false;
    if (builtIn.suffix.isEmpty())
        return true;
    // Suffixes compare character by character, so "rc10" sorts before "rc9".
    return service.suffix > builtIn.suffix;
}

juce::String readTextValue (const juce::String& body, const juce::String& key)
{
    const auto pattern = "\"" + key + "\":\"";
    const int start = body.indexOf (pattern);
    if (start < 0)
        return {};
    const int valueStart = start + pattern.length();
    // The search for the closing quote starts at the value, so an empty value ("key":"") gives end
    // == valueStart and an empty result.
    const int end = body.indexOfChar (valueStart, '"');
    if (end < 0)
        return {};
    return body.substring (valueStart, end);
}

bool readRequiredFlag (const juce::String& body)
{
    const juce::String pattern ("\"required\":");
    const int start = body.indexOf (pattern);
    if (start < 0)
        return false;
    int pos = start + pattern.length();
    // Only spaces are skipped, and only four characters are compared, so a lowercase "true" must
    // come right after them.
    while (body[pos] == ' ')
        ++pos;
    return body.substring (pos, pos + 4) == "true";
}

std::optional<NewerVersion> readReply (const juce::String& body)
{
    const auto latest = readTextValue (body, "latestVersion");
    // A missing version and one that is not newer both give nothing here; runCheckLoop tells them
    // apart by reading latestVersion before calling this.
    if (latest.isEmpty() || ! isNewerVersion (latest))
        return std::nullopt;

    NewerVersion newer;
    newer.latestVersion = latest;
    newer.required = readRequiredFlag (body);
    newer.message = readTextValue (body, "message");
    newer.downloadUrl = readTextValue (body, "downloadUrl");
    return newer;
}

std::optional<std::string> fetchVersionReply (const juce::String& baseUrl, const std::atomic<bool>& abort)
{
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
        return std::nullopt;

    const auto url = (baseUrl + "/version").toStdString();
    tv::CappedReply reply { tv::update::kMaxReplyBytes };
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, tv::CappedReply::write);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    tv::applyCaBundle (curl);

    const auto result = tv::curl::perform (curl, [&abort] { return abort.load(); });
    // The handle is freed before the result is looked at, so every path after creation frees it.
    curl_easy_cleanup (curl);

    // The HTTP status is not checked, so an error page's body is returned and read like any other
    // reply.
    if (result != CURLE_OK || reply.overflow)
        return std::nullopt;
    return std::move (reply.body);
}

void runCheckLoop (const std::atomic<bool>& shuttingDown, const LoopHooks& hooks)
{
    for (int steps = kFirstWaitSteps;; steps = kLaterWaitSteps)
    {
        for (int i = 0; i < steps; ++i)
        {
            // Checking before each 100 ms step means a shutdown waits at most one step, even
            // during the 30-minute wait.
            if (shuttingDown.load())
                return;
            hooks.sleepStep();
        }
        if (shuttingDown.load())
            return;

        const auto body = hooks.fetch();
        // Checked again after the fetch, so a reply that lands during shutdown is never posted.
        if (shuttingDown.load())
            return;
        const auto fail = [&hooks]
        {
            if (hooks.postFailed)
                hooks.postFailed();
        };
        // Returning here ends the loop: after one failed request, no further checks run on this
        // thread.
        if (! body.has_value())
            return fail();

        // Read leniently: a body that is not valid UTF-8 is still searched (std::string's closing
        // NUL stops a truncated sequence at the end).
        const juce::String text (juce::CharPointer_UTF8 (body->data()),
                                 juce::CharPointer_UTF8 (body->data() + body->size()));
        // A body without latestVersion counts as failed and stops the loop, while a version that
        // is not newer lets the loop go on to postUpToDate.
        if (readTextValue (text, "latestVersion").isEmpty())
            return fail();

        if (const auto newer = readReply (text))
            hooks.postNewer (*newer);
        else if (hooks.postUpToDate)
            hooks.postUpToDate();
    }
}

std::function<void()> waitStep()
{
    {
        std::lock_guard<std::mutex> lock (stepMutex());
        // The override is copied out under the lock and then runs outside it, so a test that
        // replaces it does not wait on a step that is in progress.
        if (stepOverride())
            return stepOverride();
    }
    return [] { std::this_thread::sleep_for (std::chrono::milliseconds (kStepMs)); };
}
} // namespace tv::update

namespace tv::testing
{
void setUpdateCheckStep (std::function<void()> step)
{
    std::lock_guard<std::mutex> lock (stepMutex());
    // An empty function brings back the 100 ms sleep.
    stepOverride() = std::move (step);
}
} // namespace tv::testing
