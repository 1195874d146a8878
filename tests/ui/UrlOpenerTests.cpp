// Web addresses go to xdg-open as one argument, never through a shell, and only plain http(s)
// addresses made of URL characters are opened; anything else is refused with a log line.

#include "TestUtil.h"

#include "ui/UrlOpener.h"

#include <gtest/gtest.h>

namespace
{
// A stand-in opener that records how many arguments it got and the first one, one per line. One
// address per fixture: the record's arrival (by a rename, the stand-in's last write) marks its end.
struct RecordingOpener
{
    RecordingOpener()
    {
        folder = juce::File::createTempFile ("opener");
        folder.createDirectory();
        record = folder.getChildFile ("args.txt");
        script = folder.getChildFile ("fake-xdg-open");
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$1\" > '" + record.getFullPathName() + ".tmp'\nmv '"
                                + record.getFullPathName() + ".tmp' '" + record.getFullPathName() + "'\n",
                                false, false, "\n");
        script.setExecutePermission (true);
        tv::testing::setWebAddressOpener (script.getFullPathName());
    }
    ~RecordingOpener()
    {
        tv::testing::setWebAddressOpener ({});
        // A started stand-in runs detached and may come late on a busy machine: its folder stays until
        // it has written its record, so it never writes into a folder that is gone.
        if (started)
            waitForRecord();
        folder.deleteRecursively();
    }

    bool open (const juce::String& url)
    {
        const bool opened = tv::ui::openWebAddress (url);
        started = started || opened;
        return opened;
    }

    juce::StringArray waitForArguments()
    {
        waitForRecord();
        return juce::StringArray::fromLines (record.loadFileAsString().trimEnd());
    }

    bool waitForRecord() { return tvtest::pumpMessagesUntil ([this] { return record.existsAsFile(); }, 60000); }

    juce::File folder, record, script;
    bool started = false;
};
} // namespace

TEST (UrlOpener, AcceptsOnlyPlainHttpAddresses)
{
    struct Case
    {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        { "https://torvel.example.com/vey", true },
        { "http://torvel.example.com/download?v=1.0.22&os=linux#top", true },
        { "https://h.example/a%20b;c=d,e+f@g!h*i'j(k)l$m~n_o.p-q[r]", true },
        { "https://torvel.example.com/\"; rm -rf ~; \"", false },
        { "https://torvel.example.com/`id`", false },
        { "https://torvel.example.com/a b", false },
        { "https://torvel.example.com/a\nb", false },
        { "https://torvel.example.com/<script>", false },
        { "https://torvel.example.com/{x}|y\\z^", false },
        { "https://h.example/\xc3\xa9", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "ftp://torvel.example.com/", false },
        { "HTTPS://torvel.example.com/", false },
        { "https://", false },
        { "https:///path", false },
        { "-https://x", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (tv::ui::isOpenableWebAddress (juce::String::fromUTF8 (c.url)), c.accepted) << c.url;
}

TEST (UrlOpener, PassesTheAddressAsOneArgumentWithoutAShell)
{
    RecordingOpener opener;
    // Characters a shell would act on but that are legal in a URL reach the opener untouched.
    const juce::String url = "https://h.example/a;touch$(x)&b='c'*";
    ASSERT_TRUE (opener.open (url));
    const auto args = opener.waitForArguments();
    ASSERT_EQ (args.size(), 2);
    EXPECT_EQ (args[0], "1");
    EXPECT_EQ (args[1], url);
}

TEST (UrlOpener, RefusesWithALogLineAndStartsNothing)
{
    RecordingOpener opener;
    tvtest::LoggerCapture capture;
    EXPECT_FALSE (opener.open ("https://torvel.example.com/\"$(touch /tmp/tv-pwned)\""));
    EXPECT_FALSE (opener.open ("file:///etc/passwd"));
    tvtest::pumpMessages (300);
    EXPECT_FALSE (opener.record.existsAsFile());
    EXPECT_TRUE (capture.contains ("openWebAddress: refused"));
}
