// A whole process whose log place holds a symbolic link from the start: every source file's handle
// stays null, nothing is written through the link, and the framework's logger still gets every line
// but the file-only ones. Its own program so that no source file has opened the log before.

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "core/Log.h"
#include "core/PluginProcessor.h"

TEST (LogSymlinkProcess, NothingReachesAnyFileAndTheLoggerGetsEveryLine)
{
    const auto log = sl_log_path();
    log.getParentDirectory().createDirectory();
    const auto target = tvtest::sandboxHome().getChildFile ("not-the-log.txt");
    ASSERT_TRUE (target.replaceWithText ("untouched"));
    ASSERT_TRUE (target.createSymbolicLink (log, true));

    tvtest::LoggerCapture logger;
    {
        TorvelveyAudioProcessor processor; // banner and studio id lines from several source files
        processor.startStreaming();        // one file-only line, then lock lines
        processor.stopStreaming (3, false);
    }
    sl_log_info ("from the test");
    sl_log_error ("error from the test");
    sl_log_file_only ("file-only from the test");

    EXPECT_EQ (sl_log_file(), nullptr);
    EXPECT_EQ (target.loadFileAsString(), "untouched");
    EXPECT_TRUE (log.isSymbolicLink());
    EXPECT_FALSE (log.getSiblingFile (log.getFileName() + ".1").exists());

    const auto lines = logger.lines();
    auto has = [&lines] (const juce::String& text) { return lines.contains (text); };
    auto hasPrefix = [&lines] (const juce::String& start)
    {
        for (const auto& line : lines)
            if (line.startsWith (start))
                return true;
        return false;
    };
    EXPECT_TRUE (hasPrefix ("[Torvel Vey] === Torvel VEY v1.0.21 | "));
    EXPECT_TRUE (hasPrefix ("[Torvel Vey] studioId source: "));
    EXPECT_TRUE (has ("[Torvel Vey] from the test"));
    EXPECT_TRUE (has ("[Torvel Vey ERROR] error from the test"));
    for (const auto& line : lines)
    {
        EXPECT_FALSE (line.contains ("startStreaming() called")) << "file-only line reached the logger";
        EXPECT_FALSE (line.contains ("file-only from the test"));
    }
}
