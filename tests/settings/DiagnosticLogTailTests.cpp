// The diagnostic report's log tail: its line count, the bounded read of a large log, refusing links,
// and the redaction of secrets.

#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "ui/DiagnosticReportLogTail.h"

#include <unistd.h>

using namespace tv::ui;

namespace
{
juce::File scratch (const juce::String& name)
{
    auto folder = tvtest::sandboxHome().getChildFile ("logtail");
    folder.createDirectory();
    auto file = folder.getChildFile (name);
    file.deleteRecursively();
    return file;
}

juce::String numberedLines (int from, int to)
{
    std::string text; // juce::String grows too slowly for a 6 MiB log
    for (int i = from; i < to; ++i)
        text += "2026-01-01T00:00:00.000+00:00 [Torvel Vey] line " + std::to_string (i) + "\n";
    return juce::String (text);
}
} // namespace

TEST (DiagnosticLogTail, KeepsTheLast200LinesCountingTheEmptyLineAfterTheFinalBreak)
{
    auto file = scratch ("fifty.log");
    file.replaceWithText (numberedLines (0, 50));
    EXPECT_EQ (readDiagnosticLogTail (file, {}), numberedLines (0, 50)) << "all 50, each followed by a line break";

    file.replaceWithText (numberedLines (0, 1000));
    const auto tail = readDiagnosticLogTail (file, {});
    EXPECT_EQ (tail, numberedLines (801, 1000)) << "199 lines and the empty 200th";

    file.replaceWithText ("no break at the end");
    EXPECT_EQ (readDiagnosticLogTail (file, {}), "no break at the end");
}

TEST (DiagnosticLogTail, MissingFilesLinksAndFoldersGiveTheNotFoundText)
{
    EXPECT_EQ (readDiagnosticLogTail (scratch ("absent.log"), {}), "(log file not found)");

    auto secret = scratch ("elsewhere.txt");
    secret.replaceWithText ("private text of another file\n");
    auto link = scratch ("link.log");
    ASSERT_EQ (::symlink (secret.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ (readDiagnosticLogTail (link, {}), "(log file not found)") << "a link is never followed";

    auto folder = scratch ("folder.log");
    folder.createDirectory();
    EXPECT_EQ (readDiagnosticLogTail (folder, {}), "(log file not found)");
}

TEST (DiagnosticLogTail, ReadsOnlyTheEndOfALargeLog)
{
    // One 3 MiB line without a break, then ten short lines: reading the whole file would put the giant
    // line into the tail (only 11 lines in all); the bounded read never reaches it.
    auto file = scratch ("large.log");
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        const std::string chunk (1024 * 1024, 'x');
        for (int i = 0; i < 3; ++i)
            out.write (chunk.data(), chunk.size());
        out << "\n" << numberedLines (0, 10);
    }
    const auto tail = readDiagnosticLogTail (file, {});
    EXPECT_EQ (tail, numberedLines (0, 10));

    // A 6 MiB log of short lines (larger than rotation ever lets it grow): the last 200 lines, whole.
    auto big = scratch ("big.log");
    {
        juce::FileOutputStream out (big);
        out << numberedLines (0, 120000);
    }
    ASSERT_GT (big.getSize(), 5 * 1024 * 1024);
    EXPECT_EQ (readDiagnosticLogTail (big, {}), numberedLines (119801, 120000));

    // With a small bound the first, cut line is dropped rather than sent half.
    const auto small = readDiagnosticLogTail (big, {}, 1000);
    auto lines = juce::StringArray::fromLines (small);
    ASSERT_GT (lines.size(), 2);
    EXPECT_TRUE (lines[0].startsWith ("2026-01-01T")) << lines[0];
    EXPECT_LE (small.getNumBytesAsUTF8(), 1000u);
}

TEST (DiagnosticLogTail, SecretsAreRedacted)
{
    struct Case { const char* line; const char* expected; };
    const Case cases[] = {
        { "Signaling: POST /session/pause X-Session-Token: 5d1c-abc-999", "Signaling: POST /session/pause X-Session-Token: [redacted]" },
        { "header x-session-token:abc", "header x-session-token: [redacted]" },
        { R"(WebRTC: ICE server {"urls":"turn:t.example.net:3478","username":"1700:studio","credential":"c2VjcmV0"})",
          R"(WebRTC: ICE server {"urls":"turn:t.example.net:3478","username [redacted])" },
        { "WebRTC: TURN credential=abc user=x", "WebRTC: TURN credential [redacted]" },
        { "turn password: hunter2", "turn password [redacted]" },
        { "token tok-12345 seen in a reply", "token [redacted] seen in a reply" },
        { "AudioEngine: started", "AudioEngine: started" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (redactLogLine (c.line, { "tok-12345" }), juce::String (c.expected)) << c.line;

    auto file = scratch ("secrets.log");
    file.replaceWithText ("a\nSignaling: got token tok-12345\nTURN credential: zzz\nb\n");
    const auto tail = readDiagnosticLogTail (file, { "tok-12345" });
    EXPECT_FALSE (tail.contains ("tok-12345"));
    EXPECT_FALSE (tail.contains ("zzz"));
    EXPECT_TRUE (tail.startsWith ("a\n"));
    EXPECT_TRUE (tail.endsWith ("b\n"));
}
