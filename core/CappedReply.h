#pragma once

// A reply body kept up to a limit. As libcurl's write target, data past `limit` is refused, which
// fails the transfer: no service can make us hold, parse or log an unbounded body.
// Used by the thread that runs its transfer only.

#include <cstddef>
#include <string>

namespace tv
{
struct CappedReply
{
    explicit CappedReply (size_t limitBytes) : limit (limitBytes) {}

    const size_t limit;
    std::string body;
    bool overflow = false;

    // CURLOPT_WRITEFUNCTION, with the CappedReply as CURLOPT_WRITEDATA.
    static size_t write (char* data, size_t size, size_t count, void* target)
    {
        auto* reply = static_cast<CappedReply*> (target);
        const size_t n = size * count;
        if (n > reply->limit - reply->body.size())
        {
            reply->overflow = true;
            return 0;
        }
        reply->body.append (data, n);
        return n;
    }
};
} // namespace tv
