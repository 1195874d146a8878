#pragma once

// CPU time and wake-ups of every thread of this process, by thread name, from the kernel's scheduler
// figures (/proc/self/task/<tid>/schedstat: nanoseconds on a processor, times it was put on one).
// Linux only; any thread may call it.

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>

namespace bench
{
struct ThreadCpu
{
    std::string name;
    uint64_t ns = 0;
    uint64_t runs = 0; // times the thread was scheduled: about one per wake-up
};

// Thread id -> name and CPU nanoseconds so far.
inline std::map<int, ThreadCpu> sampleThreads()
{
    std::map<int, ThreadCpu> out;
    DIR* dir = opendir ("/proc/self/task");
    if (dir == nullptr)
        return out;
    while (const dirent* e = readdir (dir))
    {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string ("/proc/self/task/") + e->d_name;
        ThreadCpu t;
        std::ifstream comm (base + "/comm"), stat (base + "/schedstat");
        uint64_t waited = 0;
        if (! std::getline (comm, t.name) || ! (stat >> t.ns >> waited >> t.runs))
            continue; // ended meanwhile
        out[std::atoi (e->d_name)] = t;
    }
    closedir (dir);
    return out;
}

// CPU nanoseconds and runs of each thread name between two samples; a thread started in between
// counts from zero, one that ended in between is missing (the bench's threads all outlive the window).
inline std::map<std::string, ThreadCpu> cpuByName (const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after)
{
    std::map<std::string, ThreadCpu> out;
    for (const auto& [tid, t] : after)
    {
        const auto it = before.find (tid);
        const bool same = it != before.end() && it->second.name == t.name;
        auto& sum = out[t.name];
        sum.name = t.name;
        sum.ns += t.ns - (same ? it->second.ns : 0);
        sum.runs += t.runs - (same ? it->second.runs : 0);
    }
    return out;
}
} // namespace bench
