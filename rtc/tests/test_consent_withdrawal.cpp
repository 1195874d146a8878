// A listener that withdraws its consent (403 answers to our checks) while it goes on sending, or one
// that vanishes, never takes the host down: libnice's faults there are crashes and aborts of the whole
// process, so each run of the probe goes in a child, whose end and sanitizer reports are counted here.
// A run where the far end's agent faulted tested nothing of ours: it counts as a failed run too.
// TVRTC_CONSENT_RUNS sets the runs per case (defaults below; tens measure). The runs of a case go
// several at a time, half as many as there are cores.
#include "TiedChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The probe's exit codes (consent_withdrawal_probe.cpp).
constexpr int kPeerFaulted = 4;
constexpr int kBadBuffer = 5;
constexpr int kNotFailedInTime = 6;
constexpr const char* kPeerThread = "ice-peer";

struct Outcome {
    int runs = 0, ourSegv = 0, ourAborts = 0, otherSignals = 0, sanitizerReports = 0, badBuffers = 0,
        peerFaults = 0, notFailedInTime = 0, otherExits = 0;
    int connected = 0, failed = 0, connections = 0;
    std::vector<long> silentToFailedMs;
    std::map<std::string, int> reports;  // a sanitizer report's kind and first frames (or a bad buffer's line)
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "ERROR: AddressSanitizer: heap-use-after-free ... #0 f file:line ..." -> kind and frames #0 to #2.
std::string summarize(const std::string& err, size_t at) {
    std::string summary;
    std::istringstream lines(err.substr(at));
    std::string line;
    std::getline(lines, line);
    const std::smatch kind = [&] {
        std::smatch m;
        std::regex_search(line, m, std::regex("ERROR: (\\w+): ([\\w-]+( on unknown address)?)"));
        return m;
    }();
    summary = kind.empty() ? line : kind[1].str() + " " + kind[2].str();
    int frames = 0;
    while (frames < 3 && std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("#\\d+ 0x[0-9a-f]+ +(?:in (\\S+) )?\\(?([^ )]+)"))) continue;
        std::string where = m[2].str();
        const size_t slash = where.find_last_of('/');
        if (slash != std::string::npos) where = where.substr(slash + 1);
        summary += " | " + (m[1].matched ? m[1].str() + " " : std::string()) + where;
        ++frames;
    }
    return summary;
}

// Whether the thread a sanitizer report names as the faulting one is the far ends' ("T3" -> "Thread T3
// (ice-peer)").
bool onPeerThread(const std::string& err, size_t at) {
    std::smatch m;
    const std::string head = err.substr(at, err.find("\n\n", at) - at);
    if (!std::regex_search(head, m, std::regex("(?:thread |[ (])T(\\d+)\\)?"))) return false;
    return err.find("Thread T" + m[1].str() + " (" + kPeerThread + ")") != std::string::npos;
}

void count(Outcome& o, int status, const std::string& out, const std::string& err) {
    ++o.runs;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("connected (\\d+) of (\\d+)"))) {
        o.connected += std::stoi(m[1]);
        o.connections += std::stoi(m[2]);
    }
    if (std::regex_search(out, m, std::regex("failed (\\d+) of"))) o.failed += std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("silent-to-failed-ms([ 0-9]*)"))) {
        std::istringstream times(m[1].str());
        for (long ms; times >> ms;) o.silentToFailedMs.push_back(ms);
    }
    const size_t report = std::min({err.find("ERROR: AddressSanitizer"), err.find("ERROR: LeakSanitizer"),
                                    err.find("runtime error:")});
    if (report != std::string::npos) {
        const size_t line = err.rfind('\n', report);
        const size_t from = line == std::string::npos ? 0 : line + 1;
        if (onPeerThread(err, from)) {
            ++o.peerFaults;
        } else {
            ++o.sanitizerReports;
            ++o.reports[summarize(err, from)];
        }
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) {
        ++o.ourSegv;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
        ++o.ourAborts;
        const size_t assertion = err.find("ERROR:");  // GLib's "ERROR:file:line:function: assertion failed: ..."
        if (assertion != std::string::npos)
            ++o.reports[err.substr(assertion, std::min(err.find('\n', assertion), err.find(": (", assertion)) - assertion)];
    } else if (WIFSIGNALED(status)) {
        ++o.otherSignals;
    } else if (WEXITSTATUS(status) == kPeerFaulted) {
        ++o.peerFaults;
    } else if (WEXITSTATUS(status) == kBadBuffer) {
        ++o.badBuffers;
        const size_t line = err.find("callback got");
        if (line != std::string::npos) ++o.reports[err.substr(line, err.find('\n', line) - line)];
    } else if (WEXITSTATUS(status) == kNotFailedInTime) {
        ++o.notFailedInTime;
    } else if (WEXITSTATUS(status) != 0) {
        ++o.otherExits;
    }
}

struct Child {
    std::string out, err;
};

// Runs the probe `runs` times with seeds from 1, `jobs` at a time; each child's output goes to files.
Outcome runProbe(int runs, int jobs, const std::vector<std::string>& caseArgs) {
    Outcome outcome;
    std::map<pid_t, Child> running;
    int started = 0;
    while (started < runs || !running.empty()) {
        while (started < runs && int(running.size()) < jobs) {
            Child child{::testing::TempDir() + "consent_probe_XXXXXX", ::testing::TempDir() + "consent_probe_XXXXXX"};
            const int out = ::mkstemp(child.out.data());
            const int err = ::mkstemp(child.err.data());
            std::vector<std::string> args{TVRTC_CONSENT_WITHDRAWAL_PROBE, "seed=" + std::to_string(++started)};
            args.insert(args.end(), caseArgs.begin(), caseArgs.end());
            tvtest::ChildStreams streams;
            streams.out = out;
            streams.err = err;
            const pid_t pid = out >= 0 && err >= 0 ? tvtest::startTiedChild(args, streams) : -1;  // ends with this test
            if (out >= 0) ::close(out);
            if (err >= 0) ::close(err);
            EXPECT_GT(pid, 0) << "cannot start the probe";
            if (pid <= 0) return outcome;
            running[pid] = child;
        }
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        const auto found = running.find(pid);
        if (found == running.end()) {
            EXPECT_GT(pid, 0) << "waitpid failed";
            if (pid <= 0) return outcome;
            continue;
        }
        count(outcome, status, readAll(found->second.out), readAll(found->second.err));
        ::unlink(found->second.out.c_str());
        ::unlink(found->second.err.c_str());
        running.erase(found);
    }
    return outcome;
}

int runsWanted(int byDefault) {
    const char* text = std::getenv("TVRTC_CONSENT_RUNS");
    const int runs = text ? std::atoi(text) : 0;
    return runs > 0 ? runs : byDefault;
}

}  // namespace

struct Scenario {
    const char* name;
    std::vector<std::string> args;  // the probe's, after the seed
    int defaultRuns;
    bool silent;
};

// gtest names the case in its messages, not the bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class FarEndWithdrawsConsent : public ::testing::TestWithParam<Scenario> {
protected:
    static void SetUpTestSuite() {
#ifdef __SANITIZE_ADDRESS__
        // GLib's slices (libnice's components, sockets, messages) from malloc, so that AddressSanitizer
        // sees them freed and reused.
        ::setenv("G_SLICE", "always-malloc", 1);
#endif
    }
};

TEST_P(FarEndWithdrawsConsent, HostLetsItGoWithoutCrashingAbortingOrReadingFreedMemory) {
    const Scenario& s = GetParam();
    const int jobs = std::max(1, int(std::thread::hardware_concurrency()) / 2);
    const Outcome o = runProbe(runsWanted(s.defaultRuns), jobs, s.args);
    std::printf("%s: runs %d our-SIGSEGV %d our-SIGABRT %d other-signals %d sanitizer-reports %d bad-buffers %d "
                "peer-faults %d other-exits %d connected %d of %d failed %d\n",
                s.name, o.runs, o.ourSegv, o.ourAborts, o.otherSignals, o.sanitizerReports, o.badBuffers,
                o.peerFaults, o.otherExits, o.connected, o.connections, o.failed);
    for (const auto& [report, times] : o.reports) std::printf("  %dx %s\n", times, report.c_str());
    EXPECT_EQ(o.ourSegv, 0);
    EXPECT_EQ(o.ourAborts, 0);
    EXPECT_EQ(o.otherSignals, 0);
    EXPECT_EQ(o.sanitizerReports, 0);
    EXPECT_EQ(o.badBuffers, 0) << "our receive callback was handed a buffer that was not sent";
    EXPECT_EQ(o.peerFaults, 0) << "runs where the far end's agent faulted tested nothing of ours";
    EXPECT_EQ(o.otherExits, 0);
    if (s.silent) {
        EXPECT_EQ(o.failed, o.connections) << "transports that went on after their far end vanished";
        EXPECT_EQ(o.notFailedInTime, 0) << "runs where a vanished far end went unnoticed for 60 s";
        EXPECT_FALSE(o.silentToFailedMs.empty()) << "no connection to measure";
        std::vector<long> ms = o.silentToFailedMs;
        std::sort(ms.begin(), ms.end());
        if (!ms.empty()) {
            std::printf("%s: a vanished far end noticed after %ld ms (min), %ld ms (median), %ld ms (max) of %zu\n",
                        s.name, ms.front(), ms[ms.size() / 2], ms.back(), ms.size());
            // Noticed by our watch on what the far end sends, not by libnice's keepalive time-out (50 s).
            EXPECT_LT(ms.back(), 30000);
        }
    }
}

// Each case's runs by default: enough that a fault at the rate measured before it was mended shows in
// more runs of the test than not (a rate p shows in n runs with 1 - (1 - p)^n), in the plain tree and
// under AddressSanitizer, 40 runs each: read freed memory after a 403, 40 and 40 (2 runs); withdrawn at
// connect, libnice crashed on a missing pair 39 and 37 times (2 runs: 0.99); withdrawn during nomination,
// libnice aborted on failed -> connected 7 and 3 times (10 runs: 0.85 and 0.54).
INSTANTIATE_TEST_SUITE_P(
    Cases, FarEndWithdrawsConsent,
    ::testing::Values(
        Scenario{"AfterNominationWhileSendingInBursts", {"withdraw-ms=1000", "send-ms=20", "burst-ms=20"}, 2, false},
        Scenario{"AtConnectOnAReorderingNetwork",
                 {"withdraw-ms=0", "send-ms=20", "delay-ms=20", "jitter-ms=150", "loss=0.2", "duplicate=0.1",
                  "answer-late-ms=300"},
                 2, false},
        // No datagrams here: one between the 403 and a late success would hand the failure to our handler
        // before the success is read (the first fault instead of this one). That fault comes while
        // nomination goes on: 2 s after the withdrawal covers it (the later checks are the first case's).
        Scenario{"DuringNominationInBursts",
                 {"withdraw-ms=100", "send-ms=0", "burst-ms=20", "delay-ms=20", "jitter-ms=150", "answer-late-ms=300",
                  "then-ms=2000"},
                 10, false},
        Scenario{"Vanishes", {"silent=1", "send-ms=20"}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });
