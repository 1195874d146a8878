// The diagnostic report against the mock service: what the body holds, that no secret from the log
// reaches the service, the reference on the clipboard, and each way the report can fail.

#include "MockSignalingService.h"
#include "RefusedThreadStarts.h"
#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "core/Log.h"
#include "core/TestSeams.h"
#include "webrtc/WebRTCManager.h"
#include "ui/DiagnosticReport.h"
#include "ui/DiagnosticReportSender.h"
#include "ui/SettingsLinks.h"
#include "ui/SettingsPanel.h"

#include <cstdlib>
#include <ctime>
#include <regex>

using namespace settingstest;
using namespace std::chrono_literals;

namespace
{
// Fixture for the report tests: a mock service, a processor and a settings panel showing tab 1,
// with the service URL and CA bundle pointed at the mock before the processor exists, so every
// request the processor or panel makes goes to the mock and is verified against its test CA.
class ReportFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears stored state first, so settings or ids a previous test saved can't leak into the
        // processor built below.
        clearStores();
        tv::testing::setServiceBaseUrl (mock.baseUrl());
        tv::testing::setCaBundlePath (mock.caFile());
        processor = std::make_unique<TorvelveyAudioProcessor>();
        panel = std::make_unique<SettingsPanel> (*processor, [] {});
        panel->setBounds (0, 0, 500, 330);
        panel->refreshFromProcessor();
        panel->setActiveTab (1);
        // Last step, so the log starts empty and holds only what the test itself causes, not what
        // construction or the panel's refresh sent.
        mock.clearRequests();
    }
    void TearDown() override
    {
        // The panel goes first because it was built on a reference to *processor and must not
        // outlive it.
        panel.reset();
        if (processor != nullptr)
            processor->stopStreaming (3, false);
        processor.reset();
        // Clears the short diagnostic timeouts the failure test sets, so they don't carry into
        // later tests.
        tv::testing::setDiagnosticTimeoutsMs (0, 0);
        // Points the service back at a port where nothing listens, so later code can't reach this
        // fixture's mock after it is gone.
        tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
        tv::testing::setCaBundlePath ({});
        clearStores();
    }

    juce::Label& status() { return child<juce::Label> (*panel, "diagnosticStatusLabel"); }
    juce::TextButton& sendButton() { return child<juce::TextButton> (*panel, "diagnosticButton"); }

    // Presses the button and waits for the result to reach the panel.
    void sendAndWait (int timeoutMs = 30000)
    {
        // The button's own handler, run now: what it shows before any result can arrive.
        sendButton().onClick();
        // onClick runs synchronously here, so these checks see the state before any result can
        // have arrived; re-enabling the button is then the sign the result reached the panel.
        EXPECT_FALSE (sendButton().isEnabled()) << "disabled while the report is on its way";
        EXPECT_EQ (status().getText(), "Sending...");
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return sendButton().isEnabled(); }, timeoutMs))
            << "no result arrived";
    }

    juce::String failureText() const
    {
        // Built from sl_log_path() when called, so it follows the current HOME; the long-HOME test
        // compares against its own text instead.
        return "Failed - email " + sl_log_path().getFullPathName() + " to " + tv::ui::supportEmailAddress();
    }

    // Declared first, so it is constructed before the processor and panel and destroyed after
    // them, and the child process outlives every request they make.
    tvtest::MockSignalingService mock;
    std::unique_ptr<TorvelveyAudioProcessor> processor;
    std::unique_ptr<SettingsPanel> panel;
};
} // namespace

TEST_F (ReportFixture, BodyHoldsTheFieldsInOrderAndTheLogTailWithoutSecrets)
{
    processor->startStreaming();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getListenUrl().isNotEmpty(); }, 30000));
    // The mock's record of the session holds the token it issued; the test logs it below to check
    // that it is redacted.
    const auto token = mock.session (processor->studioId.toStdString())->token;
    ASSERT_FALSE (token.empty());

    // Secrets a log might hold: the session token itself, the header that carries it, TURN entries.
    sl_log_info ("Signaling: marker-before-secrets");
    sl_log_info ("Signaling: control token " + juce::String (token) + " obtained");
    sl_log_info ("Signaling: POST /session/pause X-Session-Token: " + juce::String (token));
    sl_log_info (R"(WebRTC: ICE servers [{"urls":"turn:turn.example.net:3478","username":"1765000000:turnuser-77","credential":"TURNSECRET-Q9"}])");
    sl_log_info ("WebRTC: TURN credential TURNSECRET-Q9 for turnuser-77");
    // A line that quotes the cached TURN entry's values without naming them. The session's own TURN
    // prefetch lands first, so it can't overwrite the entry set here.
    ASSERT_TRUE (tvtest::pumpMessagesUntil (
        [&]
        {
            // The WebRTC manager fills the cache from another thread, so each read and write takes
            // its mutex.
            std::lock_guard<std::mutex> lock (processor->webrtcManager->turnCacheMutex);
            return ! processor->webrtcManager->turnCache.empty();
        },
        30000))
        << "the session's TURN prefetch never cached the mock's list";
    {
        std::lock_guard<std::mutex> lock (processor->webrtcManager->turnCacheMutex);
        processor->webrtcManager->turnCache =
            R"([{"urls":"turn:turn.example.net:3478","username":"1765000000:turnuser-77","credential":"TURNSECRET-Q9"}])";
    }
    sl_log_info ("WebRTC: relay via turn:1765000000:turnuser-77@turn.example.net pass TURNSECRET-Q9");
    sl_log_info ("Signaling: marker-after-secrets");

    // A known value, so any copy the report makes shows up as a change.
    juce::SystemClipboard::copyTextToClipboard ("before");
    sendAndWait();

    const auto request = mock.waitForRequest ("POST", "/support/diagnostic", 30s);
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->header ("Content-Type").value_or (""), "application/json");
    const auto& raw = request->body;
    // Searches the raw bytes rather than the parsed JSON, so a secret anywhere in the body,
    // including inside keys or escapes, fails the test.
    for (const auto* secret : { "TURNSECRET-Q9", "turnuser-77" })
        EXPECT_EQ (raw.find (secret), std::string::npos) << secret << " reached the service";
    EXPECT_EQ (raw.find (token), std::string::npos) << "the session token reached the service";

    // Keys in their fixed order, no blank outside the values.
    const char* keys[] = { "reportCode", "machineId", "machineName", "os", "pluginVersion", "dawName", "pluginFormat",
                           "translated", "sampleRate", "bufferSize", "connectionState", "connectedListeners",
                           "connected", "lastError", "logTail" };
    // Each key's position must be at or after the previous one's, so the keys appear in the
    // array's order.
    size_t last = 0;
    for (auto* key : keys)
    {
        const auto at = raw.find ("\"" + std::string (key) + "\":");
        ASSERT_NE (at, std::string::npos) << key;
        EXPECT_GE (at, last) << key << " out of order";
        last = at;
    }
    // rfind at position 0 returns 0 only when the body begins with this prefix.
    EXPECT_EQ (raw.rfind ("{\"reportCode\":\"DIAG-", 0), 0u);
    // No tab after a colon and no blank after a comma: the body is written compactly.
    EXPECT_EQ (raw.find ("\":\t"), std::string::npos);
    EXPECT_EQ (raw.find (", \""), std::string::npos);

    const auto body = request->json();
    ASSERT_TRUE (body.has_value());
    const auto& j = *body;
    EXPECT_TRUE (std::regex_match (j["reportCode"].asString(), std::regex ("DIAG-[0-9]{8}-[A-HJ-NP-Z2-9]{4}")));
    EXPECT_EQ (j["machineId"].asString(), processor->studioId.toStdString());
    EXPECT_EQ (j["machineName"].asString(), juce::SystemStats::getDeviceDescription().toStdString());
    EXPECT_EQ (j["os"].asString(), juce::SystemStats::getOperatingSystemName().toStdString());
    EXPECT_EQ (j["pluginVersion"].asString(), "1.0.21");
    // The whole run must start exactly where "translated" does, so these fields sit together with
    // these values: zeros for audio and "Connecting" with no listener joined.
    EXPECT_EQ (raw.find ("\"translated\":0,\"sampleRate\":0,\"bufferSize\":0,\"connectionState\":\"Connecting\","
                         "\"connectedListeners\":0,\"connected\":false,\"lastError\":\"\","),
               raw.find ("\"translated\":"))
        << raw.substr (0, 600);

    const auto tail = juce::String (j["logTail"].asString());
    // The two markers bracket the secret lines, so finding both in order shows those lines were
    // kept redacted rather than dropped.
    const auto before = tail.indexOf ("marker-before-secrets");
    const auto after = tail.indexOf ("marker-after-secrets");
    EXPECT_GE (before, 0);
    EXPECT_GT (after, before);
    EXPECT_TRUE (tail.contains ("X-Session-Token: [redacted]"));
    EXPECT_LE (juce::StringArray::fromLines (tail).size(), 200);

    // Accepted: the service's reference is on the clipboard, the status says so in green.
    EXPECT_EQ (status().getText(), "Diagnostic sent - report code copied to clipboard");
    // Green for success; the failure cases expect 0xFFEF4444.
    EXPECT_EQ (status().findColour (juce::Label::textColourId), juce::Colour (0xFF4ADE80));
    EXPECT_TRUE (juce::SystemClipboard::getTextFromClipboard().startsWith ("REF-"))
        << juce::SystemClipboard::getTextFromClipboard();
}

TEST_F (ReportFixture, WithoutAReferenceTheReportCodeGoesToTheClipboard)
{
    // A missing or empty reference leaves the report code on the clipboard; a numeric reference is
    // copied as its text, for example 42 as "42".
    struct Case { const char* reply; bool useCode; const char* copied; };
    for (auto c : { Case { "{}", true, "" }, Case { R"({"reference":"ABC"})", false, "ABC" },
                    Case { R"({"reference":42})", false, "42" }, Case { R"({"reference":""})", true, "" } })
    {
        // Clears the log on each pass, so waitForRequest finds this pass's request and not an
        // earlier one.
        mock.clearRequests();
        mock.script ({ "POST", "/support/diagnostic", 200, c.reply });
        juce::SystemClipboard::copyTextToClipboard ("before");
        sendAndWait();
        const auto request = mock.waitForRequest ("POST", "/support/diagnostic", 30s);
        ASSERT_TRUE (request.has_value());
        const auto code = (*request->json())["reportCode"].asString();
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard().toStdString(), c.useCode ? code : std::string (c.copied))
            << c.reply;
        EXPECT_EQ (status().getText(), "Diagnostic sent - report code copied to clipboard");
    }
}

TEST_F (ReportFixture, EveryFailureShowsTheEmailHintAndCopiesNothing)
{
    struct Case
    {
        const char* name;
        tvtest::ScriptedReply reply;
        bool untrustedCa = false;
        bool closedPort = false;
    };
    // Status 200 but not JSON: the content type alone makes it a failure.
    auto plain = tvtest::ScriptedReply { "POST", "/support/diagnostic", 200, "Thanks, got it" };
    plain.contentType = "text/plain";
    auto redirect = tvtest::ScriptedReply { "POST", "/support/diagnostic", 302, "" };
    redirect.headers["Location"] = mock.baseUrl() + "/support/diagnostic";
    const Case cases[] = {
        { "500 with a JSON error object", { "POST", "/support/diagnostic", 500, R"({"error":"internal"})" } },
        { "plain text", plain },
        { "JSON array", { "POST", "/support/diagnostic", 200, R"([{"reference":"X"}])" } },
        { "empty reply", { "POST", "/support/diagnostic", 200, "" } },
        { "redirect", redirect },
        { "time-out", { "POST", "/support/diagnostic", 0, "", 4000 } },
        { "dropped connection", { "POST", "/support/diagnostic", 0, "", 0, true } },
        { "TLS: server not signed by a trusted CA", {}, true },
        { "service unreachable", {}, false, true },
    };

    // Short enough that the 4000 ms delay in the time-out case is given up on, keeping the loop
    // fast.
    tv::testing::setDiagnosticTimeoutsMs (1000, 1500);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Drops any rule left unconsumed by the previous case before scripting this one.
        mock.clearScripts();
        mock.clearRequests();
        // An empty path marks the cases that need no scripted reply, namely the untrusted-CA and
        // closed-port cases.
        if (! c.reply.path.empty())
            mock.script (c.reply);
        tv::testing::setCaBundlePath (c.untrustedCa ? mock.untrustedCaFile() : mock.caFile());
        tv::testing::setServiceBaseUrl (c.closedPort ? juce::String ("https://127.0.0.1:9") : juce::String (mock.baseUrl()));

        juce::SystemClipboard::copyTextToClipboard ("before");
        sendAndWait();
        EXPECT_EQ (status().getText(), failureText());
        EXPECT_EQ (status().findColour (juce::Label::textColourId), juce::Colour (0xFFEF4444));
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "before");
        if (juce::String (c.name) == "redirect")
        {
            // Gives a followed redirect 300 ms to show up as a second logged POST.
            tvtest::pumpMessages (300);
            EXPECT_EQ (mock.requestsTo ("POST", "/support/diagnostic").size(), 1u) << "the redirect was followed";
        }
    }
    // The last case left the closed port in place; later steps and TearDown expect the mock again.
    tv::testing::setCaBundlePath (mock.caFile());
    tv::testing::setServiceBaseUrl (mock.baseUrl());
}

TEST_F (ReportFixture, TheFailureTextIsShownWholeAndItsLogPathCanBeCopied)
{
    // A long HOME makes the log path most of a line: the text must still be readable at its 10 points,
    // unsqueezed and whole, inside the window, and the path must be selectable.
    const auto home = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    const auto longHome = home + "/studio-machines/the-mixing-room-behind-the-big-glass-window/engineer";
    const auto path = longHome + "/.config/TorvelVey/torvel_vey.log";
    const auto text = "Failed - email " + path + " to " + tv::ui::supportEmailAddress();
    auto& field = child<juce::TextEditor> (*panel, "diagnosticFailureField");
    EXPECT_FALSE (field.isVisible()) << "nothing failed yet";

    // A scripted reply with drop set closes the connection without any reply.
    mock.script ({ "POST", "/support/diagnostic", 0, "", 0, true }); // the connection drops
    ::setenv ("HOME", longHome.toRawUTF8(), 1);
    sendButton().onClick();
    ::setenv ("HOME", home.toRawUTF8(), 1);
    ASSERT_EQ (sl_log_path().getFullPathName(), home + "/.config/TorvelVey/torvel_vey.log");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return sendButton().isEnabled(); }, 30000)) << "no result arrived";

    EXPECT_EQ (status().getText(), text);
    EXPECT_FALSE (status().isVisible()) << "the one-line label would squeeze the text";
    ASSERT_TRUE (field.isVisible());
    EXPECT_EQ (field.getText(), text);
    EXPECT_EQ (field.getFont().getHeight(), 10.0f);
    EXPECT_EQ (field.findColour (juce::TextEditor::textColourId), juce::Colour (0xFFEF4444));

    // Whole and inside the window, below the button, which stays below the update row.
    const auto area = boundsIn (*panel, field);
    const auto button = boundsIn (*panel, sendButton());
    const auto hint = boundsIn (*panel, child (*panel, "diagnosticHintLabel"));
    EXPECT_LE (field.getTextHeight(), field.getHeight()) << "the text is cut at the bottom";
    EXPECT_TRUE (panel->getLocalBounds().contains (area)) << area.toString();
    EXPECT_LE (button.getBottom(), area.getY());
    EXPECT_LE (hint.getBottom(), button.getY());
    EXPECT_GE (hint.getY(), boundsIn (*panel, child (*panel, "updateStatusLabel")).getBottom() + 50);

    const auto image = snapshot (*panel, "updates_diagnostic_failed");
    // Red text on at least two lines (it wraps instead of shrinking), all of it inside the field.
    juce::Array<int> redRows;
    // Stops at the first red pixel of each row, so only the leftmost red pixel per row is checked
    // against the field's area and recorded.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (colourDistance (image.getPixelAt (x, y), juce::Colour (0xFFEF4444)) <= 40)
            {
                EXPECT_TRUE (area.contains (x, y)) << "red at " << x << "," << y;
                redRows.addIfNotAlreadyThere (y);
                break;
            }
    // Rows come in increasing order; each gap of more than one row starts another line, so red
    // rows 100 to 108 and 113 to 121 count as 2.
    int lines = redRows.isEmpty() ? 0 : 1;
    for (int i = 1; i < redRows.size(); ++i)
        if (redRows[i] > redRows[i - 1] + 1)
            ++lines;
    EXPECT_GE (lines, 2) << "the text is drawn on one squeezed line";

    // The path can be selected and copied.
    const int start = text.indexOf (path);
    // The highlighted range runs from start to start plus the path's length, covering exactly the
    // path inside the longer text.
    field.setHighlightedRegion ({ start, start + path.length() });
    EXPECT_EQ (field.getHighlightedText(), path);
    juce::SystemClipboard::copyTextToClipboard ("before");
    field.copy();
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), path);

    // The next press starts over with the one-line status.
    mock.clearScripts();
    sendAndWait();
    EXPECT_TRUE (status().isVisible());
    EXPECT_FALSE (field.isVisible());
    // After a success the button is back at its one-line layout position.
    EXPECT_EQ (boundsIn (*panel, sendButton()), juce::Rectangle<int> (20, 262, 460, 30));
}

TEST_F (ReportFixture, ClosingThePanelGivesUpTheReportAtOnceAndDropsItsResult)
{
    // The service holds the report for 6 s; closing the window must not wait for it.
    mock.script ({ "POST", "/support/diagnostic", 0, "", 6000 });
    // click() goes through the button as a user would, unlike the direct onClick() call in
    // sendAndWait.
    click (sendButton());
    ASSERT_TRUE (mock.waitForRequest ("POST", "/support/diagnostic", 30s).has_value());
    const auto start = juce::Time::getMillisecondCounter();
    panel.reset();
    // The service holds the reply for 6 s, so finishing within 1.5 s shows that destroying the
    // panel did not wait for the request.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 1500u) << "the destructor waited for the request";
    // Lets the late result be delivered; the test passes only if nothing touches the destroyed
    // panel.
    tvtest::pumpMessages (200); // the result arrives for a panel that no longer exists
}

TEST_F (ReportFixture, ARefusedSenderThreadIsAFailureShownAtOnce)
{
    {
        // While this object is in scope, thread starts are refused, so the sender can never run.
        tvtest::RefusedThreadStarts refused;
        ASSERT_TRUE (refused.isActive());
        ASSERT_NO_THROW (sendButton().onClick());
    }
    // Checked without pumping messages: the refusal is reported synchronously inside onClick.
    EXPECT_TRUE (sendButton().isEnabled());
    EXPECT_EQ (status().getText(), failureText());
    tvtest::pumpMessages (300);
    // After waiting 300 ms, an empty log shows that no request was made by any other path.
    EXPECT_TRUE (mock.requestsTo ("POST", "/support/diagnostic").empty());
}

TEST (DiagnosticReportCode, HasTodaysUtcDateAndFourSecureRandomCharacters)
{
    const std::time_t now = std::time (nullptr);
    std::tm utc {};
    ::gmtime_r (&now, &utc);
    char date[16] = {};
    // Today's date in UTC as eight digits, the form the code must embed after "DIAG-".
    std::strftime (date, sizeof (date), "%Y%m%d", &utc);

    juce::StringArray codes;
    for (int i = 0; i < 200; ++i)
        codes.add (tv::ui::makeDiagnosticReportCode());
    for (const auto& code : codes)
    {
        ASSERT_TRUE (std::regex_match (code.toStdString(), std::regex ("DIAG-[0-9]{8}-[A-HJ-NP-Z2-9]{4}"))) << code;
        EXPECT_TRUE (code.startsWith ("DIAG-" + juce::String (date) + "-")) << code;
    }
    // Codes drawn in the same second differ (a time-seeded generator would repeat them).
    codes.removeDuplicates (false);
    // With 32 symbols there are 32^4 = 1,048,576 suffixes, so 200 codes are expected to hold about
    // 0.02 duplicates; allowing five keeps the test from failing by chance, while a generator
    // seeded by the time would repeat far more.
    EXPECT_GE (codes.size(), 195);
}

TEST (DiagnosticReportBody, StateWordsAndEscaping)
{
    struct Case { WebRTCState state; const char* word; };
    // 9 stands for a value outside the named states, which must map to "Unknown".
    for (auto c : { Case { WebRTCState::Disconnected, "Disconnected" }, { WebRTCState::WaitingForListeners, "Connecting" },
                    { WebRTCState::Live, "Connected" }, { WebRTCState::Error, "Error" },
                    { static_cast<WebRTCState> (9), "Unknown" } })
        EXPECT_EQ (tv::ui::connectionStateWord (c.state), c.word);

    // This test builds its own processor without the fixture, so it clears stored state on both
    // sides itself.
    clearStores();
    TorvelveyAudioProcessor processor;
    const auto body = tv::ui::buildDiagnosticReportBody (processor, "DIAG-1", "line \"one\"\nline two");
    const auto parsed = juce::JSON::parse (body);
    ASSERT_TRUE (parsed.isObject()) << body;
    EXPECT_EQ (parsed["logTail"].toString(), "line \"one\"\nline two");
    // The parsed value must keep the quote and the line break, and the raw body must contain no
    // literal newline, so both were escaped.
    EXPECT_FALSE (body.containsChar ('\n')) << "a line break inside a value must arrive escaped";
    EXPECT_EQ (parsed["connected"], juce::var (false));
    clearStores();
}
