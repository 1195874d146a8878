/*
 * Draws the editor's custom controls. Each look replaces only a button's background and caption,
 * or the rotary slider's painting, and works out its colours from the button's toggle and hover
 * state at paint time. The colour rules sit in static functions that both drawing methods call, so
 * background and caption always agree. The mute look also reads the blink phase from the editor it
 * was given, and the editor flips that phase and repaints the button.
 */
#include "ui/EditorLookAndFeels.h"

#include "ui/EditorPalette.h"
#include "ui/Fonts.h"
#include "ui/PluginEditor.h"

#include <cmath>

namespace tv::ui
{
using namespace palette;

//==============================================================================
void SettingsIconLookAndFeel::drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool)
{
    // Only what the editor painted shows behind the gear.
}

// Eight teeth at 45-degree steps on a radius of 8 px, each a 3 by 5 rounded bar turned to point
// outward. A 13 px disc follows, then a 7 px hole in the dark background colour to make the ring.
// Angle 0 points straight up: x uses sin and y uses minus cos.
void SettingsIconLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const float cx = static_cast<float> (button.getWidth()) * 0.5f;
    const float cy = static_cast<float> (button.getHeight()) * 0.5f;
    // isMouseOver (false) counts only the button itself, not its children.
    g.setColour (button.isMouseOver (false) ? juce::Colour (0xFFFFFFFF) : juce::Colour (0xFF888888));

    for (int i = 0; i < 8; ++i)
    {
        const float a = static_cast<float> (i) * juce::MathConstants<float>::pi / 4.0f;
        const float tx = cx + 8.0f * std::sin (a);
        const float ty = cy - 8.0f * std::cos (a);
        juce::Path tooth;
        tooth.addRoundedRectangle (tx - 1.5f, ty - 2.5f, 3.0f, 5.0f, 1.0f);
        tooth.applyTransform (juce::AffineTransform::rotation (a, tx, ty));
        g.fillPath (tooth);
    }
    g.fillEllipse (cx - 6.5f, cy - 6.5f, 13.0f, 13.0f);
    g.setColour (juce::Colour (0xFF0F0F0F));
    g.fillEllipse (cx - 3.5f, cy - 3.5f, 7.0f, 7.0f);
}

//==============================================================================
juce::Colour StartStopButtonLookAndFeel::fillColour (bool on, bool highlighted)
{
    // On means the button shows Stop: a dark red fill that lightens under the mouse. The off fill
    // ignores hover.
    if (on)
        return highlighted ? juce::Colour (0xFF2A0F0F) : juce::Colour (0xFF1A0A0A);
    return juce::Colour (0xFF0F1A0F);
}

juce::Colour StartStopButtonLookAndFeel::outlineColour (bool on)
{
    return on ? juce::Colour (0xFFEF4444) : juce::Colour (0xFF4ADE80);
}

void StartStopButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                       bool highlighted, bool)
{
    const bool on = button.getToggleState();
    // Inset by half the 1.5 px stroke so the outline stays inside the bounds.
    const auto r = button.getLocalBounds().toFloat().reduced (0.75f);
    g.setColour (fillColour (on, highlighted));
    g.fillRoundedRectangle (r, 6.0f);
    g.setColour (outlineColour (on));
    g.drawRoundedRectangle (r, 6.0f, 1.5f);
}

void StartStopButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setFont (makeFont (13.0f));
    g.setColour (outlineColour (button.getToggleState()));
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}

//==============================================================================
float CopyButtonLookAndFeel::textHeight (int buttonHeight)
{
    // Half the button height, capped at 14: a 26 px button gets 13 and a 40 px button gets 14.
    return juce::jmin (static_cast<float> (buttonHeight) * 0.5f, 14.0f);
}

void CopyButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    const auto r = button.getLocalBounds().toFloat().reduced (0.5f);
    g.setColour (kCard);
    g.fillRoundedRectangle (r, 6.0f);
    g.setColour (juce::Colour (0xFF2A2A2A));
    g.drawRoundedRectangle (r, 6.0f, 1.0f);
}

void CopyButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (kTextPrimary);
    g.setFont (makeFont (textHeight (button.getHeight())));
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}

//==============================================================================
void GainKnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float position,
                                            float startAngle, float endAngle, juce::Slider&)
{
    // Example for a 44 by 44 knob: the radius is 20 (2 px margin), the arc radius 18.75 (inset by
    // half the 2.5 px stroke) and the body radius 12.
    const float cx = static_cast<float> (x) + static_cast<float> (width) * 0.5f;
    const float cy = static_cast<float> (y) + static_cast<float> (height) * 0.5f;
    const float radius = static_cast<float> (juce::jmin (width, height)) * 0.5f - 2.0f;
    const float arcRadius = radius - 1.25f;
    const juce::PathStrokeType stroke (2.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    const auto pointAt = [cx, cy] (float angle, float r)
    { return juce::Point<float> (cx + r * std::sin (angle), cy - r * std::cos (angle)); };

    juce::Path track;
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (juce::Colour (0xFF333333));
    g.strokePath (track, stroke);

    const float valueAngle = startAngle + position * (endAngle - startAngle);
    // At the very bottom of the range no value arc is drawn.
    if (valueAngle > startAngle)
    {
        juce::Path arc;
        arc.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, valueAngle, true);
        g.setColour (juce::Colour (0xFF4ADE80));
        g.strokePath (arc, stroke);
    }

    // A tick just outside the track at mid-travel, from 2 to 7 px beyond the arc. On the gain
    // knob, whose skew puts 0 dB at mid-travel, this marks 0 dB.
    const float middle = startAngle + 0.5f * (endAngle - startAngle);
    g.setColour (juce::Colour (0xFFFFFFFF));
    g.drawLine (juce::Line<float> (pointAt (middle, arcRadius + 2.0f), pointAt (middle, arcRadius + 7.0f)), 2.0f);

    const float bodyRadius = radius - 8.0f;
    g.setColour (juce::Colour (0xFF252525));
    g.fillEllipse (cx - bodyRadius, cy - bodyRadius, 2.0f * bodyRadius, 2.0f * bodyRadius);
    g.setColour (juce::Colour (0xFF444444));
    g.drawEllipse (cx - bodyRadius, cy - bodyRadius, 2.0f * bodyRadius, 2.0f * bodyRadius, 1.0f);

    g.setColour (juce::Colour (0xFFFFFFFF));
    // The pointer runs from the centre to 4 px inside the body's edge, at the current value angle.
    g.drawLine (juce::Line<float> ({ cx, cy }, pointAt (valueAngle, bodyRadius - 4.0f)), 1.5f);
}

//==============================================================================
MuteButtonLookAndFeel::Colours MuteButtonLookAndFeel::coloursFor (bool muted, bool hasEditor, bool blinkOn)
{
    // Unmuted: no fill, a grey outline and secondary text. Muted without an editor: a red outline
    // and secondary text. Muted with an editor: red outline and text, both turning white while the
    // blink phase is on.
    if (! muted)
        return { juce::Colours::transparentBlack, juce::Colour (0xFF444444), kTextSecondary };
    const bool white = hasEditor && blinkOn;
    return { juce::Colour (0xFF0F0F0F), white ? juce::Colour (0xFFFFFFFF) : juce::Colour (0xFFEF4444),
             white ? juce::Colour (0xFFFFFFFF) : (hasEditor ? juce::Colour (0xFFEF4444) : kTextSecondary) };
}

void MuteButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    // The phase is read at paint time, so each repaint the editor triggers shows the current
    // phase. With no editor there is no blink.
    const auto colours = coloursFor (button.getToggleState(), editor != nullptr, editor != nullptr && editor->isMuteBlinkOn());
    const auto r = button.getLocalBounds().toFloat().reduced (0.5f);
    // A transparent fill means unmuted; only the outline is drawn.
    if (! colours.fill.isTransparent())
    {
        g.setColour (colours.fill);
        g.fillRoundedRectangle (r, 6.0f);
    }
    g.setColour (colours.outline);
    g.drawRoundedRectangle (r, 6.0f, 1.0f);
}

void MuteButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto colours = coloursFor (button.getToggleState(), editor != nullptr, editor != nullptr && editor->isMuteBlinkOn());
    g.setColour (colours.text);
    g.setFont (makeFont (13.0f));
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}
} // namespace tv::ui
