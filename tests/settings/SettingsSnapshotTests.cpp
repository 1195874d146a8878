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

TEST_F (SnapshotFixture, BufferListPopsUpInTheWindowsDarkMenu)
{
    // The list the combo opens is drawn by the combo's look: it must be the window's menu look (dark
    // card, grey border, white items in the 13-point menu font), not the framework's blue-grey
    // 0xFF323E44 one. The combo opens it as a window of its own; Xvfb without a window manager lacks
    // the atoms of pop-up windows, so the test opens the same menu, with the options and look the
    // combo uses, inside the panel instead.
    auto& combo = child<juce::ComboBox> (*panel, "bufferCombo");
    juce::Label* comboLabel = nullptr;
    for (auto* c : combo.getChildren())
        if (auto* l = dynamic_cast<juce::Label*> (c))
            comboLabel = l;
    ASSERT_NE (comboLabel, nullptr);
    juce::Array<juce::Component*> before;
    for (auto* c : panel->getChildren())
        before.add (c);

    panel->setBounds (0, 0, 500, 700); // room below the combo for the whole list
    auto& look = combo.getLookAndFeel();
    juce::PopupMenu list (*combo.getRootMenu());
    list.setLookAndFeel (&look);
    // Drawn at once: the menu closes itself on its first timer tick, as the offscreen combo is not showing.
    list.showMenuAsync (look.getOptionsForComboBoxPopupMenu (combo, *comboLabel).withParentComponent (panel.get()));
    juce::Component* menu = nullptr;
    for (auto* c : panel->getChildren())
        if (! before.contains (c))
            menu = c;
    ASSERT_NE (menu, nullptr) << "no pop-up menu appeared";

    const auto image = snapshot (*menu, "settings_buffer_menu");
    const int w = image.getWidth(), h = image.getHeight();
    ASSERT_GT (h, 8 * 20) << "eight items";
    // The edge is a neutral grey, like the window's borders (no blue cast of the framework's menu).
    const auto edge = image.getPixelAt (0, h / 2);
    EXPECT_TRUE (edge.getRed() == edge.getGreen() && edge.getGreen() == edge.getBlue()) << "edge " << argb (edge);
    // The right end of each item is background, except an item under the mouse (0xFF2A2A2A).
    int dark = 0;
    for (int i = 0; i < 8; ++i)
    {
        const auto p = image.getPixelAt (w - 4, h * (2 * i + 1) / 16);
        EXPECT_GT (colourDistance (p, juce::Colour (0xFF323E44)), 8) << "item " << i << " " << argb (p);
        if (colourDistance (p, juce::Colour (0xFF1A1A1A)) <= 2)
            ++dark;
    }
    EXPECT_GE (dark, 7);
    EXPECT_TRUE (areaHasColour (image, { 1, 1, w - 2, h - 2 }, juce::Colours::white, 40)) << "white items";

    // The items' text is in the 13-point menu font: "Studio (~60 ms)", the second item (not ticked),
    // spans its width at that size.
    int left = w, right = -1;
    const int rowTop = h / 8 + 3, rowBottom = 2 * h / 8 - 3;
    for (int y = rowTop; y < rowBottom; ++y)
        for (int x = 1; x < w - 1; ++x)
            if (image.getPixelAt (x, y).getBrightness() > 0.6f)
            {
                left = juce::jmin (left, x);
                right = juce::jmax (right, x);
            }
    const auto expected = juce::Font (13.0f).getStringWidthFloat ("Studio (~60 ms)");
    ASSERT_GE (right, left) << "no text in the second item";
    EXPECT_NEAR (right - left + 1, expected, 4.0) << "the second item's text is " << (right - left + 1) << " px wide";

    juce::PopupMenu::dismissAllActiveMenus();
    tvtest::pumpMessages (50);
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
    // "Got it" in the window's own green (the framework's look re-saturated it: 0xFF1EDE64 while focused).
    EXPECT_LE (colourDistance (image.getPixelAt (180, 234), kGreen), 2) << "Got it " << argb (image.getPixelAt (180, 234));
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
    EXPECT_LE (colourDistance (image.getPixelAt (126, 210), kGreen), 2) << "Continue " << argb (image.getPixelAt (126, 210));
    EXPECT_LE (colourDistance (image.getPixelAt (254, 210), kCardFill), 3) << "Cancel";
    EXPECT_TRUE (areaHasColour (image, { 110, 101, 280, 28 }, juce::Colours::white, 30)) << "title";
    EXPECT_TRUE (areaHasColour (image, { 126, 137, 248, 52 }, juce::Colour (0xFF888888), 20)) << "explanation";
    EXPECT_TRUE (isBackground (image.getPixelAt (20, 300))) << "scrim outside the card";
}

TEST_F (SnapshotFixture, OverlayButtonsUseTheWindowsGreenAndButtonFont)
{
    // The captions are in the panel's 14-point button font (the framework's look used 16 at this
    // height): measured as the width of the dark caption pixels against the text's own width.
    const auto captionWidth = [] (const juce::Image& image, juce::Rectangle<int> r)
    {
        int left = r.getRight(), right = -1;
        for (int y = r.getY() + 3; y < r.getBottom() - 3; ++y)
            for (int x = r.getX() + 3; x < r.getRight() - 3; ++x)
                if (image.getPixelAt (x, y).getBrightness() < 0.35f)
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x);
                }
        return right >= left ? right - left + 1 : 0;
    };

    click (button ("resetLinkButton"));
    auto image = snapshot (*panel, "settings_reset_confirm_buttons");
    const auto continueArea = at ("continueButton");
    EXPECT_LE (colourDistance (image.getPixelAt (continueArea.getX() + 4, continueArea.getCentreY()), kGreen), 2);
    EXPECT_NEAR (captionWidth (image, continueArea), juce::Font (14.0f).getStringWidthFloat ("Continue"), 3.0);
    // Cancel: the card fill with the grey outline of the unselected choices.
    const auto cancelArea = at ("cancelButton");
    EXPECT_LE (colourDistance (image.getPixelAt (cancelArea.getX(), cancelArea.getCentreY()), kOffOutline), 12)
        << argb (image.getPixelAt (cancelArea.getX(), cancelArea.getCentreY()));
    click (button ("cancelButton"));

    click (button ("beepOnButton"));
    image = snapshot (*panel, "settings_beep_warning_button");
    const auto gotIt = at ("gotItButton");
    EXPECT_LE (colourDistance (image.getPixelAt (gotIt.getX() + 4, gotIt.getCentreY()), kGreen), 2);
    EXPECT_NEAR (captionWidth (image, gotIt), juce::Font (14.0f).getStringWidthFloat ("Got it"), 3.0);
}

TEST_F (SnapshotFixture, UpdatesPageColoursEachUpdateState)
{
    using Check = TorvelveyAudioProcessor::UpdateCheckState;
    struct Case
    {
        const char* file;
        bool available, required;
        Check check;
        juce::Colour text;
        const char* says;
    };
    panel->setActiveTab (1);
    for (auto c : { Case { "updates_up_to_date", false, false, Check::upToDate, juce::Colour (0xFF555555), "You are up to date." },
                    Case { "updates_not_answered", false, false, Check::notAnswered, juce::Colour (0xFF555555), "Checking for updates..." },
                    Case { "updates_check_failed", false, false, Check::failed, juce::Colour (0xFF555555), "Could not check for updates." },
                    Case { "updates_available", true, false, Check::upToDate, kYellow, "A new version is available." },
                    Case { "updates_required", true, true, Check::failed, kRed, "A required update is available. Please update to continue." } })
    {
        processor->updateAvailable = c.available;
        processor->updateRequired = c.required;
        processor->updateCheckState = c.check;
        processor->updateMessage = {};
        panel->refreshFromProcessor();
        const auto image = snapshot (*panel, c.file);
        EXPECT_EQ (child<juce::Label> (*panel, "updateStatusLabel").getText(), c.says);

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
        EXPECT_EQ (areaHasColour (image, download.reduced (3), kGreen, 2), c.available) << c.file;
        if (c.available)
        {
            EXPECT_LE (colourDistance (image.getPixelAt (download.getX() + 4, download.getCentreY()), kGreen), 2) << c.file;
        }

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
