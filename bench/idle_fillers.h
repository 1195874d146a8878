#pragma once

// Processes that keep chosen processors from ever going idle, at the lowest priority there is
// (SCHED_IDLE: any other thread that wakes there runs at once). On a virtual machine a processor
// that idles between two 20 ms frames is handed back to the host, and the thread CPU time of the
// thread that wakes it then carries a cost of the host's that moves from one wake to the next by
// ten times; with the processors kept busy the bench's figures are its own code's again.
//
// Threads: made and ended by one thread of the bench. The constructor forks, so it must run before
// the bench starts any thread; the destructor kills the children and waits for them.

#include <sys/types.h>
#include <vector>

namespace bench
{
class IdleFillers
{
public:
    explicit IdleFillers (const std::vector<int>& cpus);
    ~IdleFillers();
    IdleFillers (const IdleFillers&) = delete;
    IdleFillers& operator= (const IdleFillers&) = delete;

private:
    std::vector<pid_t> children;
};

// The processors this process may run on.
std::vector<int> allowedCpus();
} // namespace bench
