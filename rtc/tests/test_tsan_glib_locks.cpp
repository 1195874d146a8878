// In a ThreadSanitizer tree: what ThreadSanitizer sees of GLib's mutexes through
// tsan_glib_locks.cpp. A hand-over under one lock is ordered; a lock cleared and made again at the
// same address starts afresh, so a hand-over that nothing else orders is reported as a race.
#include "TiedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ProbeRun {
    int exitCode = -1;
    std::string out;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ProbeRun runProbe(const std::string& mode) {
    ProbeRun run;
    const std::string path = ::testing::TempDir() + "tsan_lock_reuse_" + mode + "_" + std::to_string(getpid()) + ".txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return run;
    // The tests' own options (their suppression too), then every report, not only the first: the
    // one about the int is what this looks for.
    const char* given = std::getenv("TSAN_OPTIONS");
    const std::string options = std::string("TSAN_OPTIONS=") + (given ? given : "") + " halt_on_error=0 exitcode=66";
    const pid_t pid = tvtest::startTiedChild({"/usr/bin/env", options, TVRTC_TSAN_LOCK_REUSE_PROBE, mode}, {-1, fd, fd});
    ::close(fd);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return run;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readAll(path);
    ::unlink(path.c_str());
    return run;
}

// The address the probe printed, as ThreadSanitizer writes it in a report ("... of size 4 at 0x...").
std::string sharedAddress(const std::string& out) {
    const auto at = out.find("shared at ");
    if (at == std::string::npos) return {};
    const auto end = out.find('\n', at);
    return out.substr(at + 10, end - at - 10);
}

}  // namespace

TEST(TsanGlibLocks, AHandOverUnderOneLockIsOrderedAndOneUnderAReusedLockIsARace) {
    struct Case {
        const char* mode;
        bool race;
    };
    for (const Case& c : {Case{"same", false}, Case{"reused", true}}) {
        SCOPED_TRACE(c.mode);
        const ProbeRun run = runProbe(c.mode);
        const std::string address = sharedAddress(run.out);
        ASSERT_FALSE(address.empty()) << run.out;
        const bool reported = run.out.find("data race") != std::string::npos &&
                              run.out.find("of size 4 at " + address) != std::string::npos;
        EXPECT_EQ(reported, c.race) << run.out;
        EXPECT_EQ(run.exitCode, c.race ? 66 : 0) << run.out;
    }
}
