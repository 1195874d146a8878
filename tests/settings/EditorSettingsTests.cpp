// The settings panel and the update-required overlay inside the plug-in window: the gear opens the
// refreshed panel, a required update covers the window, a confirmed reset shows its notice, and the
// idle auto-close notice survives the Disconnected report that follows it.

#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "ui/PluginEditor.h"
#include "ui/SettingsPanel.h"
#include "ui/UpdateRequiredComponent.h"

using namespace settingstest;

namespace
{
// Builds a real processor and its editor, then checks the settings panel and the update-required
// overlay that the editor holds as children. findChildOfType returns the first direct child of a
// given class, so the fixture reaches both without the editor exposing them, and SetUp stops the
// test if either is missing. Stores are cleared before the processor is made and again after both
// objects are destroyed. Tests drive the editor by clicks, timer ticks run by hand and pumps of
// posted messages, and compare snapshot pixels and child bounds with the window's layout.
template <typename T>
T* findChildOfType (juce::Component& parent)
{
    // Only direct children are searched, not grandchildren, and the first match in child order
    // wins, so a second child of the same class goes unseen.
    for (auto* c : parent.getChildren())
        if (auto* typed = dynamic_cast<T*> (c))
            return typed;
    // Null when no child has that type; SetUp's assertions turn this into a failure.
    return nullptr;
}

class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared before the processor is made, so it starts from defaults and not from what an
        // earlier test stored.
        clearStores();
        processor = std::make_unique<TorvelveyAudioProcessor>();
        editor = std::make_unique<TorvelveyAudioProcessorEditor> (*processor);
        panel = findChildOfType<SettingsPanel> (*editor);
        overlay = findChildOfType<UpdateRequiredComponent> (*editor);
        ASSERT_NE (panel, nullptr);
        ASSERT_NE (overlay, nullptr);
    }
    void TearDown() override
    {
        // The editor goes first because it was constructed with a reference to the processor.
        editor.reset();
        processor.reset();
        // Cleared again so that what this test stored does not reach the next one.
        clearStores();
    }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    std::unique_ptr<TorvelveyAudioProcessorEditor> editor;
    SettingsPanel* panel = nullptr;
    UpdateRequiredComponent* overlay = nullptr;
};
} // namespace

TEST_F (EditorFixture, TheGearOpensTheRefreshedPanelOverTheWholeWindowAndCloseHidesIt)
{
    EXPECT_FALSE (panel->isVisible());
    // Set while the panel is hidden, so the master toggle being on after the click shows that the
    // gear refreshes the panel before showing it.
    processor->setEncoderBitrate (320000);
    click (editor->getSettingsButton());
    ASSERT_TRUE (panel->isVisible());
    // 500 by 330 is the whole editor window, so the panel covers all of it.
    EXPECT_EQ (panel->getBounds(), juce::Rectangle<int> (0, 0, 500, 330));
    EXPECT_TRUE (child<juce::TextButton> (*panel, "masterButton").getToggleState()) << "refreshed before showing";

    const auto image = snapshot (*editor, "editor_settings_open");
    const auto master = boundsIn (*editor, child (*panel, "masterButton"));
    // The pixel 4 px in from the master button's left edge, at its vertical centre, must match the
    // chosen-quality colour within a distance of 2.
    EXPECT_LE (colourDistance (image.getPixelAt (master.getX() + 4, master.getCentreY()), juce::Colour (0xFF4ADE80)), 2);
    // The logo sits in its row, centred on (250, 80), and the quality row starts below it.
    EXPECT_EQ (boundsIn (*editor, child (*panel, "qualityLabel")).getY(), 108);
    EXPECT_EQ (boundsIn (*editor, child (*panel, "downloadUpdateButton")).getY(), 168);
    // The check fails only if both the logo's centre and a point 10 px left of it are background,
    // so a drawn pixel at either place is enough.
    EXPECT_FALSE (isBackground (image.getPixelAt (250, 80)) && isBackground (image.getPixelAt (240, 80)))
        << "no logo drawn at the top of the panel";

    click (child<juce::TextButton> (*panel, "closeButton"));
    EXPECT_FALSE (panel->isVisible());
}

TEST_F (EditorFixture, ARequiredUpdateCoversTheWindowUntilItIsWithdrawn)
{
    processor->updateAvailable = true;
    processor->updateRequired = true;
    // The spaces around the text must be trimmed by the time the message label shows it.
    processor->updateMessage = "  This version stopped working. Please install 1.2.0.  ";
    processor->latestVersion = "1.2.0";
    // runTimerTick runs the timer's work at once, so the overlay changes without waiting for a
    // real timer.
    editor->runTimerTick();

    ASSERT_TRUE (overlay->isVisible());
    EXPECT_EQ (overlay->getBounds(), editor->getLocalBounds());
    EXPECT_FALSE (editor->isMainUiVisible());
    EXPECT_FALSE (editor->getStartStopButton().isVisible());
    EXPECT_EQ (child<juce::Label> (*overlay, "messageLabel").getText(), "This version stopped working. Please install 1.2.0.");
    EXPECT_TRUE (child<juce::Label> (*overlay, "versionLabel").getText().endsWith ("required: v1.2.0"));

    const auto image = snapshot (*editor, "editor_update_required");
    // y = 1 lies in the top bar, which spans the window.
    EXPECT_LE (colourDistance (image.getPixelAt (250, 1), juce::Colour (0xFFEF4444)), 2) << "red bar over the window";
    EXPECT_LE (colourDistance (image.getPixelAt (155, 227), juce::Colour (0xFF4ADE80)), 2)
        << "download button at (150, 208)";
    EXPECT_LE (colourDistance (image.getPixelAt (30, 200), juce::Colour (0xFF0F0F0F)), 2) << "nothing of the window beneath";

    // Nothing beneath can be reached: the Start button's place belongs to the overlay.
    editor->setVisible (true);
    // getComponentAt returns the deepest visible component under the point, so the hit may be a
    // child of the overlay rather than the overlay itself.
    auto* hit = editor->getComponentAt (juce::Point<int> (30, 195));
    EXPECT_TRUE (hit == overlay || overlay->isParentOf (hit));

    // Only updateRequired is cleared; updateAvailable stays true, yet the next tick must still
    // remove the overlay.
    processor->updateRequired = false;
    editor->runTimerTick();
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_TRUE (editor->isMainUiVisible());
}

TEST_F (EditorFixture, AConfirmedResetHidesThePanelAndShowsTheNotice)
{
    click (editor->getSettingsButton());
    const auto before = processor->studioId;
    // The reset takes two presses: the link button opens the confirmation and Continue confirms
    // it.
    click (child<juce::TextButton> (*panel, "resetLinkButton"));
    click (child<juce::TextButton> (*panel, "continueButton"));
    // The message loop is pumped for up to 5000 ms until all three effects have appeared; the
    // checks after it repeat each condition, so a timeout names the one that failed.
    tvtest::pumpMessagesUntil ([&] { return processor->studioId != before && ! panel->isVisible()
                                            && editor->getStatusLabel().getText() == "Link reset. Start Streaming to continue."; },
                               5000);
    EXPECT_NE (processor->studioId, before);
    EXPECT_FALSE (panel->isVisible());
    EXPECT_EQ (editor->getStatusLabel().getText(), "Link reset. Start Streaming to continue.");
}

TEST_F (EditorFixture, TheAutoCloseNoticeOutlivesTheDisconnectedReportThatFollowsIt)
{
    const juce::String notice = "Stopped after 2h idle - press Start";
    // Either order: the tick first and the stop's Disconnected report after it, or the report first.
    for (const bool tickFirst : { true, false })
    {
        SCOPED_TRACE (tickFirst ? "tick first" : "report first");
        // Set on each pass, so both orders begin with the notice pending.
        processor->autoClosedNotice = true;
        if (tickFirst)
            editor->runTimerTick();
        // Its effect on the label arrives through posted messages, which are pumped next; pumping
        // must succeed or the pass stops.
        editor->streamingStateChanged (WebRTCState::Disconnected);
        ASSERT_TRUE (tvtest::pumpPostedMessages());
        // After the ticks, a second Disconnected report comes in; the notice must survive both the
        // ticks and that report.
        for (int i = 0; i < 90; ++i) // three seconds of ticks
            editor->runTimerTick();
        editor->streamingStateChanged (WebRTCState::Disconnected);
        ASSERT_TRUE (tvtest::pumpPostedMessages());
        EXPECT_EQ (editor->getStatusLabel().getText(), notice);

        // A new session's state replaces it.
        editor->streamingStateChanged (WebRTCState::WaitingForListeners);
        ASSERT_TRUE (tvtest::pumpPostedMessages());
        EXPECT_EQ (editor->getStatusLabel().getText(), "Waiting for listeners");
        // With the notice replaced, Disconnected shows its own text, so the notice was not shown a
        // second time.
        editor->streamingStateChanged (WebRTCState::Disconnected);
        ASSERT_TRUE (tvtest::pumpPostedMessages());
        EXPECT_EQ (editor->getStatusLabel().getText(), "Disconnected");
    }
}
