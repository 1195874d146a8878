// The beep warning and the Reset Link confirmation: when they appear, where their cards and buttons
// sit, and what each answer does.

#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "ui/BeepWarningOverlay.h"
#include "ui/ResetLinkConfirmOverlay.h"
#include "ui/SettingsPanel.h"

using namespace settingstest;

namespace
{
// Checks the settings panel's two overlays, the beep warning and the Reset Link confirmation, on a
// 500 by 330 panel built over a fresh processor and refreshed once, with no editor. An overlay
// does not exist until its first use, so beepOverlay and resetOverlay look it up by component ID
// on each call and give null before then; tests compare pointers to see that the same overlay is
// reused. onResetLink only counts calls, which lets tests tell how many confirmed resets reached
// the panel's owner. Card bounds are float rectangles and button bounds integer ones, both in
// panel coordinates.
class OverlayFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared so the processor starts from defaults, including a new studio ID.
        clearStores();
        processor = std::make_unique<TorvelveyAudioProcessor>();
        // The close callback does nothing here, since closing is not under test.
        panel = std::make_unique<SettingsPanel> (*processor, [] {});
        panel->setBounds (0, 0, 500, 330);
        // Counts reset notices; a cancelled confirmation must leave this at zero.
        panel->onResetLink = [this] { ++resetNotices; };
        // Refreshed once so that the toggles show the processor's settings before any click.
        panel->refreshFromProcessor();
    }
    void TearDown() override
    {
        // The panel holds the processor by reference, so it is destroyed first.
        panel.reset();
        processor.reset();
        clearStores();
    }

    juce::TextButton& button (const char* id) { return child<juce::TextButton> (*panel, id); }
    SettingsPanel::BeepWarningOverlay* beepOverlay()
    {
        // dynamic_cast gives null both when no component has the ID and when one has it but is of
        // another class.
        return dynamic_cast<SettingsPanel::BeepWarningOverlay*> (findById (*panel, "beepWarningOverlay"));
    }
    SettingsPanel::ResetLinkConfirmOverlay* resetOverlay()
    {
        return dynamic_cast<SettingsPanel::ResetLinkConfirmOverlay*> (findById (*panel, "resetLinkConfirmOverlay"));
    }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    std::unique_ptr<SettingsPanel> panel;
    int resetNotices = 0;
};
} // namespace

TEST_F (OverlayFixture, OnShowsTheWarningEveryTimeAndOffNever)
{
    // With the beep off in the processor, a refresh must not create the warning.
    processor->reconnectBeepEnabled = false;
    panel->refreshFromProcessor();
    EXPECT_EQ (beepOverlay(), nullptr) << "made on first use only";

    // Pressing Off while the beep is already off shows nothing.
    click (button ("beepOffButton"));
    EXPECT_EQ (beepOverlay(), nullptr);

    // Turning the beep on must both set the processor's flag and show the warning over the whole
    // panel.
    click (button ("beepOnButton"));
    ASSERT_NE (beepOverlay(), nullptr);
    auto* overlay = beepOverlay();
    EXPECT_TRUE (overlay->isVisible());
    EXPECT_EQ (overlay->getBounds(), panel->getLocalBounds());
    EXPECT_TRUE (processor->reconnectBeepEnabled.load());
    EXPECT_FALSE (button ("beepOffButton").getToggleState());
    // The 300 by 200 card is centred on the 500 by 330 panel: (500 − 300) / 2 = 100 and (330 −
    // 200) / 2 = 65.
    EXPECT_EQ (overlay->getCardBounds(), juce::Rectangle<float> (100, 65, 300, 200));
    // Got it is centred across the card, 100 + (300 − 150) / 2 = 175, and its bottom at 249 leaves
    // 16 px above the card's bottom at 265.
    EXPECT_EQ (child (*overlay, "gotItButton").getBounds(), juce::Rectangle<int> (175, 219, 150, 30));

    // "Got it" only informs: the beep stays on.
    click (child<juce::TextButton> (*overlay, "gotItButton"));
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_TRUE (processor->reconnectBeepEnabled.load());

    // Pressed again while on: the same overlay again, the beep still on.
    click (button ("beepOnButton"));
    EXPECT_EQ (beepOverlay(), overlay);
    EXPECT_TRUE (overlay->isVisible());
    EXPECT_TRUE (processor->reconnectBeepEnabled.load());
    EXPECT_TRUE (button ("beepOnButton").getToggleState());

    // (5, 5) is outside the card, so a press there dismisses the warning as Got it does, and
    // leaves the beep on.
    clickAt (*overlay, { 5.0f, 5.0f });
    EXPECT_FALSE (overlay->isVisible());

    // Off turns the beep off without showing the warning again.
    click (button ("beepOffButton"));
    EXPECT_FALSE (processor->reconnectBeepEnabled.load());
    EXPECT_FALSE (button ("beepOnButton").getToggleState());
    EXPECT_FALSE (overlay->isVisible());
}

TEST_F (OverlayFixture, PressesInsideTheCardKeepTheOverlayAndItsEdgesFollowHalfOpenBounds)
{
    click (button ("beepOnButton"));
    auto* overlay = beepOverlay();
    ASSERT_NE (overlay, nullptr);

    // staysOpen is whether a press at (x, y) leaves the warning shown.
    struct Case { float x, y; bool staysOpen; };
    // Card (100, 65, 300, 200): left and top edges are inside, right and bottom edges are outside.
    for (auto c : { Case { 100.0f, 65.0f, true }, { 250.0f, 100.0f, true }, { 399.9f, 264.9f, true },
                    { 400.0f, 100.0f, false }, { 250.0f, 265.0f, false }, { 99.9f, 100.0f, false },
                    { 250.0f, 64.9f, false } })
    {
        // Each case reopens the warning first, because a press outside the card closes it.
        click (button ("beepOnButton"));
        ASSERT_TRUE (overlay->isVisible());
        // Points 0.1 px from an edge show the card's bounds are half-open: x = 399.9 is inside,
        // while 400 = 100 + 300 is outside.
        clickAt (*overlay, { c.x, c.y });
        EXPECT_EQ (overlay->isVisible(), c.staysOpen) << c.x << "," << c.y;
    }
}

TEST_F (OverlayFixture, ResetCancelChangesNothingAndContinueResetsOncePerPress)
{
    const auto before = processor->studioId;
    // The fresh processor must already have a studio ID, or a change could not be seen.
    ASSERT_TRUE (before.isNotEmpty());

    click (button ("resetLinkButton"));
    auto* overlay = resetOverlay();
    ASSERT_NE (overlay, nullptr);
    EXPECT_TRUE (overlay->isVisible());
    // The 280 by 160 card is centred: (500 − 280) / 2 = 110 and (330 − 160) / 2 = 85.
    EXPECT_EQ (overlay->getCardBounds(), juce::Rectangle<float> (110, 85, 280, 160));
    // Continue starts 12 px in from the card's left edge (110 + 12 = 122) and Cancel 12 px after
    // it (122 + 116 + 12 = 250); both end 20 px above the card's bottom at 245.
    EXPECT_EQ (child (*overlay, "continueButton").getBounds(), juce::Rectangle<int> (122, 195, 116, 30));
    EXPECT_EQ (child (*overlay, "cancelButton").getBounds(), juce::Rectangle<int> (250, 195, 116, 30));

    click (child<juce::TextButton> (*overlay, "cancelButton"));
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_EQ (processor->studioId, before);

    click (button ("resetLinkButton"));
    clickAt (*overlay, { 20.0f, 20.0f }); // outside the card: cancels
    EXPECT_FALSE (overlay->isVisible());
    // Pressed on the hidden overlay where the card would be, neither the ID nor the notice count
    // may change.
    clickAt (*overlay, { 200.0f, 120.0f });
    EXPECT_EQ (processor->studioId, before);
    EXPECT_EQ (resetNotices, 0);

    click (button ("resetLinkButton"));
    EXPECT_EQ (resetOverlay(), overlay) << "made once, shown again";
    clickAt (*overlay, { 200.0f, 120.0f }); // inside the card, off the buttons
    EXPECT_TRUE (overlay->isVisible());
    // Continue hides the overlay, makes a new studio ID and calls onResetLink once.
    click (child<juce::TextButton> (*overlay, "continueButton"));
    EXPECT_FALSE (overlay->isVisible());
    const auto first = processor->studioId;
    EXPECT_NE (first, before);
    EXPECT_EQ (resetNotices, 1);

    // A second confirmation makes yet another ID and another notice, so each press resets again.
    click (button ("resetLinkButton"));
    click (child<juce::TextButton> (*overlay, "continueButton"));
    EXPECT_NE (processor->studioId, first);
    EXPECT_EQ (resetNotices, 2);
}

TEST_F (OverlayFixture, CardsShrinkOnNarrowPanelsAndFollowTheirPanelsSize)
{
    click (button ("beepOnButton"));
    click (button ("resetLinkButton"));
    auto* beep = beepOverlay();
    auto* reset = resetOverlay();
    ASSERT_NE (beep, nullptr);
    ASSERT_NE (reset, nullptr);

    // On a 300 px panel each card keeps its height, but its width becomes the panel's less 16 px
    // on each side: 300 − 32 = 268.
    panel->setBounds (0, 0, 300, 330); // both visible: both follow the panel
    EXPECT_EQ (beep->getBounds(), panel->getLocalBounds());
    EXPECT_EQ (reset->getBounds(), panel->getLocalBounds());
    EXPECT_EQ (beep->getCardBounds(), juce::Rectangle<float> (16, 65, 268, 200));
    EXPECT_EQ (reset->getCardBounds(), juce::Rectangle<float> (16, 85, 268, 160));

    // On 320 by 200 the beep card is cut to 320 − 32 = 288 wide and sits at y = 0 because its 200
    // px fill the height; the 280 by 160 reset card still fits and stays centred, (320 − 280) / 2
    // = 20 and (200 − 160) / 2 = 20.
    panel->setBounds (0, 0, 320, 200);
    EXPECT_EQ (beep->getCardBounds(), juce::Rectangle<float> (16, 0, 288, 200));
    EXPECT_EQ (reset->getCardBounds(), juce::Rectangle<float> (20, 20, 280, 160));
}
