// After the bundle is unloaded, nothing of ours stays registered: a libnice log line, or a
// libsrtp2 session of the cipher we added to its table, from anything else in the host must
// not call into code that is gone.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

TEST(Unload, LibniceLogLineOrSrtpSessionAfterUnloadReachesNothingOfOurs) {
    // In a process of its own: the fault is a crash.
    const char* argv[] = {TVRTC_UNLOAD_PROBE, TVRTC_UNLOAD_PROBE_MODULE, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the probe died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the module could not be used; 3: it stayed loaded; 4: SRTP failed";
}
