// The program log helper, exercised through this source file's own copy of the header. Opening is
// tested by calling sl_log_open() directly, which is exactly what each source file's handle does once.
// Runs in its own process: these tests move and replace the log file.

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "core/Log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace
{
// The log path as the header computes it; calling it opens nothing.
juce::File logFile() { return sl_log_path(); }
juce::File rotatedFile() { return logFile().getSiblingFile (logFile().getFileName() + ".1"); }

// Removes both the log and its rotated copy, so each case starts from no files.
void removeLogs()
{
    logFile().deleteFile();
    rotatedFile().deleteFile();
}

// A file of `size` bytes that ends in a line break, as a log left by a finished process does.
void fillFile (const juce::File& file, juce::int64 size, char fill)
{
    // Writes size-1 fill bytes and then '\n'. For example, size 10 gives 9 'o' bytes and a line
    // break; size 0 leaves an empty file.
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::HeapBlock<char> chunk (65536);
    std::memset (chunk.get(), fill, 65536);
    for (juce::int64 left = size - 1; left > 0;)
    {
        const auto n = static_cast<size_t> (std::min<juce::int64> (left, 65536));
        out.write (chunk.get(), n);
        left -= static_cast<juce::int64> (n);
    }
    if (size > 0)
        out.writeByte ('\n');
}

// Uses lstat, so for a symbolic link this gives the link's own mode. Only the permission bits are
// kept, and the result is 0 when the file is missing.
mode_t modeOf (const juce::File& file)
{
    struct stat st {};
    if (::lstat (file.getFullPathName().toRawUTF8(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Text written so far through a handle, read through /proc so it works wherever the file now lives.
juce::String textOf (FILE* handle)
{
    // Flushes first, because buffered text is not yet in the file that /proc points to.
    std::fflush (handle);
    const juce::File viaProc ("/proc/self/fd/" + juce::String (::fileno (handle)));
    return viaProc.loadFileAsString();
}

// Matches a stamp made of a date, 'T', a time with three millisecond digits, and a ±hh:mm offset
// such as +05:30.
const std::regex kStampPattern (R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$)");
} // namespace

//==============================================================================
struct RotationCase
{
    const char* name;
    // A value of 0 creates an empty file; -1 creates no file at all.
    juce::int64 existingSize; // -1: no log file
    bool olderCopyExists;
    bool expectRotation;
};

class LogRotationAtOpening : public ::testing::TestWithParam<RotationCase>
{
};

// "fresh line\n" is 11 bytes. Without rotation the log grows by exactly that much; for example,
// Small goes from 1000 to 1011 bytes. With rotation, the whole old log becomes .1 and the new log
// holds only that line.
TEST_P (LogRotationAtOpening, MovesAsideOnlyAboveFiveMebibytes)
{
    const auto& c = GetParam();
    removeLogs();
    if (c.existingSize >= 0)
        fillFile (logFile(), c.existingSize, 'x');
    if (c.olderCopyExists)
        fillFile (rotatedFile(), 10, 'o');

    FILE* handle = sl_log_open();
    ASSERT_NE (handle, nullptr);
    std::fprintf (handle, "fresh line\n");
    std::fclose (handle);

    // Turns -1 (no file) into 0, so the NoFile case expects 0 + 11 bytes.
    const auto existing = std::max<juce::int64> (c.existingSize, 0);
    if (c.expectRotation)
    {
        EXPECT_EQ (rotatedFile().getSize(), existing) << "the old log replaces any older copy";
        EXPECT_EQ (logFile().loadFileAsString(), "fresh line\n");
    }
    else
    {
        EXPECT_EQ (logFile().getSize(), existing + 11);
        EXPECT_EQ (rotatedFile().existsAsFile(), c.olderCopyExists);
        if (c.olderCopyExists)
        {
            EXPECT_EQ (rotatedFile().getSize(), 10) << "an older copy is left alone without rotation";
        }
    }
}

// The limit is strict. 5242880 bytes (5 MiB exactly) stays in place, and one byte more rotates.
// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P (Table, LogRotationAtOpening,
    ::testing::Values (
        RotationCase { "NoFile", -1, false, false },
        RotationCase { "Empty", 0, false, false },
        RotationCase { "Small", 1000, true, false },
        RotationCase { "ExactlyFiveMiB", 5242880, false, false },
        RotationCase { "ExactlyFiveMiBWithOlderCopy", 5242880, true, false },
        RotationCase { "OneByteOver", 5242881, false, true },
        RotationCase { "OneByteOverReplacesOlderCopy", 5242881, true, true },
        RotationCase { "WellOver", 6000000, true, true }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (LogRotation, IsTestedOnlyWhenASourceFileOpensTheLog)
{
    removeLogs();
    FILE* first = sl_log_open();
    ASSERT_NE (first, nullptr);

    // Grow the log past the limit through the open handle: writing never rotates.
    std::string big (5242881, 'y');
    std::fwrite (big.data(), 1, big.size(), first);
    std::fflush (first);
    std::fprintf (first, "still here\n");
    std::fflush (first);
    // 5242881 'y' bytes plus "still here\n" (11 bytes) gives 5242892 bytes, with no .1 file
    // created.
    EXPECT_EQ (logFile().getSize(), 5242881 + 11);
    EXPECT_FALSE (rotatedFile().exists());

    // The next opening (another source file's first line) moves it aside...
    FILE* second = sl_log_open();
    ASSERT_NE (second, nullptr);
    // The rename carries everything written through the first handle, including "still here\n".
    EXPECT_EQ (rotatedFile().getSize(), 5242881 + 11);

    // ...while the earlier handle keeps writing into the moved file.
    std::fprintf (first, "old handle\n");
    std::fprintf (second, "new handle\n");
    std::fflush (first);
    std::fflush (second);
    // The first handle still refers to the renamed file, so its writes land in .1, not in the new
    // log.
    EXPECT_TRUE (rotatedFile().loadFileAsString().endsWith ("still here\nold handle\n"));
    EXPECT_EQ (logFile().loadFileAsString(), "new handle\n");

    std::fclose (first);
    std::fclose (second);
}

//==============================================================================
TEST (LogOpening, ALogLeftMidLineGetsALineBreakBeforeTheFirstNewLine)
{
    // The "\r" case shows that only a trailing '\n' counts as a finished line, so a lone carriage
    // return still gets a '\n' added after it.
    struct Case
    {
        const char* existing; // nullptr: no file
        const char* expected;
    };
    const Case cases[] { { nullptr, "fresh line\n" },
                         { "", "fresh line\n" },
                         { "an earlier line\n", "an earlier line\nfresh line\n" },
                         { "a line cut short by a cra", "a line cut short by a cra\nfresh line\n" },
                         { "\r", "\r\nfresh line\n" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.existing == nullptr ? "(none)" : c.existing);
        removeLogs();
        if (c.existing != nullptr)
        {
            logFile().getParentDirectory().createDirectory();
            ASSERT_TRUE (logFile().replaceWithText (c.existing, false, false, nullptr)); // bytes as given
        }

        // Two source files opening in turn: only the first adds the line break.
        FILE* first = sl_log_open();
        // The second opening sees a file that already ends in '\n', so it adds nothing more.
        FILE* second = sl_log_open();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
        std::fprintf (second, "fresh line\n");
        std::fclose (second);
        std::fclose (first);
        EXPECT_EQ (logFile().loadFileAsString(), juce::String (c.expected));
    }
    removeLogs();
}

// The folder is first opened up to 0755, so the test shows that opening tightens an existing
// folder, not only a new one.
TEST (LogModes, FolderBecomes0700AndANewFile0600)
{
    removeLogs();
    const auto folder = logFile().getParentDirectory();
    folder.createDirectory();
    ::chmod (folder.getFullPathName().toRawUTF8(), 0755);

    FILE* handle = sl_log_open();
    ASSERT_NE (handle, nullptr);
    std::fclose (handle);

    EXPECT_EQ (modeOf (folder), 0700u);
    EXPECT_EQ (modeOf (logFile()), 0600u);
}

// The file is set to 0640 beforehand; opening must leave an existing file's mode as it is.
TEST (LogModes, AnExistingFileKeepsItsMode)
{
    removeLogs();
    fillFile (logFile(), 6, 'z');
    ::chmod (logFile().getFullPathName().toRawUTF8(), 0640);

    FILE* handle = sl_log_open();
    ASSERT_NE (handle, nullptr);
    std::fclose (handle);
    EXPECT_EQ (modeOf (logFile()), 0640u);
}

// With the folder gone, opening must create it as well as the file, giving the folder mode 0700.
TEST (LogModes, AMissingFolderIsCreated)
{
    logFile().getParentDirectory().deleteRecursively();
    FILE* handle = sl_log_open();
    ASSERT_NE (handle, nullptr);
    std::fclose (handle);
    EXPECT_TRUE (logFile().existsAsFile());
    EXPECT_EQ (modeOf (logFile().getParentDirectory()), 0700u);
}

//==============================================================================
struct SymlinkCase
{
    const char* name;
    bool targetExists;
};

class LogSymlinkRefusal : public ::testing::TestWithParam<SymlinkCase>
{
};

// The target lives in the sandbox home, outside the log folder. Whether opening wrote through the
// link shows up as a change to the target or as the target being created.
TEST_P (LogSymlinkRefusal, OpensNothingAndWritesNowhere)
{
    removeLogs();
    logFile().getParentDirectory().createDirectory();
    const auto target = tvtest::sandboxHome().getChildFile ("symlink-target-" + juce::String (GetParam().name));
    target.deleteFile();
    if (GetParam().targetExists)
        target.replaceWithText ("keep me");
    ASSERT_TRUE (target.createSymbolicLink (logFile(), true));

    EXPECT_EQ (sl_log_open(), nullptr);

    EXPECT_TRUE (logFile().isSymbolicLink());
    if (GetParam().targetExists)
        EXPECT_EQ (target.loadFileAsString(), "keep me");
    else
        EXPECT_FALSE (target.exists()) << "O_CREAT must not create the link's target";
    // Removes the link itself, so the next case starts without a link where the log goes.
    logFile().deleteFile();
}

// The target is one byte over the limit. A rotation would rename the link to .1, so .1 must not
// appear.
TEST (LogSymlinkRefusal, ALinkToAFileOverTheLimitIsNotRotatedAway)
{
    removeLogs();
    logFile().getParentDirectory().createDirectory();
    const auto target = tvtest::sandboxHome().getChildFile ("big-symlink-target");
    fillFile (target, 5242881, 'b');
    ASSERT_TRUE (target.createSymbolicLink (logFile(), true));

    EXPECT_EQ (sl_log_open(), nullptr);
    EXPECT_TRUE (logFile().isSymbolicLink()) << "the link stays where it was";
    EXPECT_FALSE (rotatedFile().exists());
    EXPECT_EQ (target.getSize(), 5242881);
    logFile().deleteFile();
    target.deleteFile();
}

INSTANTIATE_TEST_SUITE_P (Table, LogSymlinkRefusal,
    ::testing::Values (SymlinkCase { "ToExistingFile", true }, SymlinkCase { "Dangling", false }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (LogStamp, IsIso8601LocalTimeWithMillisecondsAndOffset)
{
    // The stamp is parsed back and must lie within 2000 ms of the current time, which confirms the
    // offset matches the local time it accompanies.
    const auto stamp = sl_log_stamp();
    EXPECT_TRUE (std::regex_match (stamp.toStdString(), kStampPattern)) << stamp;

    const auto parsed = juce::Time::fromISO8601 (stamp);
    EXPECT_LT (std::abs (parsed.toMilliseconds() - juce::Time::currentTimeMillis()), 2000) << stamp;
}

struct ZoneCase
{
    const char* zone;
    const char* offset;
};

class LogStampZones : public ::testing::TestWithParam<ZoneCase>
{
protected:
    // The caller's TZ is saved before it is replaced. Zones without installed data are skipped.
    // tzset makes the C library reread TZ before the next local-time conversion.
    void SetUp() override
    {
        if (const char* tz = std::getenv ("TZ"))
            previous = tz;
        if (! juce::File ("/usr/share/zoneinfo").getChildFile (GetParam().zone).existsAsFile())
            GTEST_SKIP() << "no time-zone data for " << GetParam().zone;
        ::setenv ("TZ", GetParam().zone, 1);
        ::tzset();
    }
    // Puts TZ back exactly as it was, including unset, so later tests see the machine's zone.
    void TearDown() override
    {
        if (previous.has_value())
            ::setenv ("TZ", previous->c_str(), 1);
        else
            ::unsetenv ("TZ");
        ::tzset();
    }
    std::optional<std::string> previous;
};

TEST_P (LogStampZones, EndsWithTheZoneOffset)
{
    const auto stamp = sl_log_stamp();
    EXPECT_TRUE (std::regex_match (stamp.toStdString(), kStampPattern)) << stamp;
    EXPECT_TRUE (stamp.endsWith (GetParam().offset)) << stamp;

    const auto parsed = juce::Time::fromISO8601 (stamp);
    EXPECT_LT (std::abs (parsed.toMilliseconds() - juce::Time::currentTimeMillis()), 2000) << stamp;
}

// Zones without daylight saving time, so the offset is fixed.
INSTANTIATE_TEST_SUITE_P (Table, LogStampZones,
    ::testing::Values (ZoneCase { "UTC", "+00:00" },
                       ZoneCase { "Asia/Kolkata", "+05:30" },
                       ZoneCase { "Asia/Kathmandu", "+05:45" },
                       ZoneCase { "America/Caracas", "-04:00" },
                       ZoneCase { "Pacific/Marquesas", "-09:30" }),
    [] (const auto& info)
    {
        // GoogleTest parameter names allow only letters, digits and '_', so "Asia/Kolkata" becomes
        // "Asia_Kolkata".
        auto name = std::string (info.param.zone);
        for (auto& ch : name)
            if (! std::isalnum (static_cast<unsigned char> (ch)))
                ch = '_';
        return name;
    });

//==============================================================================
// This source file's own handle: the one every sl_log_* call below goes through.
TEST (LogLines, EachKindReachesTheRightSinksInTheRightForm)
{
    // A fresh UUID marks these lines, so lines logged by earlier tests cannot match.
    tvtest::LoggerCapture logger;
    const auto marker = juce::Uuid().toDashedString();

    sl_log_info ("info " + marker);
    sl_log_error ("error " + marker);
    sl_log_file_only ("file-only " + marker);

    // This is the handle this source file opened on its first sl_log_* call above.
    FILE* handle = sl_log_file();
    ASSERT_NE (handle, nullptr);
    juce::StringArray fileLines;
    fileLines.addLines (textOf (handle));

    struct Expect
    {
        juce::String prefixed;
        bool toLogger;
    };
    const Expect expectations[] = {
        { "[Torvel Vey] info " + marker, true },
        { "[Torvel Vey ERROR] error " + marker, true },
        { "[Torvel Vey] file-only " + marker, false },
    };

    for (const auto& e : expectations)
    {
        EXPECT_EQ (logger.lines().contains (e.prefixed), e.toLogger) << e.prefixed;

        int found = 0;
        for (const auto& line : fileLines)
        {
            // Each file line is a stamp, a space, and then the prefixed text, so matching on the
            // end finds the line whatever the stamp.
            if (! line.endsWith (e.prefixed))
                continue;
            ++found;
            // The stamp runs up to the first space; the rest of the line must equal the prefixed
            // text exactly.
            const auto stamp = line.upToFirstOccurrenceOf (" ", false, false);
            EXPECT_TRUE (std::regex_match (stamp.toStdString(), kStampPattern)) << line;
            EXPECT_EQ (line, stamp + " " + e.prefixed);
        }
        // Exactly one match shows each call wrote a single line, including the file-only one.
        EXPECT_EQ (found, 1) << e.prefixed;
    }

    // The logger gets the prefixed text alone, never a time stamp.
    for (const auto& line : logger.lines())
    {
        // The marker filter ignores lines from other threads that log while the capture is alive.
        if (line.contains (marker))
        {
            EXPECT_TRUE (line.startsWith ("[Torvel Vey")) << line;
        }
    }
}

TEST (LogLines, ALiteralWithAccentsAndDashesArrivesIntact)
{
    tvtest::LoggerCapture logger;
    // The literals are UTF-8 byte escapes, and the expected strings decode the same bytes with
    // fromUTF8, so any re-encoding along the way would fail the comparison.
    sl_log_info ("se reclama uno hu\xc3\xa9rfano \xe2\x80\x94 listo");
    sl_log_error ("arranc\xc3\xb3 otra sesi\xc3\xb3n");
    // Indexes 0 and 1 assume these two calls are the only lines logged since the capture was made.
    EXPECT_EQ (logger.lines()[0], juce::String::fromUTF8 ("[Torvel Vey] se reclama uno hu\xc3\xa9rfano \xe2\x80\x94 listo"));
    EXPECT_EQ (logger.lines()[1], juce::String::fromUTF8 ("[Torvel Vey ERROR] arranc\xc3\xb3 otra sesi\xc3\xb3n"));

    const auto text = textOf (sl_log_file());
    EXPECT_TRUE (text.contains (juce::String::fromUTF8 ("[Torvel Vey] se reclama uno hu\xc3\xa9rfano \xe2\x80\x94 listo\n"))) << text;
}

TEST (LogLines, TheHandleIsOpenedOnceAndKept)
{
    // The first call opens this source file's handle, and later calls must reuse that same FILE*.
    sl_log_info ("first");
    FILE* handle = sl_log_file();
    sl_log_info ("second");
    EXPECT_EQ (sl_log_file(), handle);
}

TEST (LogPath, IsTheApplicationDataFolderWithoutOpeningAnything)
{
    // Builds the expected path independently of the header: the application data folder, then
    // TorvelVey, then the file name.
    const auto expected = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile ("TorvelVey").getChildFile ("torvel_vey.log");
    EXPECT_EQ (sl_log_path(), expected);
    // HOME points into the sandbox, so the path resolved through it must lie inside sandboxHome.
    EXPECT_TRUE (sl_log_path().isAChildOf (tvtest::sandboxHome()));
}
