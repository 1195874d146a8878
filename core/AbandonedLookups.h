#pragma once

// The name lookups libcurl's resolver threads still run for transfers that have already ended: a
// transfer cut short in its lookup leaves the lookup to its thread (CURLOPT_QUICK_EXIT), and that
// thread lives until getaddrinfo returns. Against a name server that takes the resolver's TCP
// connection and never answers, that is as long as the server holds the connection: the C library
// sets no time-out there. So while kMaxAbandonedLookups of them still run, no transfer of the
// plug-in starts another lookup: it fails at once (a transport failure, with a log line) instead of
// adding a thread. Lookup threads left behind: at most that many, plus those of transfers already
// in their lookups when the last of them was left.
//
// libcurl tells nobody when such a thread ends, so each lookup is followed by its thread: the
// transfer's thread carries a name of its own ("tv-lookup-" and a number) while libcurl starts the
// resolver thread, which takes that name on (Linux copies it), then gets its own name back; the
// resolver thread is found again by that name in /proc/self/task.
//
// Threads: any transfer's thread (inside tv::curl::perform). Owns the list of abandoned lookups,
// process-wide, under a lock held only for short reads of /proc.

#include <string>
#include <sys/types.h>
#include <vector>

namespace tv::curl
{
// How many abandoned lookups may still run before new lookups are refused.
constexpr int kMaxAbandonedLookups = 4;

// The lookups one transfer started, followed from the moment libcurl starts each.
class LookupsOfATransfer
{
public:
    // Called by libcurl just before it starts a lookup, on the transfer's thread. False: refuse it.
    bool starting();

    // After each step of libcurl's in which starting() returned true: finds the new resolver thread
    // by its name and gives the transfer's thread its own name back.
    void afterStep();

    // Once the transfer is over (its handle out of its multi handle): each of its lookups whose
    // thread still runs is counted as abandoned.
    void transferEnded();

private:
    struct Followed
    {
        pid_t tid;
        std::string name;
    };

    std::vector<Followed> followed;
    std::string pendingName;
    char ownName[16] {};
};

// How many abandoned lookups still run, as far as the last look tells. Any thread.
int abandonedLookupsRunning();
} // namespace tv::curl
