#include "core/AbandonedLookups.h"

#include "core/Log.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
std::mutex abandonedLock;
std::vector<std::pair<pid_t, std::string>> abandonedLookups; // guarded by `abandonedLock`
std::atomic<unsigned> lookupNumber { 0 };

pid_t lookupOwnTid()
{
    return static_cast<pid_t> (::syscall (SYS_gettid));
}

// The name of one of this process's threads, empty when it is gone.
std::string lookupThreadName (pid_t tid)
{
    char path[64];
    std::snprintf (path, sizeof (path), "/proc/self/task/%d/comm", static_cast<int> (tid));
    std::string name;
    if (FILE* file = std::fopen (path, "re"))
    {
        char text[32] {};
        if (std::fgets (text, sizeof (text), file) != nullptr)
            name.assign (text, ::strcspn (text, "\n"));
        std::fclose (file);
    }
    return name;
}

// The threads of this process, other than the caller, that carry `name`.
std::vector<pid_t> lookupThreadsNamed (const std::string& name)
{
    const auto self = lookupOwnTid();
    std::vector<pid_t> found;
    if (DIR* dir = ::opendir ("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir (dir))
        {
            const auto tid = static_cast<pid_t> (std::atoi (entry->d_name));
            if (tid > 0 && tid != self && lookupThreadName (tid) == name)
                found.push_back (tid);
        }
        ::closedir (dir);
    }
    return found;
}

// Drops the lookups whose threads have ended. With `abandonedLock` held.
void forgetEndedLookups()
{
    const auto ended = [] (const auto& lookup) { return lookupThreadName (lookup.first) != lookup.second; };
    abandonedLookups.erase (std::remove_if (abandonedLookups.begin(), abandonedLookups.end(), ended), abandonedLookups.end());
}
} // namespace

namespace tv::curl
{
bool LookupsOfATransfer::starting()
{
    if (abandonedLookupsRunning() >= kMaxAbandonedLookups)
    {
        sl_log_error ("curl: name lookup refused: " + juce::String (kMaxAbandonedLookups)
                      + " earlier lookups still wait for the name server");
        return false;
    }

    // The resolver thread libcurl starts next takes this name on.
    char name[16];
    std::snprintf (name, sizeof (name), "tv-lookup-%u", lookupNumber.fetch_add (1) % 100000u);
    if (pendingName.empty() && ::prctl (PR_GET_NAME, ownName) == 0 && ::prctl (PR_SET_NAME, name) == 0)
        pendingName = name;
    return true;
}

void LookupsOfATransfer::afterStep()
{
    if (pendingName.empty())
        return;
    ::prctl (PR_SET_NAME, ownName);
    // None when the name needed no thread (an address, a name in the cache) or the lookup is over;
    // more than one when libcurl started two lookups in one step.
    for (const auto tid : lookupThreadsNamed (pendingName))
        followed.push_back ({ tid, pendingName });
    pendingName.clear();
}

void LookupsOfATransfer::transferEnded()
{
    afterStep();
    for (const auto& lookup : followed)
    {
        if (lookupThreadName (lookup.tid) != lookup.name)
            continue;
        std::lock_guard<std::mutex> hold (abandonedLock);
        abandonedLookups.emplace_back (lookup.tid, lookup.name);
    }
    followed.clear();
}

int abandonedLookupsRunning()
{
    std::lock_guard<std::mutex> hold (abandonedLock);
    forgetEndedLookups();
    return static_cast<int> (abandonedLookups.size());
}
} // namespace tv::curl
