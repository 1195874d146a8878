// Controlling agents of the layer never take the process down while their checks are delayed,
// reordered, lost and duplicated: libnice's aborts (g_assert) end the host with them, so each run
// of the probe goes in a child and a death by signal counts against it, as does an abort of the far end.
#include "TiedChild.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int runs = 0, aborts = 0, otherSignals = 0, notConnected = 0, peerAborts = 0;
};

// The probe's exit code when a controlled agent (the browser's stand-in, not ours) aborted.
constexpr int kPeerAborted = 4;

// Runs the probe `runs` times with seeds from `firstSeed`, one child at a time.
Outcome runProbe(int runs, int firstSeed, const std::vector<std::string>& impairment) {
    Outcome outcome;
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> args{TVRTC_ICE_NOMINATION_PROBE, "8", std::to_string(firstSeed + i)};
        args.insert(args.end(), impairment.begin(), impairment.end());
        const pid_t pid = tvtest::startTiedChild(args);  // ends with this test however it ends
        EXPECT_GT(pid, 0) << "cannot start the probe";
        if (pid <= 0) break;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        ++outcome.runs;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            ++outcome.aborts;
        else if (WIFSIGNALED(status))
            ++outcome.otherSignals;
        else if (WEXITSTATUS(status) == kPeerAborted)
            ++outcome.peerAborts;
        else if (WEXITSTATUS(status) != 0)
            ++outcome.notConnected;
    }
    return outcome;
}

int runsWanted(int byDefault) {
    const char* text = std::getenv("TVRTC_NOMINATION_RUNS");
    const int runs = text ? std::atoi(text) : 0;
    return runs > 0 ? runs : byDefault;
}

}  // namespace

struct Network {
    const char* name;
    // The probe's arguments after the seed: delay ms, jitter ms, loss, duplicate share, rebind ms.
    std::vector<std::string> impairment;
    // Where mappings keep changing, a pair can break after it was chosen: there only aborts count.
    bool mustConnect;
    int defaultRuns;
};

class ImpairedChecks : public ::testing::TestWithParam<Network> {};

TEST_P(ImpairedChecks, EightControllingAgentsAtOnceNeverAbort) {
    const Network& network = GetParam();
    const Outcome o = runProbe(runsWanted(network.defaultRuns), 1000, network.impairment);
    std::printf("%s: runs %d aborts %d other-signals %d not-connected %d peer-aborts %d\n", network.name, o.runs,
                o.aborts, o.otherSignals, o.notConnected, o.peerAborts);
    EXPECT_EQ(o.aborts, 0);
    EXPECT_EQ(o.otherSignals, 0);
    // A run in which the far end's agent aborted ended before ours were through: it tested nothing of ours.
    EXPECT_EQ(o.peerAborts, 0) << "runs that ended with the far end's abort";
    if (network.mustConnect) {
        EXPECT_EQ(o.notConnected, 0) << "runs where a connection got through in no 30 s";
    }
}

// The rebinding network is the one where libnice's regular nomination aborted: 1 abort of ours and 5 of
// the far end's in 48 runs, 6 failed runs in 48 (p = 0.125). A rate p shows in n runs with
// 1 - (1 - p)^n: 6 runs there catch its return in 55 % of the test's runs (4 would in 41 %). Aggressive
// nomination before its last change failed 6 runs in 420 (1.4 %): that needs 49 runs (minutes), which
// TVRTC_NOMINATION_RUNS gives a measurement. The other networks never aborted: 2 runs each check that
// the connections get through.
INSTANTIATE_TEST_SUITE_P(Networks, ImpairedChecks,
                         ::testing::Values(Network{"LateAndReordered", {"20", "150", "0", "0", "0"}, true, 2},
                                           Network{"Lossy", {"20", "150", "0.2", "0.1", "0"}, true, 2},
                                           Network{"RebindingNat", {"20", "150", "0.1", "0.1", "400"}, false, 6}),
                         [](const auto& info) { return std::string(info.param.name); });
