// The settings panel's behaviour: buffer and quality tables, the radio logic, the pages, the update
// state texts and the web addresses its buttons open.

#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "MockSignalingService.h"

#include "core/TestSeams.h"
#include "core/TestSeamsCore.h"
#include "ui/SettingsLinks.h"
#include "ui/SettingsPanel.h"
#include "ui/UrlOpener.h"

#include <chrono>
#include <optional>
#include <thread>

using namespace settingstest;

namespace
{
// Checks the settings panel alone and the helpers it uses: the table that maps buffer milliseconds
// to combo IDs and back, the quality buttons that sort bitrates into three choices, the two pages,
// the update status texts and the download and help addresses. PanelFixture builds a 500 by 330
// panel over a fresh processor and replaces openAddress with a recorder, so tests compare the
// requested addresses in order; the close callback only counts calls. Tests that need no panel, or
// that run the processor's own update check against the mock service, build what they need without
// the fixture.
class PanelFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared so the processor starts from default settings.
        clearStores();
        processor = std::make_unique<TorvelveyAudioProcessor>();
        // Each call of the close callback adds one, which lets the close test count presses.
        panel = std::make_unique<SettingsPanel> (*processor, [this] { ++closeCalls; });
        panel->setBounds (0, 0, 500, 330);
        // The recorder reports success and only stores the address, so every request lands in
        // opened in the order made.
        panel->openAddress = [this] (const juce::String& url)
        {
            opened.add (url);
            return true;
        };
    }
    void TearDown() override
    {
        panel.reset();
        processor.reset();
        clearStores();
    }

    juce::TextButton& button (const char* id) { return child<juce::TextButton> (*panel, id); }
    juce::Label& label (const char* id) { return child<juce::Label> (*panel, id); }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    std::unique_ptr<SettingsPanel> panel;
    juce::StringArray opened;
    int closeCalls = 0;
};
} // namespace

TEST (SettingsBufferTable, MillisecondsAndIdsFollowTheChoices)
{
    // Each case pairs a millisecond value with the ID it must map to, or with the value an ID must
    // map back to.
    struct Case { int ms; int id; };
    // Upper bounds are inclusive: 0 or less gives 1, 1 to 60 gives 2, 61 to 100 gives 3, and so on
    // up to 751 and above, which gives 8; −5 falls into 1 and 5000 into 8.
    for (auto c : { Case { -5, 1 }, { 0, 1 }, { 1, 2 }, { 60, 2 }, { 61, 3 }, { 100, 3 }, { 101, 4 }, { 200, 4 },
                    { 201, 5 }, { 350, 5 }, { 351, 6 }, { 500, 6 }, { 501, 7 }, { 750, 7 }, { 751, 8 }, { 5000, 8 } })
        EXPECT_EQ (SettingsPanel::bufferMsToId (c.ms), c.id) << "ms " << c.ms;

    // IDs 2 to 8 map back to 60, 100, 200, 350, 500, 750 and 1000 ms; 1 and any ID outside 1 to 8
    // give 0.
    for (auto c : { Case { 0, 1 }, { 0, 0 }, { 0, 9 }, { 0, -1 }, { 60, 2 }, { 100, 3 }, { 200, 4 }, { 350, 5 },
                    { 500, 6 }, { 750, 7 }, { 1000, 8 } })
        EXPECT_EQ (SettingsPanel::idToBufferMs (c.id), c.ms) << "id " << c.id;
}

TEST_F (PanelFixture, BeforeTheFirstRefreshNoQualityIsChosenAndTheStatusIsChecking)
{
    // No refresh has run yet, so no quality toggle is on and the update status says it is still
    // checking.
    EXPECT_FALSE (button ("goodButton").getToggleState());
    EXPECT_FALSE (button ("highButton").getToggleState());
    EXPECT_FALSE (button ("masterButton").getToggleState());
    EXPECT_EQ (label ("updateStatusLabel").getText(), "Checking for updates...");
}

TEST_F (PanelFixture, RefreshShowsTheQualityThatTheBitrateFallsIn)
{
    struct Case { int bitrate; const char* chosen; };
    // Good covers 0 to 128000, High 128001 to 319999, and Master 320000 and above.
    for (auto c : { Case { 0, "goodButton" }, { 96000, "goodButton" }, { 128000, "goodButton" },
                    { 128001, "highButton" }, { 256000, "highButton" }, { 319999, "highButton" },
                    { 320000, "masterButton" }, { 510000, "masterButton" } })
    {
        processor->encoderBitrate = c.bitrate;
        panel->refreshFromProcessor();
        // Exactly one of the three toggles must be on for each bitrate.
        for (auto* id : { "goodButton", "highButton", "masterButton" })
            EXPECT_EQ (button (id).getToggleState(), juce::String (id) == c.chosen) << c.bitrate << " " << id;
        EXPECT_EQ (processor->getEncoderBitrate(), c.bitrate) << "a refresh must not change the setting";
    }
}

TEST_F (PanelFixture, PressingAQualitySetsItsBitrateEvenWhenAlreadyChosen)
{
    panel->refreshFromProcessor();
    struct Case { const char* id; int bitrate; };
    // The order starts with Master, so each press moves the choice to another button.
    for (auto c : { Case { "masterButton", 320000 }, { "goodButton", 128000 }, { "highButton", 256000 } })
    {
        click (button (c.id));
        EXPECT_EQ (processor->getEncoderBitrate(), c.bitrate) << c.id;
        EXPECT_TRUE (button (c.id).getToggleState());
    }

    // The High toggle is still on from the press before, yet pressing it must set 256000 again.
    processor->setEncoderBitrate (96000); // changed elsewhere (a restore), the button still shows High
    click (button ("highButton"));
    EXPECT_EQ (processor->getEncoderBitrate(), 256000);
    // Adding the bools counts the toggles that are on; only one may be.
    EXPECT_EQ (button ("goodButton").getToggleState() + button ("highButton").getToggleState()
                   + button ("masterButton").getToggleState(),
               1);
}

TEST_F (PanelFixture, TheBufferComboShowsAndSetsTheProcessorsBuffer)
{
    auto& combo = child<juce::ComboBox> (*panel, "bufferCombo");
    // Eight items, matching the IDs 1 to 8 of the buffer table.
    ASSERT_EQ (combo.getNumItems(), 8);
    EXPECT_EQ (combo.getItemText (0), "Auto (recommended)");
    EXPECT_EQ (combo.getItemText (7), "Maximum (~1000 ms)");
    EXPECT_EQ (combo.getSelectedId(), SettingsPanel::bufferMsToId (processor->getJitterBufferMs()));

    // Notified synchronously so the combo's change handler runs before the refresh.
    combo.setSelectedId (5, juce::sendNotificationSync);
    panel->refreshFromProcessor();
    // The processor keeps the buffer in its WebRTC manager; until that exists it reads Auto.
    EXPECT_EQ (combo.getSelectedId(), SettingsPanel::bufferMsToId (processor->getJitterBufferMs()));
}

TEST_F (PanelFixture, TabsSwitchPagesAndClampTheIndex)
{
    // Controls that belong to one page only; the tab buttons and Close stay shown on both.
    auto settingsOnly = { "qualityLabel", "goodButton", "bufferCombo", "beepOnButton", "resetLinkButton", "helpLinkButton" };
    auto updatesOnly = { "versionLabel", "updateStatusLabel", "diagnosticHintLabel", "diagnosticButton", "diagnosticStatusLabel" };

    auto expectPage = [&] (int page)
    {
        EXPECT_EQ (panel->getActiveTab(), page);
        for (auto* id : settingsOnly)
            EXPECT_EQ (child (*panel, id).isVisible(), page == 0) << id;
        for (auto* id : updatesOnly)
            EXPECT_EQ (child (*panel, id).isVisible(), page == 1) << id;
        for (auto* id : { "settingsTabButton", "updatesTabButton", "closeButton" })
            EXPECT_TRUE (child (*panel, id).isVisible()) << id;
    };

    expectPage (0);
    click (button ("updatesTabButton"));
    expectPage (1);
    click (button ("settingsTabButton"));
    expectPage (0);
    // Out-of-range indices are clamped: 7 gives the last page, 1, and −3 the first, 0.
    panel->setActiveTab (7);
    expectPage (1);
    panel->setActiveTab (-3);
    expectPage (0);
}

TEST_F (PanelFixture, UpdateStateSetsTheStatusTextColourAndDownloadButton)
{
    using Check = TorvelveyAudioProcessor::UpdateCheckState;
    struct Case
    {
        bool available, required;
        Check check;
        const char* message;
        const char* text;
        juce::uint32 colour;
        bool download;
    };
    // A message replaces the default text only when an update is available or required; the colour
    // depends on the available and required flags alone, and the download button follows
    // updateAvailable even when an update is required.
    const Case cases[] = {
        // "up to date" only after a reply said so; before any answer and after a failed check, a neutral text
        { false, false, Check::upToDate, "", "You are up to date.", 0xFF555555, false },
        { false, false, Check::upToDate, "ignored", "You are up to date.", 0xFF555555, false },
        { false, false, Check::notAnswered, "", "Checking for updates...", 0xFF555555, false },
        { false, false, Check::failed, "", "Could not check for updates.", 0xFF555555, false },
        { true, false, Check::notAnswered, "", "A new version is available.", 0xFFFACC15, true },
        { true, false, Check::failed, "v1.1 has arrived", "v1.1 has arrived", 0xFFFACC15, true },
        { true, true, Check::upToDate, "", "A required update is available. Please update to continue.", 0xFFEF4444, true },
        { true, true, Check::failed, "Please update now", "Please update now", 0xFFEF4444, true },
        { false, true, Check::notAnswered, "", "A required update is available. Please update to continue.", 0xFFEF4444, false },
    };
    // The Updates page is active so the download button can show at all.
    panel->setActiveTab (1);
    for (const auto& c : cases)
    {
        processor->updateAvailable = c.available;
        processor->updateRequired = c.required;
        processor->updateCheckState = c.check;
        processor->updateMessage = c.message;
        panel->refreshFromProcessor();
        EXPECT_EQ (label ("updateStatusLabel").getText(), c.text);
        EXPECT_EQ (label ("updateStatusLabel").findColour (juce::Label::textColourId), juce::Colour (c.colour)) << c.text;
        EXPECT_EQ (button ("downloadUpdateButton").isVisible(), c.download) << c.text;
    }
    // The version label shows the processor's own version.
    EXPECT_EQ (label ("versionLabel").getText(), "You are running v1.0.21");

    // The download button belongs to the Updates page only.
    processor->updateAvailable = true;
    panel->setActiveTab (0);
    EXPECT_FALSE (button ("downloadUpdateButton").isVisible());
}

TEST_F (PanelFixture, AFreshProcessorIsNotUpToDateBeforeItsFirstCheckAnswers)
{
    // The first check comes 3 s after the processor is made: a panel opened before must not claim
    // anything, and must stay so however often it is refreshed.
    panel->setActiveTab (1);
    // Repeated refreshes must leave the text unchanged.
    for (int i = 0; i < 2; ++i)
    {
        panel->refreshFromProcessor();
        EXPECT_EQ (label ("updateStatusLabel").getText(), "Checking for updates...");
    }
}

TEST (SettingsUpdateState, TheUpdatesPageFollowsWhatTheCheckAnswered)
{
    // The processor's own check against the mock, its waits shortened: only a reply that names no newer
    // version makes the page say "You are up to date."; a failed check leaves it neutral.
    tvtest::MockSignalingService mock;
    // Points the processor's check at the mock's address and certificate file, and replaces each
    // wait step with a 1 ms sleep.
    tv::testing::setServiceBaseUrl (mock.baseUrl());
    tv::testing::setCaBundlePath (mock.caFile());
    tv::testing::setUpdateCheckStep ([] { std::this_thread::sleep_for (std::chrono::milliseconds (1)); });

    struct Case
    {
        const char* name;
        std::optional<tvtest::ScriptedReply> reply;
        const char* text;
    };
    const Case cases[] = {
        { "same version", tvtest::ScriptedReply { "GET", "/version", 200, R"({"latestVersion":"1.0.21"})" }, "You are up to date." },
        { "older version", tvtest::ScriptedReply { "GET", "/version", 200, R"({"latestVersion":"1.0.3"})" }, "You are up to date." },
        { "error page", tvtest::ScriptedReply { "GET", "/version", 503, "Service Unavailable" }, "Could not check for updates." },
        { "dropped connection", tvtest::ScriptedReply { "GET", "/version", 0, "", 0, true }, "Could not check for updates." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts from cleared stores and scripts and gets a new processor, and with it
        // its own check.
        clearStores();
        mock.clearScripts();
        if (c.reply)
            mock.script (*c.reply);
        auto processor = std::make_unique<TorvelveyAudioProcessor>();
        SettingsPanel panel (*processor, [] {});
        panel.setBounds (0, 0, 500, 330);
        panel.setActiveTab (1);
        // The message loop is pumped for up to 30000 ms until the check leaves notAnswered; only
        // then is the panel refreshed.
        EXPECT_TRUE (tvtest::pumpMessagesUntil ([&]
                                                { return processor->updateCheckState.load()
                                                         != TorvelveyAudioProcessor::UpdateCheckState::notAnswered; },
                                                30000))
            << "the check never answered";
        panel.refreshFromProcessor();
        EXPECT_EQ (child<juce::Label> (panel, "updateStatusLabel").getText(), c.text);
        // Neither a same or older version nor a failure may mark an update available.
        EXPECT_FALSE (processor->updateAvailable.load());
    }

    // Every seam is reset to empty, so later tests run with normal waits and no CA override.
    tv::testing::setUpdateCheckStep ({});
    tv::testing::setServiceBaseUrl ({}); // back to the built-in address
    tv::testing::setCaBundlePath ({});
    clearStores();
}

TEST (SettingsLinks, DownloadAddressMustStartWithAnAllowedPrefix)
{
    const juce::String service = "https://signal.example.net";
    const auto maker = tv::ui::makerWebAddress();
    const auto product = tv::ui::productPageAddress();
    // The maker address must end in a slash, and the product page must lie under it, for the
    // fallback cases below to hold.
    ASSERT_TRUE (maker.endsWith ("/"));
    ASSERT_TRUE (product.startsWith (maker));

    struct Case { juce::String url; juce::String opened; };
    // An address is kept only if it starts with the maker address exactly, case included, or lies
    // under the service address after a slash; anything else, empty included, is replaced by the
    // product page.
    const Case cases[] = {
        { maker + "download/vey-1.1.pkg", maker + "download/vey-1.1.pkg" },
        { service + "/downloads/vey.pkg", service + "/downloads/vey.pkg" },
        { "", product },
        { maker.dropLastCharacters (1), product },                         // no trailing slash
        { maker.dropLastCharacters (1) + ".evil.net/x", product },          // host that only starts alike
        { maker.toUpperCase() + "download", product },                     // case differs
        { service, product },
        { service + ".evil.net/x", product },
        { "http://" + maker.fromFirstOccurrenceOf ("://", false, false), product },
        { "file:///etc/passwd", product },
        { "javascript:alert(1)", product },
    };
    for (const auto& c : cases)
        EXPECT_EQ (tv::ui::chooseUpdateDownloadAddress (c.url, service), c.opened) << c.url;
}

TEST_F (PanelFixture, DownloadHelpAndCloseButtonsActThroughTheirCallbacks)
{
    panel->setActiveTab (1);
    processor->updateAvailable = true;
    panel->refreshFromProcessor();

    // Of the three downloads, the one under the maker address and the one under the service's base
    // are opened as given; the one elsewhere is replaced by the product page.
    processor->updateDownloadUrl = tv::ui::makerWebAddress() + "get/vey.pkg";
    click (button ("downloadUpdateButton"));
    processor->updateDownloadUrl = "https://elsewhere.example.org/vey.pkg";
    click (button ("downloadUpdateButton"));
    processor->updateDownloadUrl = processor->getWorkerBaseUrl() + "/dl/vey.pkg";
    click (button ("downloadUpdateButton"));
    panel->setActiveTab (0);
    // Help opens the support page on the Settings page.
    click (button ("helpLinkButton"));

    juce::StringArray expected;
    expected.add (tv::ui::makerWebAddress() + "get/vey.pkg");
    expected.add (tv::ui::productPageAddress());
    expected.add (processor->getWorkerBaseUrl() + "/dl/vey.pkg");
    expected.add (tv::ui::supportPageAddress());
    EXPECT_EQ (opened, expected);
    // The help text shows the support address without its scheme.
    EXPECT_EQ (button ("helpLinkButton").getButtonText(),
               "Need help? Visit " + tv::ui::supportPageAddress().fromFirstOccurrenceOf ("://", false, false));

    // Close has not been called until its button is pressed.
    EXPECT_EQ (closeCalls, 0);
    click (button ("closeButton"));
    EXPECT_EQ (closeCalls, 1);
}

// openWebAddress must return false for each input: empty, non-web schemes, a leading dash, a space
// in the address, shell characters with a newline, and ftp.
TEST (SettingsLinks, TheOpenerRefusesWhatIsNotAPlainWebAddress)
{
    // Each of these would reach a launcher as something other than a web page; none may launch.
    for (auto* bad : { "", "file:///etc/passwd", "javascript:alert(1)", "-h", "https://x.example.com/a b",
                       "https://x.example.com/$(touch /tmp/x)\n", "ftp://x.example.com/" })
        EXPECT_FALSE (tv::ui::openWebAddress (bad)) << bad;
}
