/*
 * Sets the dark menu colours once in the constructor, where findColour in drawPopupMenuBackground
 * and the framework's item drawing pick them up, and gives menus a 13-point font.
 */
#include "ui/MenuLookAndFeel.h"

#include "ui/Fonts.h"

MenuLookAndFeel::MenuLookAndFeel()
{
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xFF1A1A1A));
    setColour (juce::PopupMenu::textColourId, juce::Colour (0xFFFFFFFF));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xFF2A2A2A));
    setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (0xFF4ADE80));
    setColour (juce::PopupMenu::headerTextColourId, juce::Colour (0xFF555555));
    // The link field uses this look too, so its focus outline is a half-transparent green.
    setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0xFF4ADE80).withAlpha (0.5f));
}

void MenuLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (findColour (juce::PopupMenu::backgroundColourId));
    g.setColour (juce::Colour (0xFF2A2A2A));
    g.drawRect (0, 0, width, height, 1);
}

juce::Font MenuLookAndFeel::getPopupMenuFont()
{
    return tv::ui::makeFont (13.0f);
}
