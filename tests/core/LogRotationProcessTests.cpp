// A whole process started over a log of more than 5 MiB: the processor's source files rotate it when
// they open it, and once they have it open, it grows past the limit without being rotated again.
// Its own program so that no source file has opened the log before.

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "core/Log.h"
#include "core/PluginProcessor.h"

namespace
{
// Appends `count` bytes ending in a line break, as a real log grows.
void appendBytes (const juce::File& file, juce::int64 count, char fill)
{
    juce::FileOutputStream out (file); // appends
    std::string chunk (65536, fill);
    for (juce::int64 left = count - 1; left > 0;)
    {
        const auto n = static_cast<size_t> (std::min<juce::int64> (left, 65536));
        out.write (chunk.data(), n);
        left -= static_cast<juce::int64> (n);
    }
    out.writeByte ('\n');
}
} // namespace

TEST (LogRotationProcess, TheFirstOpeningRotatesLaterLinesDoNot)
{
    const auto log = sl_log_path();
    const auto rotated = log.getSiblingFile (log.getFileName() + ".1");
    log.getParentDirectory().createDirectory();
    appendBytes (log, 5242881, 'x');
    rotated.replaceWithText ("older copy");

    {
        TorvelveyAudioProcessor processor;
    }
    EXPECT_EQ (rotated.getSize(), 5242881) << "the big log replaced the older copy";
    EXPECT_TRUE (log.loadFileAsString().contains ("=== Torvel VEY v1.0.21 | "));
    EXPECT_LT (log.getSize(), 100000);

    // Past the limit again while the processor's source files hold it open: no rotation, it grows.
    appendBytes (log, 5242881, 'z');
    const auto before = log.getSize();
    {
        TorvelveyAudioProcessor processor;
    }
    EXPECT_EQ (rotated.getSize(), 5242881);
    EXPECT_GT (log.getSize(), before);
    EXPECT_TRUE (log.loadFileAsString().fromLastOccurrenceOf ("zzz", false, false).contains ("=== Torvel VEY v1.0.21 | "));
}
