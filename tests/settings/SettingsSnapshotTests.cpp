// Offscreen pictures of the settings panel in each of its states, written as PNG into the build's
// snapshot folder, with pixel checks on what must be seen: which choice is lit, the tab underline,
// the overlays' scrim, card and buttons, and the update state's colours.

#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "ui/BeepWarningOverlay.h"
#include "ui/ResetLinkConfirmOverlay.h"
#include "ui/SettingsPanel.h"

using namespace settingstest;

namespace
{
const juce::Colour kGreen { 0xFF4ADE80 };
// JUCE's own button look draws its colour at 0.9 saturation: the green of "Got it", "Continue" and
// "Download Update".
const juce::Colour kFrameworkGreen = kGreen.withMultipliedSaturation (0.9f);
const juce::Colour kCardFill { 0xFF1A1A1A };
const juce::Colour kOffOutline { 0xFF444444 };
const juce::Colour kRed { 0xFFEF4444 };
const juce::Colour kYellow { 0xFFFACC15 };

class SnapshotFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearStores();
        processor = std::make_unique<TorvelveyAudioProcessor>();
        panel = std::make_unique<SettingsPanel> (*processor, [] {});
        panel->setBounds (0, 0, 500, 330);
        panel->refreshFromProcessor();
    }
    void TearDown() override
    {
        panel.reset();
        processor.reset();
        clearStores();
    }

    juce::TextButton& button (const char* id) { return child<juce::TextButton> (*panel, id); }
    juce::Rectangle<int> at (const char* id) { return boundsIn (*panel, child (*panel, id)); }

    // A point inside the button, past its outline and clear of its centred caption.
    static juce::Point<int> fillPoint (juce::Rectangle<int> r) { return { r.getX() + 4, r.getCentreY() }; }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    std::unique_ptr<SettingsPanel> panel;
};
} // namespace

TEST_F (SnapshotFixture, SettingsPageLightsTheChosenQualityAndUnderlinesItsTab)
{
    struct Case { const char* id; const char* file; };
    for (auto c : { Case { "goodButton", "settings_quality_good" }, { "highButton", "settings_quality_high" },
                    { "masterButton", "settings_quality_master" } })
    {
        click (button (c.id));
        const auto image = snapshot (*panel, c.file);
        for (auto* id : { "goodButton", "highButton", "masterButton" })
        {
            const auto r = at (id);
            const bool chosen = juce::String (id) == c.id;
            const auto fill = image.getPixelAt (fillPoint (r).x, fillPoint (r).y);
            EXPECT_LE (colourDistance (fill, chosen ? kGreen : kCardFill), 2) << c.file << " " << id << " " << argb (fill);
            // Chosen: dark caption on green and no grey outline; not chosen: the grey outline on the left edge.
            const auto edge = image.getPixelAt (r.getX(), r.getCentreY());
            if (chosen)
                EXPECT_TRUE (areaHasColour (image, r.reduced (4), juce::Colour (0xFF0F0F0F), 8)) << c.file;
            else
                EXPECT_LE (colourDistance (edge, kOffOutline), 12) << c.file << " " << id << " " << argb (edge);
        }
    }

    EXPECT_EQ (at ("goodButton"), juce::Rectangle<int> (20, at ("qualityLabel").getY() + 20, 149, 30));
    EXPECT_EQ (at ("highButton").getX(), 175);
    EXPECT_EQ (at ("masterButton").getX(), 330);
    EXPECT_EQ (at ("beepOnButton").getX(), 20);
    EXPECT_EQ (at ("beepOffButton").getX(), 253);

    const auto image = snapshot (*panel, "settings_page");
    const auto settingsTab = at ("settingsTabButton");
    const auto updatesTab = at ("updatesTabButton");
    EXPECT_EQ (settingsTab.getX(), 16);
    EXPECT_EQ (updatesTab.getX(), settingsTab.getRight());
    EXPECT_LE (colourDistance (image.getPixelAt (settingsTab.getCentreX(), 35), kGreen), 2);
    EXPECT_LE (colourDistance (image.getPixelAt (settingsTab.getCentreX(), 34), kGreen), 2);
    EXPECT_TRUE (isBackground (image.getPixelAt (updatesTab.getCentreX(), 35)));
    EXPECT_TRUE (areaHasColour (image, settingsTab.withHeight (34), juce::Colours::white, 40)) << "active caption white";
    EXPECT_FALSE (areaHasColour (image, updatesTab.withHeight (34), juce::Colours::white, 40)) << "inactive caption grey";

    // The close button: a dark disc with a light cross centred on (474, 26).
    EXPECT_EQ (at ("closeButton"), juce::Rectangle<int> (460, 12, 28, 28));
    EXPECT_LE (colourDistance (image.getPixelAt (474, 16), juce::Colour (0xFF2A2A2A)), 3);
    EXPECT_LE (colourDistance (image.getPixelAt (474, 26), juce::Colour (0xFFAAAAAA)), 30);
    EXPECT_TRUE (isBackground (image.getPixelAt (461, 13))) << "the corner outside the disc";
}

TEST_F (SnapshotFixture, EachBufferChoiceIsShownInTheCombo)
{
    auto& combo = child<juce::ComboBox> (*panel, "bufferCombo");
    const auto area = at ("bufferCombo");
    juce::Image previous;
    for (int id = 1; id <= 8; ++id)
    {
        combo.setSelectedId (id, juce::sendNotificationSync);
        const auto image = snapshot (*panel, "settings_buffer_" + juce::String (id));
        EXPECT_EQ (combo.getText(), combo.getItemText (id - 1));
        EXPECT_LE (colourDistance (image.getPixelAt (area.getX() + 3, area.getCentreY()), kCardFill), 3);
        EXPECT_TRUE (areaHasColour (image, area.reduced (4), juce::Colours::white, 60)) << "the choice's text";
        if (previous.isValid())
        {
            bool differs = false;
            for (int y = area.getY(); y < area.getBottom() && ! differs; ++y)
                for (int x = area.getX(); x < area.getRight() && ! differs; ++x)
                    differs = image.getPixelAt (x, y) != previous.getPixelAt (x, y);
            EXPECT_TRUE (differs) << "choice " << id << " looks like the one before";
        }
        previous = image.createCopy();
    }
}

TEST_F (SnapshotFixture, BeepWarningDimsThePanelUnderItsCard)
{
    click (button ("goodButton"));
    click (button ("beepOnButton"));
    const auto image = snapshot (*panel, "settings_beep_warning");

    // Under the 80 % scrim the lit Good button, left of the card, still shows, dimmed to a fifth of its green.
    const auto good = fillPoint (at ("goodButton"));
    const auto dimmed = image.getPixelAt (good.x, good.y);
    EXPECT_LE (colourDistance (dimmed, juce::Colour (0xFF173422)), 4) << argb (dimmed);

    EXPECT_LE (colourDistance (image.getPixelAt (110, 255), juce::Colour (0xFF1E1E1E)), 2) << "card fill";
    EXPECT_LE (colourDistance (image.getPixelAt (250, 65), juce::Colour (0xFF2A2A2A)), 12) << "card outline";
    EXPECT_LE (colourDistance (image.getPixelAt (180, 234), kFrameworkGreen), 3) << "Got it";
    EXPECT_TRUE (areaHasColour (image, { 100, 81, 300, 28 }, juce::Colours::white, 30)) << "title";
    EXPECT_TRUE (areaHasColour (image, { 116, 113, 268, 96 }, juce::Colour (0xFF888888), 20)) << "explanation";
    EXPECT_FALSE (areaHasColour (image, { 100, 210, 300, 8 }, juce::Colour (0xFF888888), 20))
        << "explanation runs into the button";
}

TEST_F (SnapshotFixture, ResetConfirmationShowsContinueAndCancel)
{
    click (button ("resetLinkButton"));
    const auto image = snapshot (*panel, "settings_reset_confirm");

    EXPECT_LE (colourDistance (image.getPixelAt (115, 240), juce::Colour (0xFF1E1E1E)), 2) << "card fill";
    EXPECT_LE (colourDistance (image.getPixelAt (126, 210), kFrameworkGreen), 3) << "Continue";
    EXPECT_LE (colourDistance (image.getPixelAt (254, 210), kCardFill), 3) << "Cancel";
    EXPECT_TRUE (areaHasColour (image, { 110, 101, 280, 28 }, juce::Colours::white, 30)) << "title";
    EXPECT_TRUE (areaHasColour (image, { 126, 137, 248, 52 }, juce::Colour (0xFF888888), 20)) << "explanation";
    EXPECT_TRUE (isBackground (image.getPixelAt (20, 300))) << "scrim outside the card";
}

TEST_F (SnapshotFixture, UpdatesPageColoursEachUpdateState)
{
    struct Case
    {
        const char* file;
        bool available, required;
        juce::Colour text;
    };
    panel->setActiveTab (1);
    for (auto c : { Case { "updates_up_to_date", false, false, juce::Colour (0xFF555555) },
                    Case { "updates_available", true, false, kYellow },
                    Case { "updates_required", true, true, kRed } })
    {
        processor->updateAvailable = c.available;
        processor->updateRequired = c.required;
        processor->updateMessage = {};
        panel->refreshFromProcessor();
        const auto image = snapshot (*panel, c.file);

        const auto status = at ("updateStatusLabel");
        EXPECT_TRUE (areaHasColour (image, status, c.text, 16)) << c.file;
        for (auto other : { kYellow, kRed })
        {
            if (other != c.text)
            {
                EXPECT_FALSE (areaHasColour (image, status, other, 16)) << c.file;
            }
        }

        const auto download = button ("downloadUpdateButton").getBounds();
        EXPECT_EQ (download.getX(), 150);
        EXPECT_EQ (download.getY(), at ("versionLabel").getY() + 60);
        EXPECT_EQ (areaHasColour (image, download.reduced (3), kFrameworkGreen, 3), c.available) << c.file;

        const auto diag = at ("diagnosticButton");
        EXPECT_EQ (diag, juce::Rectangle<int> (20, 262, 460, 30));
        EXPECT_LE (colourDistance (image.getPixelAt (diag.getX(), diag.getCentreY()), kOffOutline), 12) << c.file;
        EXPECT_TRUE (areaHasColour (image, at ("versionLabel"), juce::Colour (0xFF888888), 16)) << c.file;
    }

    // Tabs swap: the Updates tab is underlined now.
    const auto image = snapshot (*panel, "updates_page");
    EXPECT_LE (colourDistance (image.getPixelAt (at ("updatesTabButton").getCentreX(), 35), kGreen), 2);
    EXPECT_TRUE (isBackground (image.getPixelAt (at ("settingsTabButton").getCentreX(), 35)));
}
