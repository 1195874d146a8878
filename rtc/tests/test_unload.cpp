// The layer in a host process that also uses libsrtp2: each probe runs in a process of its own,
// as its faults are crashes and failures at unload or exit.
#include "TiedChild.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int runProbe(std::vector<std::string> args) {
    const pid_t pid = tvtest::startTiedChild(args);  // ends with this test however it ends
    EXPECT_GT(pid, 0) << "cannot start " << args[0];
    if (pid <= 0) return -1;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the probe died of signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Unload, TwoCopiesStreamWhateverTheHostDoesWithLibsrtpAndLeaveNothingBehind) {
    const std::string second = ::testing::TempDir() + "tvrtc_unload_probe_copy_" + std::to_string(getpid()) + ".so";
    EXPECT_EQ(runProbe({TVRTC_UNLOAD_PROBE, TVRTC_UNLOAD_PROBE_MODULE, second}), 0)
        << "2: a copy's SRTP failed; 3: a module stayed loaded; 4: the host's libsrtp2 failed; "
           "5: the host's libsrtp2 knows our cipher";
}

TEST(Unload, SessionProtectingWhileTheProcessExitsNeverFails) {
    // The window is the exit handlers' run: a few rounds give it a fair chance.
    for (int round = 0; round < 10; ++round)
        ASSERT_EQ(runProbe({TVRTC_EXIT_PROBE}), 0) << "round " << round << "; 5: a protect failed, 2: no session";
}
