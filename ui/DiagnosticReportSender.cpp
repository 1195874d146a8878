/*
 * Sends one diagnostic report as a JSON POST over HTTPS and turns the outcome into a
 * DiagnosticSendResult. Each call sets up a fresh curl handle and runs it through
 * tv::curl::perform, so `shouldAbort` can end it. The handle is freed before the reply is judged,
 * and the reply body is kept in a CappedReply up to a byte cap. A result is accepted only when the
 * transfer had no error, the status is 2xx and the body parses to a JSON object. Two process-wide
 * atomics let tests shorten the time-outs.
 */
#include "ui/DiagnosticReportSender.h"

#include "core/CappedReply.h"
#include "core/CurlTransfer.h"
#include "core/ServiceConfig.h"

#include <atomic>

namespace
{
// Test overrides in milliseconds, where zero or less means the default. They are atomic because
// they are set and read from different threads.
std::atomic<long> connectTimeoutOverrideMs { 0 };
std::atomic<long> totalTimeoutOverrideMs { 0 };

// Byte cap handed to CappedReply for the reply body, which only has to hold a small JSON object.
constexpr std::size_t kMaxReportReplyBytes = 64 * 1024;

} // namespace

namespace tv::ui
{
DiagnosticSendResult postDiagnosticReport (const std::string& url, const std::string& body, const juce::String& reportCode,
                                           const std::function<bool()>& shouldAbort)
{
    DiagnosticSendResult result;
    // Set before the first early return, so every failed result still offers the report code to
    // copy.
    result.textToCopy = reportCode;

    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
    {
        result.detail = "no HTTP handle";
        return result;
    }

    // Example: an override of 0 gives 10000 ms; an override of 250 gives 250 ms.
    const long connectMs = connectTimeoutOverrideMs.load() > 0 ? connectTimeoutOverrideMs.load() : 10000L;
    const long totalMs = totalTimeoutOverrideMs.load() > 0 ? totalTimeoutOverrideMs.load() : 30000L;

    tv::CappedReply reply { kMaxReportReplyBytes };
    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append (nullptr, "Content-Type: application/json");

    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so `body` must stay alive until perform returns. The
    // explicit size lets it hold any bytes, NUL included.
    curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (body.size()));
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The body holds the log tail and the machine's identity: it goes to the service or nowhere.
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Only https is allowed, so a plain http URL fails instead of sending the report unencrypted.
    curl_easy_setopt (curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, tv::CappedReply::write);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &reply);
    // The buffer starts zeroed, so if it is still empty after a failure the detail falls back to
    // curl_easy_strerror below.
    curl_easy_setopt (curl, CURLOPT_ERRORBUFFER, errorText);
    tv::applyCaBundle (curl);

    // The status is read only after a successful transfer, so it stays -1 when the transfer
    // failed.
    const CURLcode code = tv::curl::perform (curl, shouldAbort);
    if (code == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &result.status);

    // Freed before any result check, so none of the return paths below holds the handle or the
    // header list.
    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);

    if (code != CURLE_OK)
    {
        result.detail = errorText[0] != 0 ? juce::String (errorText) : juce::String (curl_easy_strerror (code));
        return result;
    }

    // A 204 passes this check but then fails the JSON check below, because an empty body does not
    // parse to an object.
    if (result.status < 200 || result.status > 299)
    {
        result.detail = "HTTP status " + juce::String (result.status);
        return result;
    }

    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (reply.body.data(), static_cast<int> (reply.body.size())));
    auto* object = parsed.getDynamicObject();
    // A body that does not parse, and a JSON array, string or number, all end here.
    if (object == nullptr || parsed.isArray())
    {
        result.detail = "reply is not a JSON object";
        return result;
    }

    result.accepted = true;
    // A missing or empty "reference" keeps the report code as the text to copy.
    if (object->hasProperty ("reference") && object->getProperty ("reference").toString().isNotEmpty())
        result.textToCopy = object->getProperty ("reference").toString();
    return result;
}
} // namespace tv::ui

namespace tv::testing
{
// Passing 0 for either value restores its default on the next send.
void setDiagnosticTimeoutsMs (long connectMs, long totalMs)
{
    connectTimeoutOverrideMs = connectMs;
    totalTimeoutOverrideMs = totalMs;
}
} // namespace tv::testing
