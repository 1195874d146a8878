// The TURN tests' coturn ends with the test process however that ends: a process holding the
// fixture's server (coturn_probe.cpp) is killed with SIGKILL, as a crash, a sanitizer's abort or
// ctest's time-out would end a test, and its turnserver must go too.
#include "TiedChild.h"
#include "coturn_server.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct ProcStat {
    std::string comm;
    char state = '?';
    pid_t ppid = 0;
    unsigned long long startTicks = 0;  // since boot: tells a process from a later one with its pid
};

std::optional<ProcStat> readStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so split at the last ')'.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcStat s;
    s.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    rest >> s.state >> s.ppid;
    std::string field;
    for (int i = 5; i < 22 && rest >> field; ++i) {}  // fields 5 to 21
    rest >> s.startTicks;                              // field 22
    if (!rest) return std::nullopt;
    return s;
}

// A process named `comm` below `root` (children, their children...), or -1.
pid_t findDescendant(pid_t root, const std::string& comm) {
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, std::string> names;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            if (const auto s = readStat(pid)) {
                children.emplace(s->ppid, pid);
                names[pid] = s->comm;
            }
        }
        closedir(dir);
    }
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            if (names[it->second] == comm) return it->second;
            todo.push_back(it->second);
        }
    }
    return -1;
}

// The process that had this pid and start time still runs (a zombie has ended).
bool stillRuns(pid_t pid, unsigned long long startTicks) {
    const auto s = readStat(pid);
    return s && s->startTicks == startTicks && s->state != 'Z' && s->state != 'X';
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The first line the descriptor gives within the time-out (without its newline).
std::string readLine(int fd, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[128];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buffer, size_t(n));
    }
    return line.substr(0, line.find('\n'));
}

// Whatever this test started and still runs is killed at its end, passed or failed, and the
// server's folder, which the killed probe could not remove, goes.
struct Leftovers {
    pid_t probe = -1;
    pid_t turn = -1;
    unsigned long long turnStart = 0;
    std::string folder;
    ~Leftovers() {
        if (probe > 0) {
            if (turn <= 0 && (turn = findDescendant(probe, "turnserver")) > 0)
                if (const auto s = readStat(turn)) turnStart = s->startTicks;
            kill(probe, SIGKILL);
            waitpid(probe, nullptr, 0);
        }
        if (turn > 0 && stillRuns(turn, turnStart)) kill(turn, SIGKILL);
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

TEST(CoturnLifetime, TheServerEndsWhenTheProcessThatStartedItIsKilled) {
    if (!rtctest::CoturnServer::installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Leftovers left;
    left.probe = tvtest::startTiedChild({TVRTC_COTURN_PROBE}, {-1, out[1], -1});
    close(out[1]);
    ASSERT_GT(left.probe, 0) << "cannot start " << TVRTC_COTURN_PROBE;

    const std::string up = readLine(out[0], std::chrono::seconds(60));
    close(out[0]);
    ASSERT_EQ(up.rfind("up ", 0), 0u) << "the probe's coturn did not come up (said: \"" << up << "\")";
    if (const auto caFile = up.find(' ', 3); caFile != std::string::npos) {
        const auto folder = std::filesystem::path(up.substr(caFile + 1)).parent_path();
        if (folder.filename().string().rfind("tvrtc-", 0) == 0) left.folder = folder.string();  // a TempDir
    }
    ASSERT_TRUE(waitUntil([&] { return (left.turn = findDescendant(left.probe, "turnserver")) > 0; },
                          std::chrono::seconds(30)))
        << "no turnserver below the probe " << left.probe;
    const auto turn = readStat(left.turn);
    ASSERT_TRUE(turn.has_value());
    left.turnStart = turn->startTicks;

    ASSERT_EQ(kill(left.probe, SIGKILL), 0);
    ASSERT_EQ(waitpid(left.probe, nullptr, 0), left.probe);
    left.probe = -1;

    EXPECT_TRUE(waitUntil([&] { return !stillRuns(left.turn, left.turnStart); }, std::chrono::seconds(30)))
        << "turnserver " << left.turn << " still runs 30 s after the process that started it was killed";
}
