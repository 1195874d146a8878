/*
 * Runs the slider's own vertical drag unless alt is held, in which case the whole gesture goes to
 * juce::Slider. mouseDown picks the mode in fineDragActive, and mouseDrag and mouseUp follow it,
 * so one gesture never mixes the two.
 */
#include "ui/FineDragSlider.h"

#include "core/Log.h"

void FineDragSlider::mouseDown (const juce::MouseEvent& e)
{
    sl_log_info (juce::String ("FineDragSlider::mouseDown alt=") + (e.mods.isAltDown() ? "1" : "0")
                 + " shift=" + (e.mods.isShiftDown() ? "1" : "0"));

    if (e.mods.isAltDown())
    {
        fineDragActive = false;
        juce::Slider::mouseDown (e);
        return;
    }

    fineDragActive = true;
    lastDragY = e.position.y;
    dragValue = getValue();
}

void FineDragSlider::mouseDrag (const juce::MouseEvent& e)
{
    if (! fineDragActive)
    {
        juce::Slider::mouseDrag (e);
        return;
    }

    // A positive dy means the mouse moved up. Over the gain range of 72 dB, 1 px up adds 0.288 dB,
    // or 0.0288 dB with shift held.
    const float dy = lastDragY - e.position.y;
    lastDragY = e.position.y;
    const double range = getMaximum() - getMinimum();
    const double step = static_cast<double> (dy) / (e.mods.isShiftDown() ? 2500.0 : 250.0) * range;
    // Clamped, so dragging past an end and back starts moving again at once.
    dragValue = juce::jlimit (getMinimum(), getMaximum(), dragValue + step);
    setValue (dragValue, juce::sendNotificationSync);
}

void FineDragSlider::mouseUp (const juce::MouseEvent& e)
{
    if (fineDragActive)
    {
        fineDragActive = false;
        return;
    }
    juce::Slider::mouseUp (e);
}
