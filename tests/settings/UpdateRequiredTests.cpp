// The update-required overlay: its texts, its layout in the 500 x 330 window, its click handling,
// and what it looks like.

#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "ui/UpdateRequiredComponent.h"

using namespace settingstest;

// Each setter call replaces the label's text. A message that is empty or only whitespace falls
// back to the default text; any other message is shown trimmed, so "  Update now. " becomes
// "Update now.".
TEST (UpdateRequiredOverlay, MessageAndVersionTextsAreTrimmedWithDefaults)
{
    UpdateRequiredComponent overlay ({});
    auto& message = child<juce::Label> (overlay, "messageLabel");
    auto& version = child<juce::Label> (overlay, "versionLabel");
    // Must match the overlay's default message character for character, since the comparison is
    // exact.
    const juce::String fallback = "This version can no longer be used. Install the latest version to keep streaming to your listeners.";

    struct MessageCase { const char* given; juce::String shown; };
    for (const auto& c : { MessageCase { "", fallback }, { "   \t ", fallback }, { "  Update now. ", "Update now." },
                           { "Security fix", "Security fix" } })
    {
        overlay.setServerMessage (c.given);
        EXPECT_EQ (message.getText(), c.shown) << c.given;
    }

    // Built with fromUTF8 so that the escaped bytes are read as UTF-8, as the label's text is.
    const auto dot = juce::String::fromUTF8 ("  \xc2\xb7  required: v");
    struct VersionCase { const char* given; juce::String shown; };
    // The installed version always leads. A blank required version leaves only that part; any
    // other is trimmed and appended after the separator as given, without adding a "v" (so "v2.0"
    // stays "v2.0").
    for (const auto& c : { VersionCase { "", "You have v1.0.21" }, { "  ", "You have v1.0.21" },
                           { " 1.2.0 ", "You have v1.0.21" + dot + "1.2.0" }, { "v2.0", "You have v1.0.21" + dot + "v2.0" } })
    {
        overlay.setRequiredVersion (c.given);
        EXPECT_EQ (version.getText(), c.shown) << c.given;
    }
    EXPECT_EQ (child<juce::Label> (overlay, "titleLabel").getText(), "Update required");
    EXPECT_EQ (child<juce::Label> (overlay, "noteLabel").getText(), "Streaming is disabled until you update.");
}

TEST (UpdateRequiredOverlay, LaysOutItsBlockCentredAndKeepsTheButtonWidth)
{
    UpdateRequiredComponent overlay ({});
    struct Case { int w, h; juce::Rectangle<int> title, message, version, button; int noteY; };
    // At 500 wide, the labels span x 28 to 472, width 444 = 500 - 2 * 28, and the 200-wide button
    // sits at (500 - 200) / 2 = 150. Cutting the height from 330 to 100 moves every y up by 115,
    // half of 230, so the block stays centred and may start above y 0. At 40 wide, the label
    // widths stop at 0 while the button keeps its width and reaches past the left edge.
    const Case cases[] = {
        { 500, 330, { 28, 70, 444, 26 }, { 28, 106, 444, 58 }, { 28, 176, 444, 16 }, { 150, 208, 200, 38 }, 258 },
        { 500, 100, { 28, -45, 444, 26 }, { 28, -9, 444, 58 }, { 28, 61, 444, 16 }, { 150, 93, 200, 38 }, 143 },
        { 40, 330, { 28, 70, 0, 26 }, { 28, 106, 0, 58 }, { 28, 176, 0, 16 }, { -72, 208, 200, 38 }, 258 },
    };
    for (const auto& c : cases)
    {
        overlay.setSize (c.w, c.h);
        EXPECT_EQ (child (overlay, "titleLabel").getBounds(), c.title) << c.w << "x" << c.h;
        EXPECT_EQ (child (overlay, "messageLabel").getBounds(), c.message);
        EXPECT_EQ (child (overlay, "versionLabel").getBounds(), c.version);
        EXPECT_EQ (child (overlay, "downloadButton").getBounds(), c.button);
        EXPECT_EQ (child (overlay, "noteLabel").getY(), c.noteY);
        EXPECT_GE (child (overlay, "noteLabel").getHeight(), 14) << "the note must be readable";
    }
}

TEST (UpdateRequiredOverlay, DownloadCallsItsCallbackAndAnEmptyOneDoesNothing)
{
    int downloads = 0;
    // The lambda counts calls, so exactly one click must give exactly one call.
    UpdateRequiredComponent overlay ([&] { ++downloads; });
    click (child<juce::TextButton> (overlay, "downloadButton"));
    EXPECT_EQ (downloads, 1);

    // Built with an empty callback, so a click must do nothing rather than call it.
    UpdateRequiredComponent silent ({});
    click (child<juce::TextButton> (silent, "downloadButton")); // must not throw or crash
    // The overlay must stay opaque, since it covers the window's whole area.
    EXPECT_TRUE (silent.isOpaque());
}

TEST (UpdateRequiredOverlay, ClicksNeverReachWhatLiesBeneath)
{
    juce::Component window;
    window.setSize (500, 330);
    window.setVisible (true);
    int pressed = 0;
    juce::TextButton beneath ("Start");
    beneath.onClick = [&] { ++pressed; };
    // This button lies fully under the overlay, whose bounds are the whole window.
    beneath.setBounds (16, 179, 468, 36);
    window.addAndMakeVisible (beneath);

    UpdateRequiredComponent overlay ({});
    window.addAndMakeVisible (overlay);
    overlay.setBounds (window.getLocalBounds());

    // The left, middle and right of the covered button; getComponentAt must return the overlay,
    // added last, or one of its children.
    for (auto p : { juce::Point<int> (30, 190), juce::Point<int> (250, 200), juce::Point<int> (470, 210) })
    {
        auto* hit = window.getComponentAt (p);
        ASSERT_NE (hit, nullptr);
        EXPECT_NE (hit, &beneath) << p.toString();
        EXPECT_TRUE (hit == &overlay || overlay.isParentOf (hit)) << p.toString();
    }
    EXPECT_EQ (pressed, 0);
}

TEST (UpdateRequiredOverlay, SnapshotShowsTheRedBarTheGreenButtonAndTheTexts)
{
    UpdateRequiredComponent overlay ({});
    overlay.setSize (500, 330);
    overlay.setServerMessage ("Version 1.0.21 stops working on 1 March. Please install 1.2.0 to keep streaming.");
    overlay.setRequiredVersion ("1.2.0");
    const auto image = snapshot (overlay, "update_required_overlay");

    // The top three rows are the red bar.
    for (int y = 0; y < 3; ++y)
        EXPECT_LE (colourDistance (image.getPixelAt (250, y), juce::Colour (0xFFEF4444)), 2) << "bar row " << y;
    // Row 3 already has the background colour, so the bar is exactly three pixels tall. A
    // tolerance of 2 allows for rounding in the rendering.
    EXPECT_LE (colourDistance (image.getPixelAt (250, 3), juce::Colour (0xFF0F0F0F)), 2);
    EXPECT_LE (colourDistance (image.getPixelAt (10, 300), juce::Colour (0xFF0F0F0F)), 2);
    // (155, 227) lies inside the button's 150..350 by 208..246 bounds, five pixels in from its
    // left edge.
    EXPECT_LE (colourDistance (image.getPixelAt (155, 227), juce::Colour (0xFF4ADE80)), 2)
        << "download button";
    // The areas are the label bounds from the 500 x 330 layout case; the note's area starts at its
    // y of 258.
    EXPECT_TRUE (areaHasColour (image, { 28, 70, 444, 26 }, juce::Colours::white, 30)) << "title";
    EXPECT_TRUE (areaHasColour (image, { 28, 106, 444, 58 }, juce::Colour (0xFF888888), 20)) << "message";
    EXPECT_TRUE (areaHasColour (image, { 28, 176, 444, 16 }, juce::Colour (0xFF555555), 16)) << "versions";
    EXPECT_TRUE (areaHasColour (image, { 28, 258, 444, 16 }, juce::Colour (0xFF555555), 16)) << "note";

    // The long message wraps onto a second line instead of being squeezed or cut.
    int rowsWithText = 0;
    // Each of the message label's 58 rows is scanned as a one-pixel-high strip. More than 16 rows
    // holding the message grey are counted as two lines of text.
    for (int y = 106; y < 164; ++y)
        rowsWithText += areaHasColour (image, { 28, y, 444, 1 }, juce::Colour (0xFF888888), 20) ? 1 : 0;
    EXPECT_GT (rowsWithText, 16) << "message should take two lines";
}
