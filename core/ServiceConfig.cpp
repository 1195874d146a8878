/*
 * Keeps the process-wide settings for talking to the signaling service: the base URL, the CA
 * bundle path and two grace times for session DELETEs. Each getter returns the value set through
 * the tv::testing setters and falls back to a build-time constant. The string settings share one
 * mutex, and the grace times are lone atomics. It also percent-encodes and vets one URL path
 * segment, and hands the CA bundle to a libcurl handle.
 */
#include "core/ServiceConfig.h"
#include "core/TestSeams.h"

#include <algorithm>
#include <atomic>
#include <curl/curl.h>
#include <mutex>

namespace
{
// Function-local statics are built on first use, so a call made during another file's static
// initialisation still finds them ready.
std::mutex& configMutex()
{
    static std::mutex m;
    return m;
}

juce::String& baseUrlOverride()
{
    static juce::String url;
    return url;
}

std::string& caPathOverride()
{
    static std::string path;
    return path;
}

constexpr int64_t kUnsentDeleteGraceMs = 300;
// Zero or any negative value means no override, so the constant below is used.
std::atomic<int64_t> unsentDeleteGraceOverride { 0 };
// What is left of the host's one second of unload, beside the joins, for the DELETE's reply.
constexpr int64_t kUnloadDeleteGraceMs = 700;
std::atomic<int64_t> unloadDeleteGraceOverride { 0 };
} // namespace

namespace tv
{
juce::String serviceBaseUrl()
{
    std::lock_guard<std::mutex> lock (configMutex());
    if (baseUrlOverride().isNotEmpty())
        return baseUrlOverride();
    return TV_SERVICE_BASE_URL;
}

std::string caBundlePath()
{
    std::lock_guard<std::mutex> lock (configMutex());
    return caPathOverride();
}

int64_t unsentDeleteGraceMs()
{
    const auto ms = unsentDeleteGraceOverride.load();
    return ms > 0 ? ms : kUnsentDeleteGraceMs;
}

int64_t unloadDeleteGraceMs()
{
    const auto ms = unloadDeleteGraceOverride.load();
    // With no unload override and the unsent grace set to 1000, the result is max(700, 1000) =
    // 1000, so this wait never falls below the unsent one.
    return std::max (ms > 0 ? ms : kUnloadDeleteGraceMs, unsentDeleteGraceMs());
}

juce::String escapePathSegment (const juce::String& segment)
{
    static const char* hex = "0123456789ABCDEF";
    juce::String out;
    for (const char* p = segment.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = static_cast<unsigned char> (*p);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                             || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
            out << static_cast<char> (c);
        else
            out << '%' << hex[c >> 4] << hex[c & 15];
    }
    return out;
}

bool isUsablePathSegment (const juce::String& segment)
{
    // Covers ".", "..", "..." and so on, while the empty id is refused by the first test.
    return segment.isNotEmpty() && ! segment.containsOnly (".");
}

void applyCaBundle (void* curlEasyHandle)
{
    const auto path = caBundlePath();
    // With no path set, libcurl keeps its own default trust store.
    if (! path.empty())
        curl_easy_setopt (static_cast<CURL*> (curlEasyHandle), CURLOPT_CAINFO, path.c_str());
}
} // namespace tv

namespace tv::testing
{
void setServiceBaseUrl (const juce::String& url)
{
    std::lock_guard<std::mutex> lock (configMutex());
    baseUrlOverride() = url.trimCharactersAtEnd ("/");
}

void setCaBundlePath (const std::string& path)
{
    std::lock_guard<std::mutex> lock (configMutex());
    caPathOverride() = path;
}

void setUnsentDeleteGraceMs (int64_t ms)
{
    unsentDeleteGraceOverride.store (ms);
}

void setUnloadDeleteGraceMs (int64_t ms)
{
    unloadDeleteGraceOverride.store (ms);
}
} // namespace tv::testing
