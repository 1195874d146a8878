/*
 * Forks one child per listed processor, pins it there at SCHED_IDLE and lets it spin forever; the
 * destructor kills and reaps every child it recorded. allowedCpus reads this process's affinity
 * mask into a list of processor numbers.
 */
#include "idle_fillers.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace bench
{
IdleFillers::IdleFillers (const std::vector<int>& cpus)
{
    for (int cpu : cpus)
    {
        const pid_t child = ::fork();
        if (child < 0)
        {
            // A failed fork is reported and skipped, so fewer fillers than processors may run.
            std::perror ("idle filler: fork");
            continue;
        }
        if (child == 0)
        {
            cpu_set_t set;
            CPU_ZERO (&set);
            CPU_SET (cpu, &set);
            sched_param lowest {};
            // A child that cannot pin itself or drop to SCHED_IDLE exits at once, but the parent
            // still records its pid and reaps it later.
            if (sched_setaffinity (0, sizeof set, &set) != 0 || sched_setscheduler (0, SCHED_IDLE, &lowest) != 0)
                ::_exit (1);
            // The volatile counter keeps the empty loop from being optimised away.
            for (volatile unsigned long spin = 0;; spin = spin + 1)
            {
            }
        }
        children.push_back (child);
    }
}

IdleFillers::~IdleFillers()
{
    for (pid_t child : children)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
    }
}

std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO (&set);
    // If the mask cannot be read, the list comes back empty.
    if (sched_getaffinity (0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET (cpu, &set))
                cpus.push_back (cpu);
    return cpus;
}
} // namespace bench
