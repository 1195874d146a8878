#include "TiedChild.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tvtest
{
void tieToParent (pid_t parentBeforeFork)
{
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the line above: the signal is then never sent.
    if (::getppid() != parentBeforeFork)
        ::_exit (127);
}

namespace
{
// In the child: puts `from` on `to`. A descriptor already in place keeps it, without close-on-exec.
bool place (int from, int to)
{
    if (from < 0)
        return true;
    if (from == to)
        return ::fcntl (to, F_SETFD, 0) == 0;
    return ::dup2 (from, to) == to;
}
} // namespace

pid_t startTiedChild (const std::vector<std::string>& args, const ChildStreams& streams)
{
    if (args.empty())
    {
        errno = EINVAL;
        return -1;
    }
    // Everything the child needs is made before the fork: after it, in a process with other threads,
    // the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    sigset_t none;
    sigemptyset (&none);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset (&byDefault.sa_mask);

    // The child writes its errno here when it cannot run the program; exec closes it otherwise.
    int failure[2];
    if (::pipe2 (failure, O_CLOEXEC) != 0)
        return -1;

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
    {
        const int e = errno;
        ::close (failure[0]);
        ::close (failure[1]);
        errno = e;
        return -1;
    }
    if (child == 0)
    {
        tieToParent (parent);
        ::close (failure[0]);
        ::sigaction (SIGINT, &byDefault, nullptr);
        ::sigaction (SIGTERM, &byDefault, nullptr);
        ::sigaction (SIGPIPE, &byDefault, nullptr);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);
        if (place (streams.in, 0) && place (streams.out, 1) && place (streams.err, 2))
            ::execv (argv[0], argv.data());
        const int e = errno;
        [[maybe_unused]] const auto written = ::write (failure[1], &e, sizeof e);
        ::_exit (127);
    }

    ::close (failure[1]);
    int childErrno = 0;
    ssize_t n;
    while ((n = ::read (failure[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR)
    {
    }
    ::close (failure[0]);
    if (n <= 0)
        return child;
    while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    errno = childErrno;
    return -1;
}

TiedChildProcess::~TiedChildProcess()
{
    kill();
}

bool TiedChildProcess::start (const std::vector<std::string>& args, const ChildStreams& streams)
{
    kill();
    pid = startTiedChild (args, streams);
    return pid > 0;
}

bool TiedChildProcess::isRunning()
{
    if (pid <= 0)
        return false;
    pid_t r;
    while ((r = ::waitpid (pid, nullptr, WNOHANG)) < 0 && errno == EINTR)
    {
    }
    if (r == 0)
        return true;
    pid = -1;
    return false;
}

void TiedChildProcess::kill()
{
    if (pid <= 0)
        return;
    ::kill (pid, SIGKILL);
    while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
}
} // namespace tvtest
