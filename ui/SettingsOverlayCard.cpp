/*
 * Lays out, hit-tests and paints the centred card that overlays show. Callers get the card
 * rectangle from centredCard, test clicks against it with cardContains, and pass the same
 * rectangle to paintCard with its text.
 */
#include "ui/SettingsOverlayCard.h"

#include "ui/Fonts.h"
#include "ui/SettingsPalette.h"

namespace tv::ui::settings_overlay
{
using namespace settings_palette;

juce::Rectangle<float> centredCard (juce::Rectangle<int> overlayBounds, float maxWidth, float height)
{
    const auto w = static_cast<float> (overlayBounds.getWidth());
    const auto h = static_cast<float> (overlayBounds.getHeight());
    // The 32-pixel margin leaves 16 pixels on each side. For example, width 300 with maxWidth 400
    // gives a card 268 wide at x 16.
    const float cw = juce::jmin (w - 32.0f, maxWidth);
    return { (w - cw) * 0.5f, (h - height) * 0.5f, cw, height };
}

bool cardContains (juce::Rectangle<float> card, juce::Point<float> p)
{
    return p.x >= card.getX() && p.x < card.getRight() && p.y >= card.getY() && p.y < card.getBottom();
}

void paintCard (juce::Graphics& g, juce::Rectangle<int> overlayBounds, juce::Rectangle<float> card,
                const juce::String& title, const juce::String& explanation, float textTop, int maxLines)
{
    juce::ignoreUnused (overlayBounds);
    // The scrim fills the whole clip area, so overlayBounds itself is not needed.
    g.fillAll (juce::Colour (0xCC0A0A0A));

    g.setColour (juce::Colour (0xFF1E1E1E));
    g.fillRoundedRectangle (card, 8.0f);
    g.setColour (kBorder);
    g.drawRoundedRectangle (card, 8.0f, 1.0f);

    g.setColour (kTextPrimary);
    g.setFont (makeFont (15.0f, juce::Font::bold));
    g.drawText (title, juce::Rectangle<float> (card.getX(), card.getY() + 16.0f, card.getWidth(), 28.0f),
                juce::Justification::centred, true);

    g.setColour (kTextSecondary);
    g.setFont (makeFont (12.0f));
    // The text area is the card height below textTop minus 56 pixels, clamped at zero. For
    // example, a 200-tall card with textTop 52 leaves 92 pixels.
    const float textHeight = juce::jmax (juce::jmax (card.getHeight() - textTop, 0.0f) - 56.0f, 0.0f);
    const auto area = juce::Rectangle<float> (card.getX() + 16.0f, card.getY() + textTop,
                                              juce::jmax (card.getWidth() - 32.0f, 0.0f), textHeight)
                          .toNearestInt();
    // The explanation is shrunk or cut to fit at most maxLines lines within the rounded integer
    // area.
    g.drawFittedText (explanation, area, juce::Justification::centred, maxLines);
}
} // namespace tv::ui::settings_overlay
