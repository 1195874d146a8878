#pragma once

// Programs a test starts (servers, probes, second copies of the test) that end with the test however
// it ends: a failed check that aborts, a crash, a sanitizer's abort, ctest's time-out, SIGKILL. The
// kernel sends such a child SIGKILL as soon as the thread that started it ends (PR_SET_PDEATHSIG):
// the thread, not the process, so start one only from a thread that lives as long as the child
// should (a test's own thread, or the main thread of a fixture that lives for the whole program).
// Plain C++, no JUCE: the rtc tests and the mock service's fixture use it too. Any thread may call
// the functions; they own nothing once they return (the caller waits for the child it was given).

#include <sys/types.h>

#include <string>
#include <vector>

namespace tvtest
{
// Where the child's standard streams go: a descriptor of this process, copied onto 0, 1 or 2 in the
// child (the caller closes its own after the start), or -1 for this process's own stream.
struct ChildStreams
{
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts the program at args[0] (a path; no PATH search) with args as its arguments. The child's
// signal mask is empty and SIGINT, SIGTERM and SIGPIPE are at their defaults, whatever this process
// blocks or ignores. Returns the child's process id, or -1 with errno set when the program could not
// be started (then no child is left).
pid_t startTiedChild (const std::vector<std::string>& args, const ChildStreams& streams = {});

// A started program for a caller that polls it until it ends (as with juce::ChildProcess, which can't
// set a death signal). Owns the child: the destructor kills it if it still runs, and reaps it. Used
// by the thread that started it.
class TiedChildProcess
{
public:
    TiedChildProcess() = default;
    ~TiedChildProcess();
    TiedChildProcess (const TiedChildProcess&) = delete;
    TiedChildProcess& operator= (const TiedChildProcess&) = delete;

    // As startTiedChild; false when the program could not be started.
    bool start (const std::vector<std::string>& args, const ChildStreams& streams = {});
    // False once the child has ended (it is reaped then), or when none was started.
    bool isRunning();
    // Kills the child with SIGKILL and reaps it.
    void kill();

private:
    pid_t pid = -1;
};

// For a child of a plain fork() that goes on without exec (or execs only after changing its user,
// which clears the setting): call it in the child, with the parent's pid taken before the fork.
// Ends the child at once when the parent has already gone. Async-signal-safe.
void tieToParent (pid_t parentBeforeFork);
} // namespace tvtest
