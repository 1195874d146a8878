#pragma once

// The program log's last lines for a diagnostic report, read with a bound and with secrets removed.
// Any thread; touches nothing but the file it reads.

#include <juce_core/juce_core.h>

#include <cstddef>

namespace tv::ui
{
constexpr int kLogTailLines = 200;
// At most this much of the file's end is read, however large the file has grown (it rotates at 5 MiB).
constexpr std::size_t kLogTailMaxBytes = 256 * 1024;

// The last `maxLines` lines (a final line break leaves an empty last line, which counts), joined
// with "\n", each redacted. "(log file not found)" when the file is missing, is a symbolic link or
// is not a regular file. Only the last `maxBytes` of the file are read; when that cuts a line, the
// partial first line is dropped.
juce::String readDiagnosticLogTail (const juce::File& logFile, const juce::StringArray& secrets,
                                    std::size_t maxBytes = kLogTailMaxBytes, int maxLines = kLogTailLines);

// One log line with secrets removed: every occurrence of a known secret, and whatever follows
// "X-Session-Token:", "credential", "username" or "password" (any letter case), become "[redacted]".
juce::String redactLogLine (const juce::String& line, const juce::StringArray& secrets);
} // namespace tv::ui
