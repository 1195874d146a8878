#include "core/CurlTransfer.h"

#include "core/AbandonedLookups.h"

#include <dlfcn.h>

#include <mutex>

namespace
{
CURLcode fromMulti (CURLMcode code)
{
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// The outcome of the one transfer in `multi`, once it has finished.
CURLcode resultOf (CURLM* multi)
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read (multi, &left))
        if (message->msg == CURLMSG_DONE)
            return message->data.result;
    return CURLE_FAILED_INIT;
}

// libcurl's call before each name lookup it starts; `lookups` is the running perform's.
int onLookupStart (void*, void*, void* lookups)
{
    return lookups == nullptr || static_cast<tv::curl::LookupsOfATransfer*> (lookups)->starting() ? 0 : 1;
}
} // namespace

namespace tv::curl
{
void prepare()
{
    static std::once_flag once;
    std::call_once (once, []
    {
        // The library that holds curl_easy_init is opened once more, never closed and marked not to
        // be unloaded, so it stays mapped after the bundle that brought it in is gone.
        Dl_info info {};
        if (::dladdr (reinterpret_cast<void*> (&curl_easy_init), &info) != 0 && info.dli_fname != nullptr)
            ::dlopen (info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        curl_global_init (CURL_GLOBAL_ALL);
    });
}

CURL* newHandle()
{
    prepare();
    CURL* handle = curl_easy_init();
    if (handle == nullptr)
        return nullptr;
    curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (handle, CURLOPT_QUICK_EXIT, 1L);
    return handle;
}

bool requestSent (CURL* handle)
{
    // Set once the connection (TLS included) is up and the request is about to go.
    curl_off_t preTransferMicros = 0;
    return curl_easy_getinfo (handle, CURLINFO_PRETRANSFER_TIME_T, &preTransferMicros) == CURLE_OK && preTransferMicros > 0;
}

CURLcode perform (CURL* handle, const std::function<bool()>& shouldAbort, AbortScope scope)
{
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return CURLE_OUT_OF_MEMORY;

    LookupsOfATransfer lookups;
    curl_easy_setopt (handle, CURLOPT_RESOLVER_START_FUNCTION, &onLookupStart);
    curl_easy_setopt (handle, CURLOPT_RESOLVER_START_DATA, &lookups);
    if (const auto added = curl_multi_add_handle (multi, handle); added != CURLM_OK)
    {
        curl_easy_setopt (handle, CURLOPT_RESOLVER_START_DATA, nullptr);
        curl_multi_cleanup (multi);
        return fromMulti (added);
    }

    CURLcode result = CURLE_OK;
    for (;;)
    {
        if (shouldAbort && shouldAbort() && (scope == AbortScope::anytime || ! requestSent (handle)))
        {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        const auto step = curl_multi_perform (multi, &running);
        lookups.afterStep();
        if (step != CURLM_OK)
        {
            result = fromMulti (step);
            break;
        }
        if (running == 0)
        {
            result = resultOf (multi);
            break;
        }
        // Returns on activity, on libcurl's own next deadline (time-outs included) or after the interval.
        if (const auto waited = curl_multi_poll (multi, nullptr, 0, kAbortCheckMs, nullptr); waited != CURLM_OK)
        {
            result = fromMulti (waited);
            break;
        }
    }

    // With CURLOPT_QUICK_EXIT set, removing a transfer still in a name lookup leaves the lookup to
    // libcurl's resolver thread instead of waiting for it (as a time-out in the lookup already has).
    curl_multi_remove_handle (multi, handle);
    curl_multi_cleanup (multi);
    lookups.transferEnded();
    curl_easy_setopt (handle, CURLOPT_RESOLVER_START_DATA, nullptr);
    return result;
}
} // namespace tv::curl
