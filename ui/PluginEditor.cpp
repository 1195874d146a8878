/*
 * Builds and runs the plug-in window. The constructor creates every control, sets its look and
 * wires its callbacks to the processor; a timer on the message thread then polls the processor for
 * meter peaks, listener counts, status, update flags and render mode. State and link callbacks
 * from the processor are re-posted to the message thread behind a SafePointer, so a window closed
 * in the meantime is skipped. The status text has several writers, with autoCloseNoticeHeld and
 * flashTicks guarding some of them. setMainUiVisible switches between the controls and the update
 * overlay.
 */
#include "ui/PluginEditor.h"

#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "ui/EditorPalette.h"
#include "ui/Fonts.h"
#include "ui/Logo.h"
#include "ui/UrlOpener.h"

// The settings panel and the update-required overlay are their own units; until they are part of the
// build the window keeps its seams for them and the gear opens nothing.
#if __has_include("ui/SettingsPanel.h")
 #include "ui/SettingsPanel.h"
 #define TV_EDITOR_HAS_SETTINGS_PANEL 1
#else
// An empty component type under this name keeps the member's type complete. Nothing here
// constructs it, so the pointer stays null and each null check below takes its early path.
class SettingsPanel : public juce::Component
{
};
#endif
#if __has_include("ui/UpdateRequiredComponent.h")
 #include "ui/UpdateRequiredComponent.h"
 #define TV_EDITOR_HAS_UPDATE_OVERLAY 1
#else
// The same for the overlay: with no overlay, applyUpdateRequiredState only records the flag.
class UpdateRequiredComponent : public juce::Component
{
};
#endif

#include <cmath>

using namespace tv::ui::palette;

namespace
{
// Shown in every footer text the timer writes.
const juce::String kVersion { "1.0.21" };
// Used both as the trusted prefix for update downloads and as the fallback page.
const juce::String kMakerSite { TV_COMPANY_WEBSITE };

// Sets the text without notification, so no label listener runs during setup or on timer updates.
void setLabel (juce::Label& label, const juce::String& text, juce::Justification justification, juce::Colour colour,
               float fontHeight)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (justification);
    label.setColour (juce::Label::textColourId, colour);
    label.setFont (tv::ui::makeFont (fontHeight));
}

// The start/stop toggle is on exactly while a session runs: a refused start, an error that ended the
// stream and a stop from elsewhere all leave it off, whatever was clicked last.
bool showsStreaming (WebRTCState state)
{
    return state == WebRTCState::WaitingForListeners || state == WebRTCState::Live;
}

// Negative values become 0 as well, so the meter's decay below never goes below zero.
float finiteLevel (float level)
{
    // A level that is not a finite number (a broken host buffer) must never reach the meter's drawing.
    return std::isfinite (level) ? juce::jmax (0.0f, level) : 0.0f;
}
} // namespace

//==============================================================================
void TorvelveyAudioProcessorEditor::GainSliderAltClickHandler::mouseDown (const juce::MouseEvent& e)
{
    // The handler listens only to the slider itself. Setting 0 dB with notification runs
    // onValueChange, which sends the gain to the processor.
    if (slider != nullptr && e.eventComponent == slider && e.mods.isAltDown())
        slider->setValue (0.0, juce::sendNotification);
}

//==============================================================================
TorvelveyAudioProcessorEditor::TorvelveyAudioProcessorEditor (TorvelveyAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p), vuMeter (p), statusDotColour (kTextSecondary),
      copyButtonLookAndFeel (std::make_unique<tv::ui::CopyButtonLookAndFeel>()),
      gainKnobLookAndFeel (std::make_unique<tv::ui::GainKnobLookAndFeel>()),
      settingsIconLookAndFeel (std::make_unique<tv::ui::SettingsIconLookAndFeel>()),
      muteButtonLookAndFeel (std::make_unique<tv::ui::MuteButtonLookAndFeel> (this)),
      startStopLookAndFeel (std::make_unique<tv::ui::StartStopButtonLookAndFeel>())
{
    setSize (kWidth, kHeight);

    // Parsed once here; paint skips the logo when it is null.
    logoDrawable = tv::ui::makeLogoDrawable();

    settingsButton.setButtonText ({});
    settingsButton.setLookAndFeel (settingsIconLookAndFeel.get());
    // The panel is refreshed from the processor before it is shown, so it opens on current values.
    settingsButton.onClick = [this]
    {
#if TV_EDITOR_HAS_SETTINGS_PANEL
        if (settingsPanel != nullptr)
        {
            settingsPanel->refreshFromProcessor();
            settingsPanel->setVisible (true);
            settingsPanel->toFront (true);
        }
#endif
    };
    addAndMakeVisible (settingsButton);

    setLabel (statusLabel, "Disconnected", juce::Justification::centredLeft, kTextSecondary, 12.0f);
    // The text is never squeezed sideways; layoutStatusRow gives it the row's spare width instead.
    statusLabel.setMinimumHorizontalScale (1.0f);
    addAndMakeVisible (statusLabel);

    setLabel (listenersLabel, "Listeners: 0 / 8", juce::Justification::centredRight, kTextSecondary, 12.0f);
    addAndMakeVisible (listenersLabel);

    startStopButton.setClickingTogglesState (true);
    startStopButton.setColour (juce::TextButton::buttonColourId, kCard);
    startStopButton.setColour (juce::TextButton::buttonOnColourId, kRedAction);
    startStopButton.setColour (juce::TextButton::textColourOffId, kTextPrimary);
    startStopButton.setColour (juce::TextButton::textColourOnId, kTextPrimary);
    startStopButton.setLookAndFeel (startStopLookAndFeel.get());
    // onClick runs after the click has flipped the toggle, so startStopClicked reads the new
    // choice.
    startStopButton.onClick = [this] { startStopClicked(); };
    // Removed again in the destructor.
    processor.addStreamingListener (this);
    addAndMakeVisible (startStopButton);

    muteButton.setClickingTogglesState (true);
    // The button starts from the processor's flag. After that, each click flips the button
    // (through clickingTogglesState) and, separately, the flag.
    muteButton.setToggleState (processor.muted.load(), juce::dontSendNotification);
    muteButton.setLookAndFeel (muteButtonLookAndFeel.get());
    muteButton.onClick = [this]
    {
        processor.muted.store (! processor.muted.load());
        updateMuteStreamButtonAppearance();
    };
    updateMuteStreamButtonAppearance();
    addAndMakeVisible (muteButton);

    // Read-only but focusable with a caret, so the link can be selected and copied from the
    // keyboard.
    linkField.setReadOnly (true);
    linkField.setMultiLine (false, true);
    linkField.setScrollbarsShown (false);
    linkField.setCaretVisible (true);
    linkField.setSelectAllWhenFocused (false);
    linkField.setWantsKeyboardFocus (true);
    linkField.setLookAndFeel (&menuLookAndFeel);
    linkField.setTextToShowWhenEmpty ("Press Start to generate link", juce::Colour (0xFF444444));
    linkField.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    linkField.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    linkField.setColour (juce::TextEditor::textColourId, juce::Colour (0xFF666666));
    linkField.setColour (juce::TextEditor::highlightColourId, juce::Colour (0x554ADE80));
    linkField.setColour (juce::TextEditor::highlightedTextColourId, juce::Colour (0xFFFFFFFF));
    linkField.setFont (tv::ui::makeFont (12.0f));
    linkField.setJustification (juce::Justification::centredLeft);
    // Shows the link the processor already has. It is shown again at the end of the constructor,
    // after any pending project state has been applied.
    showListenLink (processor.getListenUrl());
    addAndMakeVisible (linkField);

    copyButton.setButtonText ("Copy");
    copyButton.setColour (juce::TextButton::buttonColourId, kCard);
    copyButton.setColour (juce::TextButton::textColourOffId, kTextPrimary);
    copyButton.setLookAndFeel (copyButtonLookAndFeel.get());
    copyButton.onClick = [this] { copyClicked(); };
    addAndMakeVisible (copyButton);
    // Copy stays dimmed and disabled while there is no link; listenUrlChanged turns it back on.
    if (processor.getListenUrl().isEmpty())
    {
        copyButton.setAlpha (0.4f);
        copyButton.setEnabled (false);
    }

    setLabel (versionLabel, "v" + kVersion + " | Torvel", juce::Justification::centredLeft, juce::Colour (0xFF555555), 10.0f);
    addAndMakeVisible (versionLabel);

    setLabel (gainLabel, "Gain", juce::Justification::centred, juce::Colour (0xFF888888), 11.0f);
    addAndMakeVisible (gainLabel);

    setLabel (gainValueLabel, "0.0 dB", juce::Justification::centred, juce::Colour (0xFF888888), 12.0f);
    addAndMakeVisible (gainValueLabel);

    gainSlider.setLookAndFeel (gainKnobLookAndFeel.get());
    gainSlider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    gainSlider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    // Range -60 to 12 dB in 0.1 dB steps. The skew below puts 0 dB at mid-travel, so -60 to 0
    // takes half the turn and 0 to 12 the other half.
    gainSlider.setRange (-60.0, 12.0, 0.1);
    gainSlider.setValue (0.0, juce::dontSendNotification);
    gainSlider.setSkewFactorFromMidPoint (0.0);
    // A double-click with alt held returns the knob to 0 dB.
    gainSlider.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    // The arc from 7:30 round to 4:30 through the top. JUCE wants both angles in [0, 4pi), so it is
    // given as 1.25pi to 2.75pi rather than -0.75pi to 0.75pi: the same arc and travel.
    gainSlider.setRotaryParameters (juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, true);
    gainSlider.onValueChange = [this] { processor.setStreamingGain (static_cast<float> (gainSlider.getValue())); };
    // Set without notification, so opening the window does not call setStreamingGain.
    gainSlider.setValue (processor.streamingGainDb.load(), juce::dontSendNotification);
    // Owned by the editor and removed from the slider in the destructor.
    altClickHandler = std::make_unique<GainSliderAltClickHandler> (&gainSlider);
    gainSlider.addMouseListener (altClickHandler.get(), false);
    addAndMakeVisible (gainSlider);

    setLabel (peakLabel, "-60.0", juce::Justification::centredRight, kTextSecondary, 11.0f);
    addAndMakeVisible (peakLabel);

    addAndMakeVisible (vuMeter);

    // The tick counts used below (18, 3, 9, 20, 60) are counts of this timer's period.
    startTimer (kTimerMs);

#if TV_EDITOR_HAS_SETTINGS_PANEL
    // The panel's close callback only hides it; the panel object lives as long as the editor.
    settingsPanel = std::make_unique<SettingsPanel> (processor, [this]
    {
        if (settingsPanel != nullptr)
            settingsPanel->setVisible (false);
    });
    // Added hidden; the gear shows it.
    addChildComponent (*settingsPanel);
    settingsPanel->setBounds (getLocalBounds());
    settingsPanel->onResetLink = [this] { showResetLinkSuccessFlash(); };
#endif
#if TV_EDITOR_HAS_UPDATE_OVERLAY
    // The overlay's button opens the download page, using the same host check as
    // openUpdateDownload.
    updateRequiredOverlay = std::make_unique<UpdateRequiredComponent> ([this] { openUpdateDownload(); });
    addChildComponent (*updateRequiredOverlay);
    updateRequiredOverlay->setBounds (getLocalBounds());
#endif

    // This also hides the settings panel and lays out the controls.
    setMainUiVisible (true);

    // A project restored from a plug-in move starts streaming here, before the toggle reads the state.
    processor.applyPendingProjectState();
    // The state is read only after the pending project state is applied, so a stream it started
    // shows as on.
    const auto state = processor.getConnectionState();
    startStopButton.setToggleState (showsStreaming (state), juce::dontSendNotification);
    updateStartStopButtonAppearance();
    updateStatusFromState (state);
    // A stream started by the pending state may have changed the link since it was first shown.
    showListenLink (processor.getListenUrl());
}

TorvelveyAudioProcessorEditor::~TorvelveyAudioProcessorEditor()
{
    // Each control drops its look here, because the looks the editor owns are destroyed after this
    // body runs and JUCE asserts if a look is deleted while a component still uses it.
    linkField.setLookAndFeel (nullptr);
    // After this the processor makes no more callbacks into this editor; tasks already posted are
    // caught by their SafePointer.
    processor.removeStreamingListener (this);
    if (altClickHandler != nullptr)
        gainSlider.removeMouseListener (altClickHandler.get());
    copyButton.setLookAndFeel (nullptr);
    gainSlider.setLookAndFeel (nullptr);
    settingsButton.setLookAndFeel (nullptr);
    muteButton.setLookAndFeel (nullptr);
    startStopButton.setLookAndFeel (nullptr);
}

//==============================================================================
void TorvelveyAudioProcessorEditor::setMainUiVisible (bool visible)
{
    // mainUiVisible also gates paint and most of the timer tick.
    mainUiVisible = visible;
    for (auto* c : std::initializer_list<juce::Component*> { &settingsButton, &statusLabel, &listenersLabel, &startStopButton,
                                                             &muteButton, &linkField, &copyButton, &versionLabel, &gainLabel,
                                                             &peakLabel, &vuMeter, &gainSlider })
        c->setVisible (visible);
    // The panel is hidden on either switch, so it never stays open over the update overlay.
    if (settingsPanel != nullptr)
        settingsPanel->setVisible (false);
    resized();
    repaint();
}

void TorvelveyAudioProcessorEditor::resized()
{
    // 16 px side margins. Rows sit at fixed y positions: title 1-37, status 36-60, meter card
    // 71-171, start 179-215, mute 221-253, link 259-285, footer 291-307.
    auto area = getLocalBounds().reduced (16, 0);
    if (settingsPanel != nullptr)
        settingsPanel->setBounds (getLocalBounds());

    auto titleRow = juce::Rectangle<int> (area.getX(), 1, area.getWidth(), 36);
    // The logo takes the left 80 px of the title row and the gear a centred 24 by 24 box at its
    // right end.
    logoBounds = titleRow.withWidth (80).toFloat();
    settingsButton.setBounds (titleRow.removeFromRight (24).withSizeKeepingCentre (24, 24));

    auto statusRow = juce::Rectangle<int> (area.getX(), 36, area.getWidth(), 24);
    statusDotBounds = statusRow.removeFromLeft (16).withSizeKeepingCentre (10, 10);
    statusRow.removeFromLeft (4);
    statusRowBounds = statusRow;
    layoutStatusRow();

    meterCardBounds = juce::Rectangle<int> (area.getX(), 71, area.getWidth(), 100);
    // Inside the card: a 72 px knob column (14 px caption on top, 18 px value at the bottom, 44 by
    // 44 knob centred), a 1 px gap at the separator, a 44 px peak column on the right, a 20 px
    // column for the L and R letters, and the meter in what remains.
    auto inner = meterCardBounds.reduced (12, 8);
    auto knobColumn = inner.removeFromLeft (72);
    separatorX = knobColumn.getRight();
    gainLabel.setBounds (knobColumn.removeFromTop (14));
    gainValueLabel.setBounds (knobColumn.removeFromBottom (18));
    gainSlider.setBounds (knobColumn.withSizeKeepingCentre (44, 44));
    inner.removeFromLeft (1);
    peakLabel.setBounds (inner.removeFromRight (44).withSizeKeepingCentre (40, 14).translated (-5, 0));
    channelLabelBounds = inner.removeFromLeft (20);
    vuMeter.setBounds (inner);

    startStopButton.setBounds (area.getX(), 179, area.getWidth(), 36);
    muteButton.setBounds (area.getX(), 221, area.getWidth(), 32);

    auto linkRow = juce::Rectangle<int> (area.getX(), 259, area.getWidth(), 26);
    copyButton.setBounds (linkRow.removeFromRight (64));
    // Trimmed by 6 px so a gap separates the link card from the 64 px copy button.
    linkCardBounds = linkRow.withTrimmedRight (6);
    linkField.setBounds (linkCardBounds);

    versionLabel.setBounds (area.getX(), 291, area.getWidth(), 16);
}

void TorvelveyAudioProcessorEditor::layoutStatusRow()
{
    // The listener line takes what its text needs at the right end; the status text gets the rest, so
    // a long status (a lock held by a host with a long name) is not cut while the row has room.
    auto row = statusRowBounds;
    const auto border = listenersLabel.getBorderSize().getLeftAndRight();
    // Example: a text width of 95.3 px rounds up to 96, plus the label's left and right border,
    // plus 2 px of slack.
    const int needed = static_cast<int> (std::ceil (listenersLabel.getFont().getStringWidthFloat (listenersLabel.getText()))) + border + 2;
    // Clamped, so the listener label never claims more than the whole row.
    listenersLabel.setBounds (row.removeFromRight (juce::jlimit (0, row.getWidth(), needed)));
    statusLabel.setBounds (row);
}

void TorvelveyAudioProcessorEditor::showListenLink (const juce::String& url)
{
    // A link longer than the field is read from its scheme: caret and view go back to the start on
    // every update (setText would leave the caret, and so the view, at the end of the new text).
    linkField.setText (url, false);
    linkField.setCaretPosition (0);
    linkField.scrollEditorToPositionCaret (0, 0);
}

void TorvelveyAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The background gradient is painted even when the main UI is hidden, behind the update
    // overlay.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF111111), 0.0f, 0.0f, juce::Colour (0xFF0A0A0A), 0.0f,
                                             static_cast<float> (getHeight()), false));
    g.fillAll();

    if (! mainUiVisible)
        return;

    const int width = getWidth();
    g.setColour (juce::Colour (0xFF161616));
    // Header bands of 36 and 24 px, matching the title and status rows in resized, with a divider
    // at y 60.
    g.fillRect (0, 0, width, 36);
    g.setColour (juce::Colour (0xFF111111));
    g.fillRect (0, 36, width, 24);
    g.setColour (juce::Colour (0xFF1F1F1F));
    g.drawHorizontalLine (60, 0.0f, static_cast<float> (width));

    // The logo is drawn only once it has parsed and been laid out. The name text starts 6 px to
    // its right, and its width leaves 48 px at the right for the gear.
    if (logoDrawable != nullptr && logoBounds.getWidth() > 0.0f && logoBounds.getHeight() > 0.0f)
    {
        logoDrawable->drawWithin (g, logoBounds, juce::RectanglePlacement::centred, 1.0f);
        const int x = juce::roundToInt (logoBounds.getX()) + juce::roundToInt (logoBounds.getWidth()) + 6;
        g.setColour (kTextPrimary);
        g.setFont (tv::ui::makeFont (13.0f, juce::Font::bold).withExtraKerningFactor (0.05f));
        g.drawText ("VEY", juce::Rectangle<int> (x, juce::roundToInt (logoBounds.getY()), juce::jmax (0, width - x - 48),
                                                 juce::roundToInt (logoBounds.getHeight())),
                    juce::Justification::centredLeft, true);
    }

    g.setColour (kCard);
    g.fillRoundedRectangle (meterCardBounds.toFloat(), 8.0f);

    g.setColour (juce::Colour (0xFF2A2A2A));
    g.drawLine (static_cast<float> (separatorX) + 0.5f, static_cast<float> (meterCardBounds.getY() + 8),
                static_cast<float> (separatorX) + 0.5f, static_cast<float> (meterCardBounds.getBottom() - 8), 1.0f);

    if (! channelLabelBounds.isEmpty())
    {
        g.setFont (tv::ui::makeFont (10.0f));
        g.setColour (juce::Colour (0xFF888888));
        auto labels = channelLabelBounds;
        // L in the top half and R in the bottom half, beside the two meter bars.
        g.drawText ("L", labels.removeFromTop (labels.getHeight() / 2), juce::Justification::centred, true);
        g.drawText ("R", labels, juce::Justification::centred, true);
    }

    if (! linkCardBounds.isEmpty())
    {
        g.setColour (kCard);
        g.fillRoundedRectangle (linkCardBounds.toFloat(), 6.0f);
    }

    // The dot colour is set by updateStatusFromState and by the timer; repaintStatusDot repaints
    // only this area.
    g.setColour (statusDotColour);
    g.fillEllipse (statusDotBounds.toFloat().withSizeKeepingCentre (10.0f, 10.0f));
}

//==============================================================================
void TorvelveyAudioProcessorEditor::updateStartStopButtonAppearance()
{
    startStopButton.setButtonText (startStopButton.getToggleState() ? "Stop Streaming" : "Start Streaming");
}

void TorvelveyAudioProcessorEditor::updateMuteStreamButtonAppearance()
{
    muteButton.setButtonText (muteButton.getToggleState() ? "Muted" : "Mute");
    muteButton.repaint();
}

void TorvelveyAudioProcessorEditor::repaintStatusDot()
{
    // A 4 px margin around the 10 px dot.
    repaint (statusDotBounds.expanded (4));
}

void TorvelveyAudioProcessorEditor::updateStatusFromState (WebRTCState state)
{
    // The auto-close notice arrives just before (or after) the Disconnected report of the stop it
    // caused; that report must not wipe it before the user has read it. Any other state ends it.
    if (state == WebRTCState::Disconnected && autoCloseNoticeHeld)
    {
        repaintStatusDot();
        return;
    }
    autoCloseNoticeHeld = false;

    juce::String text;
    juce::Colour textColour, dotColour;
    // A non-empty processor error replaces the generic text while waiting for listeners and on
    // error.
    const auto error = processor.getLastStreamingErrorMessage();
    switch (state)
    {
        case WebRTCState::Disconnected:
            text = "Disconnected";
            textColour = dotColour = kTextSecondary;
            break;
        case WebRTCState::WaitingForListeners:
            text = error.isNotEmpty() ? error : juce::String ("Waiting for listeners");
            textColour = dotColour = kVuYellow;
            break;
        case WebRTCState::Live:
            text = "Live";
            textColour = kTextPrimary;
            dotColour = kGreenLive;
            break;
        case WebRTCState::Error:
            text = error.isNotEmpty() ? error : juce::String ("Error");
            textColour = juce::Colour (0xFFFFFFFF);
            dotColour = kRedAction;
            break;
        // Any other state leaves the label as it is and only repaints the dot.
        default:
            repaintStatusDot();
            return;
    }

    // While the reset-link message is showing, only the dot follows the state. On error the text
    // starts white and turns red 9 ticks later (timer step 9), provided the state is still Error
    // then.
    if (flashTicks <= 0)
    {
        statusLabel.setText (text, juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, textColour);
        if (state == WebRTCState::Error)
            errorColourDelay = 9;
    }
    statusDotColour = dotColour;
    // Any state other than Error cancels a pending switch to red.
    if (state != WebRTCState::Error)
        errorColourDelay = 0;
    repaintStatusDot();
}

void TorvelveyAudioProcessorEditor::startStopClicked()
{
    // The click has already flipped the toggle, so on means start.
    if (startStopButton.getToggleState())
        processor.startStreaming();
    else
        processor.stopStreaming (3, true);

    // The toggle shows what the processor did, not what was clicked: a refused start leaves it off.
    const auto state = processor.getConnectionState();
    startStopButton.setToggleState (showsStreaming (state), juce::dontSendNotification);
    updateStartStopButtonAppearance();
    updateStatusFromState (state);
}

void TorvelveyAudioProcessorEditor::copyClicked()
{
    // Copies whatever text the field holds at the moment.
    juce::SystemClipboard::copyTextToClipboard (linkField.getText());
    copyButton.setButtonText ("Copied!");
    juce::Component::SafePointer<TorvelveyAudioProcessorEditor> safe (this);
    // Restores the caption after 2 s. The SafePointer skips this if the window has closed, and
    // each click schedules its own restore.
    juce::Timer::callAfterDelay (2000, [safe]
    {
        if (safe != nullptr)
            safe->copyButton.setButtonText ("Copy");
    });
}

void TorvelveyAudioProcessorEditor::showResetLinkSuccessFlash()
{
    if (settingsPanel != nullptr)
        settingsPanel->setVisible (false);
    setMainUiVisible (true);
    // The message stays for 60 ticks. Meanwhile updateStatusFromState leaves the text alone and
    // the timer keeps it in the primary colour.
    statusLabel.setText ("Link reset. Start Streaming to continue.", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFFFFFFF));
    errorColourDelay = 0;
    flashTicks = 60;
    repaint();
}

void TorvelveyAudioProcessorEditor::openUpdateDownload()
{
    // Only our own site or the service may name the download page; anything else opens the product page.
    const auto offered = processor.getUpdateDownloadUrl();
    // The prefixes end in "/", so a host that merely begins with the site's name fails the check.
    // The maker site itself must be https, or every offered address is refused.
    const auto makerPrefix = kMakerSite + "/";
    const auto servicePrefix = tv::serviceBaseUrl() + "/";
    const bool trusted = makerPrefix.startsWith ("https://") && (offered.startsWith (makerPrefix) || offered.startsWith (servicePrefix));
    tv::ui::openWebAddress (trusted ? offered : kMakerSite + "/vey");
}

void TorvelveyAudioProcessorEditor::applyUpdateRequiredState()
{
    // Acts only when the flag changes between ticks.
    const bool required = processor.updateRequired.load();
    if (required == lastUpdateRequired)
        return;
    lastUpdateRequired = required;
    // With no overlay the flag is only recorded, and the main UI stays as it is.
    if (updateRequiredOverlay == nullptr)
        return;

    if (required)
    {
#if TV_EDITOR_HAS_UPDATE_OVERLAY
        updateRequiredOverlay->setServerMessage (processor.getUpdateMessage());
        updateRequiredOverlay->setRequiredVersion (processor.latestVersion);
#endif
        // Hiding the main UI first also hides the settings panel, so only the overlay is left on
        // top.
        setMainUiVisible (false);
        updateRequiredOverlay->setBounds (getLocalBounds());
        updateRequiredOverlay->setVisible (true);
        updateRequiredOverlay->toFront (true);
    }
    else
    {
        updateRequiredOverlay->setVisible (false);
        setMainUiVisible (true);
    }
}

//==============================================================================
void TorvelveyAudioProcessorEditor::streamingStateChanged (WebRTCState state)
{
    // The state is captured for the status text, but the toggle reads the current state when the
    // task runs.
    juce::Component::SafePointer<TorvelveyAudioProcessorEditor> safe (this);
    juce::MessageManager::callAsync ([safe, state]
    {
        if (safe == nullptr)
            return;
        // Read the state again: by the time this arrives a newer change may have happened.
        safe->startStopButton.setToggleState (showsStreaming (safe->processor.getConnectionState()), juce::dontSendNotification);
        safe->updateStartStopButtonAppearance();
        safe->updateStatusFromState (state);
    });
}

void TorvelveyAudioProcessorEditor::listenUrlChanged (const juce::String& url)
{
    juce::Component::SafePointer<TorvelveyAudioProcessorEditor> safe (this);
    // The URL is captured by value, so the task shows the link this call received.
    juce::MessageManager::callAsync ([safe, url]
    {
        if (safe == nullptr)
            return;
        safe->showListenLink (url);
        safe->copyButton.setAlpha (url.isNotEmpty() ? 1.0f : 0.4f);
        safe->copyButton.setEnabled (url.isNotEmpty());
    });
}

//==============================================================================
void TorvelveyAudioProcessorEditor::timerCallback()
{
    // While the main UI is hidden, only the update flag is polled, so the overlay can give way
    // when the flag clears.
    if (! mainUiVisible)
    {
        applyUpdateRequiredState();
        return;
    }

    // 2. Meter
    // The largest peak since the last tick, whatever the host's block size.
    smoothedLevelL = juce::jmax (smoothedLevelL * 0.85f, finiteLevel (TorvelveyAudioProcessor::takeBlockPeak (processor.blockPeakL)));
    smoothedLevelR = juce::jmax (smoothedLevelR * 0.85f, finiteLevel (TorvelveyAudioProcessor::takeBlockPeak (processor.blockPeakR)));
    vuMeter.levelL = smoothedLevelL;
    vuMeter.levelR = smoothedLevelR;
    vuMeter.repaint();

    // 3. Listener line
    const int connected = processor.getConnectedListenerCount();
    // Connecting means registered but not yet answered. When both counts are non-zero, connecting
    // is shown instead of not listening. Not listening is capped at the connected count.
    const int connecting = processor.getRegisteredListenerCount() - processor.getAnsweredListenerCount();
    const int notListening = juce::jmin (processor.getNotListeningCount(), connected);
    juce::String listeners = "Listeners: " + juce::String (connected) + " / 8";
    if (connecting > 0)
        listeners << "  (" << connecting << " connecting)";
    else if (notListening > 0)
        listeners << "  (" << notListening << " not listening)";
    // The text is set and the row re-laid only when it changes, since layoutStatusRow measures the
    // text.
    if (listeners != listenersLabel.getText())
    {
        listenersLabel.setText (listeners, juce::dontSendNotification);
        layoutStatusRow();
    }
    listenersLabel.setColour (juce::Label::textColourId, connecting > 0 || notListening > 0 ? kVuYellow : kTextSecondary);

    // 4. Auto-close notice
    if (processor.autoClosedNotice.exchange (false))
    {
        statusLabel.setText ("Stopped after 2h idle - press Start", juce::dontSendNotification);
        autoCloseNoticeHeld = true;
        statusLabel.setColour (juce::Label::textColourId, kVuYellow);
        statusDotColour = kVuYellow;
        repaint();
    }

    // 5. Live status
    const auto state = processor.getConnectionState();
    // While live, this overrides the state's text on every tick. No connection gives yellow text
    // and dot; standby gives grey text with a yellow dot; otherwise the text is grey and the dot
    // green.
    if (state == WebRTCState::Live)
    {
        const bool unreachable = processor.isSignalingUnreachable();
        const bool standby = processor.inStandby.load();
        statusLabel.setText (unreachable ? "No connection to Torvel" : standby ? "Standby - no audio for 30 min" : "Live",
                             juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, unreachable ? kVuYellow : kTextSecondary);
        statusDotColour = unreachable || standby ? kVuYellow : kGreenLive;
        repaintStatusDot();
    }

    // 6. Mute blink
    ++tickCounter;
    // Flips the blink phase every 18 ticks, the phase the mute look reads through the editor.
    if (tickCounter % 18 == 0)
    {
        muteBlinkOn = ! muteBlinkOn;
        muteButton.repaint();
    }

    // 7. Gain value
    const float gain = static_cast<float> (gainSlider.getValue());
    // At or below -59 the label reads "-inf dB": -59.5 shows "-inf dB" and -12.34 shows "-12.3
    // dB".
    gainValueLabel.setText (gain <= -59.0f ? juce::String ("-inf dB") : juce::String (gain, 1) + " dB", juce::dontSendNotification);
    gainValueLabel.setVisible (true);

    // 8. Peak hold
    if (tickCounter % 3 == 0)
    {
        const auto toDb = [] (float level) { return level <= 0.000001f ? -60.0f : 20.0f * std::log10 (level); };
        const float current = juce::jlimit (-60.0f, 0.0f, juce::jmax (toDb (smoothedLevelL), toDb (smoothedLevelR)));
        if (current >= peakHoldDb)
        {
            peakHoldDb = current;
            peakHoldTicks = 20;
        }
        else if (peakHoldTicks <= 0)
            peakHoldDb = juce::jmax (-60.0f, juce::jmax (current, peakHoldDb - 0.3f));
        else
            --peakHoldTicks;

        peakLabel.setText (juce::String (peakHoldDb, 1), juce::dontSendNotification);
        // Red for a clip flag or a hold at -0.1 dB or above, yellow from -6 dB up, grey below
        // that.
        const bool red = vuMeter.clipL || vuMeter.clipR || peakHoldDb >= -0.1f;
        peakLabel.setColour (juce::Label::textColourId, red ? juce::Colour (0xFFEF4444)
                                                            : peakHoldDb >= -6.0f ? juce::Colour (0xFFFACC15)
                                                                                  : juce::Colour (0xFF888888));
    }

    // 9. Error colour
    if (errorColourDelay > 0 && --errorColourDelay == 0 && state == WebRTCState::Error)
        statusLabel.setColour (juce::Label::textColourId, kRedAction);

    // 10. Reset-link message
    if (flashTicks > 0)
    {
        // During the reset-link message the colour is forced back each tick, over whatever the
        // Live line set.
        --flashTicks;
        statusLabel.setColour (juce::Label::textColourId, kTextPrimary);
    }

    // 11. Offline render
    const bool offline = processor.fasterThanRealtime.load();
    // Only changes are logged. The ratio is in tenths: 25 logs as 2.5.
    if (offline != lastOfflineRender)
    {
        lastOfflineRender = offline;
        if (offline)
            sl_log_info (juce::String::fromUTF8 ("Offline render detected \xe2\x80\x94 streaming paused (~")
                         + juce::String (static_cast<double> (processor.speedRatioX10.load()) / 10.0, 1)
                         + "x realtime)");
        else
            sl_log_info (juce::String::fromUTF8 ("Realtime resumed \xe2\x80\x94 streaming active"));
    }

    // 12. Update required
    applyUpdateRequiredState();

    // 13. Footer
    if (processor.updateRequired.load())
    {
        startStopButton.setEnabled (false);
        versionLabel.setText ("v" + kVersion + " | Update required", juce::dontSendNotification);
        versionLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFEF4444));
    }
    else if (processor.updateAvailable.load())
    {
        versionLabel.setText ("v" + kVersion + " | Update available", juce::dontSendNotification);
        versionLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFFACC15));
    }
    else
    {
        versionLabel.setText ("v" + kVersion + " | Torvel", juce::dontSendNotification);
        versionLabel.setColour (juce::Label::textColourId, juce::Colour (0xFF555555));
    }
}
