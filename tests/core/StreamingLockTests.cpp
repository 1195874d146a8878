// The streaming lock file: which records a start takes over (and with which log line), which refuse
// it, the record's form, release only by its owner, and the refresh throttle. The wall clock is
// pinned so the 60000 ms and 5000 ms boundaries are exact.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TestUtil.h"
#include "core/TestSeamsCore.h"

#include <grp.h>

using namespace coretest;

namespace
{
// Builds a one-line lock record from text that is already formatted. An empty pid or at drops that
// key entirely, while host is always written, so record ("", "", "X") gives {"host": "X"}. Values
// are spliced in unquoted, so a pid of "1e300" lands in the file as a bare number.
juce::String record (const juce::String& pid, const juce::String& at, const juce::String& host = "Other DAW")
{
    juce::String text = "{";
    juce::StringArray parts;
    if (pid.isNotEmpty())
        parts.add ("\"pid\": " + pid);
    if (at.isNotEmpty())
        parts.add ("\"at\": " + at);
    parts.add ("\"host\": \"" + host + "\"");
    return text + parts.joinIntoString (", ") + "}";
}

// Gives the "at" text for a record that is ageMs old against the pinned clock, with three
// decimals. A negative age gives a future stamp: ageAt (-60000) is kPinnedNowMs + 60000. A
// fractional age such as 60000.75 keeps its fraction in the text.
juce::String ageAt (double ageMs)
{
    return juce::String (static_cast<double> (kPinnedNowMs) - ageMs, 3);
}

// Reads the lock file exactly as it is on disk. Text that does not parse gives a var that is not
// an object, which is what expectOwnRecordAt asserts against first.
juce::var parsedLock()
{
    return juce::JSON::parse (lockFile().loadFileAsString());
}

class LockFixture : public PinnedClockProcessorTest
{
protected:
    // Passes only if the file now holds this process's pid, exactly the given stamp and the host
    // description JUCE reports. Callers therefore pass the precise "at" an acquire or refresh
    // should have written.
    void expectOwnRecordAt (int64_t at)
    {
        const auto parsed = parsedLock();
        ASSERT_TRUE (parsed.isObject()) << lockFile().loadFileAsString();
        EXPECT_EQ (static_cast<int> (parsed["pid"]), static_cast<int> (::getpid()));
        EXPECT_EQ (static_cast<juce::int64> (parsed["at"]), at);
        EXPECT_EQ (parsed["host"].toString(), juce::String (juce::PluginHostType().getHostDescription()));
    }

};

// Where the record's pid comes from: this process, the child kept alive by LiveChild, the pid from
// deadPid(), or the case's literal text.
enum class Holder
{
    Own,
    Live,
    Dead,
    Literal
};

// One row of the take-over table: the record written before the start, whether the start must take
// it over, and which log line must name the old holder.
struct FreshnessCase
{
    const char* name;
    Holder holder;
    const char* literalPid;     // for Holder::Literal; nullptr: no "pid" at all
    std::optional<double> age;  // now minus "at"; nullopt: literal "at" below
    const char* literalAt;      // nullptr: no "at" at all
    // When false, the file must stay byte for byte as written and the refusal line must name the
    // holder.
    bool expectTaken;
    const char* takeoverSuffix; // nullptr: taken silently (or refused)
    const char* linePid = "";   // for Holder::Literal: the pid the take-over line names
};
} // namespace

// gtest runs each table row as its own LockFixture test, so each row starts from the fixture's
// pinned clock.
class LockFreshness : public LockFixture, public ::testing::WithParamInterface<FreshnessCase>
{
};

TEST_P (LockFreshness, TakesOverOrRefusesAsTheRecordSays)
{
    const auto& c = GetParam();
    // The child is started for every row, but only Holder::Live uses its pid. It stays in scope
    // for the whole test, so it is still running when acquireStreamingLock probes it.
    LiveChild live;
    juce::String pidText;
    switch (c.holder)
    {
        case Holder::Own: pidText = juce::String (::getpid()); break;
        case Holder::Live: pidText = juce::String (live.pid); break;
        case Holder::Dead: pidText = juce::String (deadPid()); break;
        // A null literalPid becomes empty text, which record() turns into a record with no "pid"
        // key.
        case Holder::Literal: pidText = c.literalPid != nullptr ? c.literalPid : ""; break;
    }
    // Rows with an age get a stamp relative to the pinned clock. The other rows use literalAt
    // verbatim, such as "1e300", or omit "at" when it is null.
    const juce::String atText = c.age ? ageAt (*c.age) : juce::String (c.literalAt != nullptr ? c.literalAt : "");
    const auto before = record (pidText, atText);
    writeRaw (lockFile(), before);

    tvtest::LoggerCapture logger;
    juce::String holderHost;
    // holderHost is an out-parameter: a take-over leaves it empty, and a refusal fills it with the
    // record's host.
    const bool taken = processor->acquireStreamingLock (holderHost);

    EXPECT_EQ (taken, c.expectTaken);
    // The held flag must match the return value both ways: set on a take-over, clear on a refusal.
    EXPECT_EQ (processor->lockHeld.load(), c.expectTaken);
    if (c.expectTaken)
    {
        // A take-over writes a whole new record stamped with the pinned now and sets the refresh
        // baseline. The first refresh is therefore due 5000 ms later.
        expectOwnRecordAt (kPinnedNowMs);
        EXPECT_EQ (processor->lockRefreshedAtMs.load(), kPinnedNowMs);
        EXPECT_EQ (holderHost, "");

        // Rows with a suffix expect one take-over line that names the old pid and gives the
        // reason.
        if (c.takeoverSuffix != nullptr)
        {
            // Literal pids name the value as read: a missing or out-of-range "pid" reads as 0.
            const juce::String linePid = c.holder == Holder::Literal ? juce::String (c.linePid) : pidText;
            EXPECT_TRUE (logger.lines().contains (juce::String::fromUTF8 ("[Torvel Vey] streaming lock: se reclama uno hu\xc3\xa9rfano del pid ")
                                                  + linePid + c.takeoverSuffix))
                << logger.lines().joinIntoString ("\n");
        }
        else
        {
            // Own-pid rows take the record silently, even when the stamp is hours old.
            EXPECT_FALSE (logger.contains ("se reclama")) << logger.lines().joinIntoString ("\n");
        }
    }
    else
    {
        // The record is compared byte for byte, so a refused start must not even rewrite it
        // unchanged.
        EXPECT_EQ (lockFile().loadFileAsString(), before) << "a refused start leaves the record alone";
        EXPECT_EQ (holderHost, "Other DAW");
        EXPECT_TRUE (logger.lines().contains (juce::String::fromUTF8 ("[Torvel Vey] startStreaming(): bloqueado \xe2\x80\x94 ya emite el pid ")
                                              + pidText + " (Other DAW)"))
            << logger.lines().joinIntoString ("\n");
    }
}

// An age of exactly 60000 ms is still fresh and 60001 is stale, and the same limit holds for
// stamps in the future. An age of 60000.75 is refused like 60000. A missing or unparsable-huge
// "at" counts as stale. When the pid is dead and the stamp is also stale, the stale reason is the
// one logged. A pid of zero, a negative pid, a missing pid or an out-of-range pid counts as dead.
INSTANTIATE_TEST_SUITE_P (Table, LockFreshness,
    ::testing::Values (
        FreshnessCase { "OwnPidFresh", Holder::Own, nullptr, 0.0, nullptr, true, nullptr },
        FreshnessCase { "OwnPidStale", Holder::Own, nullptr, 1.0e7, nullptr, true, nullptr },
        FreshnessCase { "DeadPidFresh", Holder::Dead, nullptr, 10.0, nullptr, true, " (proceso muerto)" },
        FreshnessCase { "DeadPidStale", Holder::Dead, nullptr, 60001.0, nullptr, true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePidNow", Holder::Live, nullptr, 0.0, nullptr, false, nullptr },
        FreshnessCase { "LivePidExactly60000", Holder::Live, nullptr, 60000.0, nullptr, false, nullptr },
        FreshnessCase { "LivePidAgeTruncatedTo60000", Holder::Live, nullptr, 60000.75, nullptr, false, nullptr },
        FreshnessCase { "LivePid60001", Holder::Live, nullptr, 60001.0, nullptr, true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePidHourOld", Holder::Live, nullptr, 3600000.0, nullptr, true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePid60000InFuture", Holder::Live, nullptr, -60000.0, nullptr, false, nullptr },
        FreshnessCase { "LivePid60001InFuture", Holder::Live, nullptr, -60001.0, nullptr, true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePidYearInFuture", Holder::Live, nullptr, -3.15e10, nullptr, true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePidHugeAt", Holder::Live, nullptr, std::nullopt, "1e300", true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePidHugeNegativeAt", Holder::Live, nullptr, std::nullopt, "-1e300", true, " (marca de tiempo caducada)" },
        FreshnessCase { "LivePidNoAt", Holder::Live, nullptr, std::nullopt, nullptr, true, " (marca de tiempo caducada)" },
        FreshnessCase { "PidZero", Holder::Literal, "0", 0.0, nullptr, true, " (proceso muerto)", "0" },
        FreshnessCase { "PidNegative", Holder::Literal, "-5", 0.0, nullptr, true, " (proceso muerto)", "-5" },
        FreshnessCase { "PidMinusOne", Holder::Literal, "-1", 0.0, nullptr, true, " (proceso muerto)", "-1" },
        FreshnessCase { "PidMissing", Holder::Literal, nullptr, 0.0, nullptr, true, " (proceso muerto)", "0" },
        FreshnessCase { "PidMissingStale", Holder::Literal, nullptr, 70000.0, nullptr, true, " (marca de tiempo caducada)", "0" },
        FreshnessCase { "PidOutOfRange", Holder::Literal, "1e300", 0.0, nullptr, true, " (proceso muerto)", "0" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct UnparsableCase
{
    const char* name;
    // File contents that do not parse to a JSON object.
    const char* text;
};

class LockNotAnObject : public LockFixture, public ::testing::WithParamInterface<UnparsableCase>
{
};

// Anything that is not a JSON object counts as no holder at all. The start overwrites it and logs
// neither a take-over nor a refusal.
TEST_P (LockNotAnObject, IsOverwrittenWithoutALogLine)
{
    writeRaw (lockFile(), GetParam().text);
    tvtest::LoggerCapture logger;
    juce::String holderHost;
    EXPECT_TRUE (processor->acquireStreamingLock (holderHost));
    expectOwnRecordAt (kPinnedNowMs);
    EXPECT_FALSE (logger.contains ("se reclama"));
    EXPECT_FALSE (logger.contains ("bloqueado"));
}

// Covers empty input, plain text, JSON values that are not objects, a truncated object and raw
// non-text bytes.
INSTANTIATE_TEST_SUITE_P (Table, LockNotAnObject,
    ::testing::Values (UnparsableCase { "Empty", "" },
                       UnparsableCase { "Text", "held by somebody" },
                       UnparsableCase { "Array", "[1, 2, 3]" },
                       UnparsableCase { "Number", "12345" },
                       UnparsableCase { "String", "\"pid\"" },
                       UnparsableCase { "HalfAnObject", "{\"pid\": 1, \"at\": " },
                       UnparsableCase { "Binary", "\x01\x02\xff\xfe" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (LockFixture, RecordIsPidAtHostInOrderWithCrLfLineEnds)
{
    juce::String holderHost;
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));
    // The text is read raw so the line ends can be checked as written.
    const auto text = rawText (lockFile());

    const auto pidPos = text.indexOf ("\"pid\"");
    const auto atPos = text.indexOf ("\"at\"");
    const auto hostPos = text.indexOf ("\"host\"");
    // The keys must appear in the order pid, at, host.
    EXPECT_TRUE (pidPos >= 0 && pidPos < atPos && atPos < hostPos) << text;
    EXPECT_TRUE (text.contains ("\r\n")) << text;
    // Once every CR LF pair is removed, any newline left would be a bare LF line end.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "every line end is CR LF";
    expectOwnRecordAt (kPinnedNowMs);
}

TEST_F (LockFixture, AFolderThatIsMissingIsCreated)
{
    // Moved aside rather than deleted: the log in it stays open in other source files.
    const auto folder = lockFile().getParentDirectory();
    // The original folder is moved to a sibling so it can be put back at the end.
    const auto aside = folder.getSiblingFile ("TorvelVey-aside");
    ASSERT_TRUE (folder.moveFileTo (aside));

    juce::String holderHost;
    EXPECT_TRUE (processor->acquireStreamingLock (holderHost));
    expectOwnRecordAt (kPinnedNowMs);

    // The release removes our record before the folder the test made is deleted. The original
    // folder is then moved back for the tests that follow.
    processor->releaseStreamingLock();
    folder.deleteRecursively();
    ASSERT_TRUE (aside.moveFileTo (folder));
}

TEST_F (LockFixture, RefusalWithoutHostNamesOnlyThePid)
{
    LiveChild live;
    // The host is an empty string. The refusal line then ends right after the pid with no host in
    // brackets, and holderHost is overwritten to empty even though it started with other text.
    writeRaw (lockFile(), record (juce::String (live.pid), ageAt (5), ""));
    tvtest::LoggerCapture logger;
    juce::String holderHost = "stale text";
    EXPECT_FALSE (processor->acquireStreamingLock (holderHost));
    EXPECT_EQ (holderHost, "");
    EXPECT_TRUE (logger.lines().contains (juce::String::fromUTF8 ("[Torvel Vey] startStreaming(): bloqueado \xe2\x80\x94 ya emite el pid ")
                                          + juce::String (live.pid)))
        << logger.lines().joinIntoString ("\n");
}

//==============================================================================
// A process owned by another user answers kill(pid, 0) with EPERM: it is alive. Root never gets EPERM,
// so when the tests run as root this case re-runs itself as "nobody" in a fresh process.
TEST_F (LockFixture, DISABLED_ProcessOfAnotherUserRefusesTheStart)
{
    // errno is cleared so an EPERM read afterwards can only have come from this kill call.
    errno = 0;
    // Signal 0 sends nothing and only probes the process. Exit code 77 tells the parent test to
    // skip.
    if (! (::kill (1, 0) == -1 && errno == EPERM))
        std::exit (77); // pid 1 is ours or absent: nothing to show here

    // The stamp is only 100 ms old, so the start is decided by whether pid 1 counts as alive.
    writeRaw (lockFile(), record ("1", ageAt (100), "Root DAW"));
    tvtest::LoggerCapture logger;
    juce::String holderHost;
    EXPECT_FALSE (processor->acquireStreamingLock (holderHost));
    EXPECT_EQ (holderHost, "Root DAW");
    EXPECT_TRUE (logger.lines().contains (juce::String::fromUTF8 ("[Torvel Vey] startStreaming(): bloqueado \xe2\x80\x94 ya emite el pid 1 (Root DAW)")));
}

// Re-runs the disabled test in a forked child that executes this same binary with a filter. When
// running as root, the child first becomes "nobody" so that probing pid 1 can answer EPERM.
TEST (LockEperm, AProcessOfAnotherUserCountsAsAlive)
{
    const std::string self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    const std::string filter = "--gtest_filter=LockFixture.DISABLED_ProcessOfAnotherUserRefusesTheStart";
    const std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    // execv needs a null-terminated argv of char pointers, hence the const_cast on strings that
    // outlive the call.
    char* argv[] = { const_cast<char*> (self.c_str()), const_cast<char*> (filter.c_str()),
                     const_cast<char*> (alsoDisabled.c_str()), nullptr };

    const bool root = ::geteuid() == 0;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        if (root)
        {
            constexpr uid_t kNobody = 65534;
            // The supplementary groups and the group must be dropped before setuid, because after
            // setuid the process may no longer change them. Any failure exits with 126.
            if (::setgroups (0, nullptr) != 0 || ::setgid (kNobody) != 0 || ::setuid (kNobody) != 0)
                ::_exit (126);
        }
        tvtest::tieToParent (parent); // after the change of user, which clears the setting
        ::unsetenv ("HOME"); // the test main makes the child its own
        ::execv (argv[0], argv);
        ::_exit (127);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    // A child that ended by a signal fails here instead of being read as an exit code.
    ASSERT_TRUE (WIFEXITED (status));
    const int code = WEXITSTATUS (status);
    // The exit codes map back to the child: 77 means nothing to probe, 126 means the user change
    // failed, and 127 means execv returned.
    if (code == 77)
        GTEST_SKIP() << "pid 1 belongs to this user, no process of another user to probe";
    if (code == 126 || code == 127)
        GTEST_SKIP() << "could not re-run as user nobody (exit " << code << ")";
    EXPECT_EQ (code, 0) << "the run as another user failed";
}

//==============================================================================
TEST_F (LockFixture, ReleaseDeletesOnlyAFileThatStillCarriesOurPid)
{
    juce::String holderHost;

    // Ours: deleted.
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));
    // Our own record is deleted and the held flag is cleared.
    processor->releaseStreamingLock();
    EXPECT_FALSE (lockFile().exists());
    EXPECT_FALSE (processor->lockHeld.load());

    // Taken over by another process meanwhile: left in place.
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));
    LiveChild other;
    const auto theirs = record (juce::String (other.pid), ageAt (0));
    // A live process's record replaces ours while we hold the lock. The release must leave that
    // record in place but still clear our flag.
    writeRaw (lockFile(), theirs);
    processor->releaseStreamingLock();
    EXPECT_EQ (lockFile().loadFileAsString(), theirs);
    EXPECT_FALSE (processor->lockHeld.load());

    // Replaced by something unreadable: left in place.
    lockFile().deleteFile();
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));
    // A file that cannot be parsed carries no pid of ours, so the release leaves it in place.
    writeRaw (lockFile(), "garbage");
    processor->releaseStreamingLock();
    EXPECT_EQ (lockFile().loadFileAsString(), "garbage");

    // Already gone: nothing to do, nothing breaks.
    lockFile().deleteFile();
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));
    // The file is removed behind the holder's back. The release must neither fail nor recreate it.
    lockFile().deleteFile();
    processor->releaseStreamingLock();
    EXPECT_FALSE (lockFile().exists());
    EXPECT_FALSE (processor->lockHeld.load());
}

// The pid in the file matches this process for every instance. A release is therefore gated on the
// instance itself holding the lock, not on the pid alone.
TEST_F (LockFixture, AnInstanceThatDoesNotHoldTheLockReleasesNothing)
{
    juce::String holderHost;
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));

    // Same process, same pid in the record, but this instance never acquired it.
    TorvelveyAudioProcessor other;
    other.releaseStreamingLock();
    EXPECT_TRUE (lockFile().existsAsFile());
    expectOwnRecordAt (kPinnedNowMs);

    processor->releaseStreamingLock();
    EXPECT_FALSE (lockFile().exists());
}

//==============================================================================
TEST_F (LockFixture, RefreshRewritesTheStampAtMostEveryFiveSeconds)
{
    juce::String holderHost;
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));

    struct Step
    {
        int64_t offset;
        int64_t expectedAt;
    };
    // A write happens only once at least 5000 ms have passed since the last stamp written, counted
    // from that stamp and not on a fixed grid. For example, +17000 writes because it is 7000 after
    // +10000, so the next write is due at +22000 and +21999 writes nothing.
    const Step steps[] = {
        { 1, kPinnedNowMs },
        { 4999, kPinnedNowMs },
        { 5000, kPinnedNowMs + 5000 },
        { 5001, kPinnedNowMs + 5000 },
        { 9999, kPinnedNowMs + 5000 },
        { 10000, kPinnedNowMs + 10000 },
        { 17000, kPinnedNowMs + 17000 },
        { 21999, kPinnedNowMs + 17000 },
        { 22000, kPinnedNowMs + 22000 },
    };
    for (const auto& step : steps)
    {
        // Each step pins the clock outright, and the pin carries over into the next step.
        tv::testing::pinWallClockMs (kPinnedNowMs + step.offset);
        processor->refreshStreamingLock();
        SCOPED_TRACE ("offset " + std::to_string (step.offset));
        expectOwnRecordAt (step.expectedAt);
        EXPECT_EQ (processor->lockRefreshedAtMs.load(), step.expectedAt);
    }
}

TEST_F (LockFixture, RefreshWritesWithoutReadingAndOnlyWhileHeld)
{
    juce::String holderHost;

    // Not held: nothing written.
    tv::testing::pinWallClockMs (kPinnedNowMs + 100000);
    // No acquire has happened yet, so even a long-overdue refresh writes no file.
    processor->refreshStreamingLock();
    EXPECT_FALSE (lockFile().exists());

    tv::testing::pinWallClockMs (kPinnedNowMs);
    ASSERT_TRUE (processor->acquireStreamingLock (holderHost));

    // A record someone else wrote meanwhile is simply replaced by ours at the next due refresh.
    writeRaw (lockFile(), record ("999999", ageAt (0)));
    tv::testing::pinWallClockMs (kPinnedNowMs + 5000);
    // The due refresh replaces the foreign record without checking it first.
    processor->refreshStreamingLock();
    expectOwnRecordAt (kPinnedNowMs + 5000);

    // After release, refreshing writes nothing again.
    processor->releaseStreamingLock();
    // After the release, a refresh writes nothing, even one that is long overdue.
    tv::testing::pinWallClockMs (kPinnedNowMs + 60000);
    processor->refreshStreamingLock();
    EXPECT_FALSE (lockFile().exists());
}

TEST_F (LockFixture, AStopBetweenTheRefreshTestAndItsWriteLeavesNoRecord)
{
    struct Row
    {
        const char* name;
        bool stopLandsInBetween;
        bool recordLeft;
    };
    const Row rows[] { { "no stop: the record is renewed", false, true },
                       { "stop in between: the record is taken back", true, false } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        tv::testing::pinWallClockMs (kPinnedNowMs);
        juce::String holderHost;
        ASSERT_TRUE (processor->acquireStreamingLock (holderHost));

        // The message thread's stop (release) runs exactly where the signaling thread has tested
        // "still held" and not yet written.
        auto* p = processor.get();
        const bool stop = row.stopLandsInBetween;
        // The hook runs after the refresh has seen the lock as held and before it writes. With
        // stop set, the release lands exactly there, and no record may be left once the refresh
        // returns.
        tv::testing::setLockRefreshWriteHook ([p, stop] { if (stop) p->releaseStreamingLock(); });
        tv::testing::pinWallClockMs (kPinnedNowMs + 5000);
        processor->refreshStreamingLock();
        // The hook is cleared so no later refresh call runs it.
        tv::testing::setLockRefreshWriteHook ({});

        EXPECT_EQ (lockFile().existsAsFile(), row.recordLeft);
        if (row.recordLeft)
            expectOwnRecordAt (kPinnedNowMs + 5000);
        // Each row ends released so the next row's acquire starts with no file. After the stop
        // row, this release finds nothing held.
        processor->releaseStreamingLock();
        EXPECT_FALSE (lockFile().existsAsFile());
    }
}
