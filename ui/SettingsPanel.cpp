/*
 * Builds the plugin's two-tab settings panel. The Settings page holds streaming quality, buffer,
 * connection beep, link reset and help; the Updates page holds version, update status, download
 * and diagnostic reports. Controls write choices straight to the processor, refreshFromProcessor
 * pulls the processor's state back into them, and updateTabVisibility decides which children show.
 * Overlays are created on first use and cover the whole panel. A diagnostic report is posted on a
 * worker thread whose result comes back to the message thread through a SafePointer; the
 * destructor sets an abandon flag and joins that thread.
 */
#include "ui/SettingsPanel.h"

#include "core/ThreadStart.h"

#include "core/Log.h"
#include "ui/BeepWarningOverlay.h"
#include "ui/DiagnosticReport.h"
#include "ui/DiagnosticReportLogTail.h"
#include "ui/DiagnosticReportSender.h"
#include "ui/Fonts.h"
#include "ui/MenuLookAndFeel.h"
#include "ui/ResetLinkConfirmOverlay.h"
#include "ui/SettingsCloseButtonLookAndFeel.h"
#include "ui/SettingsDiagnosticButtonLookAndFeel.h"
#include "ui/FilledButtonLookAndFeel.h"
#include "ui/SettingsHelpLinkLookAndFeel.h"
#include "ui/SettingsLinks.h"
#include "ui/Logo.h"
#include "ui/SettingsPalette.h"
#include "ui/SettingsQualityLookAndFeel.h"
#include "ui/SettingsResetLinkLookAndFeel.h"
#include "ui/SettingsTabBarLookAndFeel.h"
#include "ui/UrlOpener.h"



using namespace tv::ui::settings_palette;

namespace
{
// Encoder bitrates in bits per second for the three quality buttons. refreshFromProcessor also
// uses them as thresholds to map a stored bitrate back onto a button.
constexpr int kGoodBitrate = 128000;
constexpr int kHighBitrate = 256000;
constexpr int kMasterBitrate = 320000;

// One buffer menu entry: the combo item id, its caption, and the jitter buffer length in ms it
// stands for, with 0 for the Auto entry.
struct BufferChoice
{
    int id;
    const char* text;
    int ms;
};

// Ids run 1 to 8 in order of growing length. bufferMsToId's bounds sit one past each entry's ms
// value.
const BufferChoice kBufferChoices[] = {
    { 1, "Auto (recommended)", 0 },   { 2, "Studio (~60 ms)", 60 },      { 3, "Low (~100 ms)", 100 },
    { 4, "Medium (~200 ms)", 200 },   { 5, "High (~350 ms)", 350 },      { 6, "Very High (~500 ms)", 500 },
    { 7, "Extended (~750 ms)", 750 }, { 8, "Maximum (~1000 ms)", 1000 },
};

// Gives a section caption the shared small, grey, left-aligned style without firing label
// notifications.
void styleCaption (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centredLeft);
    label.setColour (juce::Label::textColourId, kSectionCaption);
    label.setFont (tv::ui::makeFont (10.0f));
}

juce::String versionText()
{
    return "You are running v" + tv::ui::pluginVersionText();
}
} // namespace

// Builds and wires every control. The close callback is stored and run only through the close
// button.
SettingsPanel::SettingsPanel (TorvelveyAudioProcessor& p, std::function<void()> close)
    : processor (p), onClose (std::move (close))
{
    // Addresses are opened through this member callable, so the help and download buttons reach
    // the browser only by way of it.
    openAddress = [] (const juce::String& url) { return tv::ui::openWebAddress (url); };

    qualityLookAndFeel = std::make_unique<tv::ui::SettingsQualityLookAndFeel>();
    tabBarLookAndFeel = std::make_unique<tv::ui::TabBarLookAndFeel> (this);

    logoDrawable = tv::ui::makeLogoDrawable();

    // Controls carry their member names as component ids, so tests and tools can find them.
    auto name = [] (juce::Component& c, const char* id) { c.setComponentID (id); };

    settingsTabButton.setButtonText ("Settings");
    updatesTabButton.setButtonText ("Updates");
    name (settingsTabButton, "settingsTabButton");
    name (updatesTabButton, "updatesTabButton");
    settingsTabButton.setLookAndFeel (tabBarLookAndFeel.get());
    updatesTabButton.setLookAndFeel (tabBarLookAndFeel.get());
    // Tab index 0 is the Settings page and 1 is the Updates page.
    settingsTabButton.onClick = [this] { setActiveTab (0); };
    updatesTabButton.onClick = [this] { setActiveTab (1); };
    addAndMakeVisible (settingsTabButton);
    addAndMakeVisible (updatesTabButton);

    name (qualityLabel, "qualityLabel");
    styleCaption (qualityLabel, "STREAMING QUALITY");
    addAndMakeVisible (qualityLabel);

    // All three quality buttons join radio group 1 and share one look, so clicking one switches
    // the others off.
    for (auto [button, caption, id] : { std::tuple { &goodButton, "Good", "goodButton" },
                                        std::tuple { &highButton, "High", "highButton" },
                                        std::tuple { &masterButton, "Master", "masterButton" } })
    {
        auto* b = button;
        b->setButtonText (caption);
        name (*b, id);
        b->setClickingTogglesState (true);
        b->setRadioGroupId (1);
        b->setLookAndFeel (qualityLookAndFeel.get());
        b->onClick = [this, b]
        {
            // JUCE's radio group also "clicks" the button it switches off: only a press that leaves
            // this button on is a choice.
            if (b->getToggleState())
                selectQualityButton (*b);
        };
        addAndMakeVisible (*b);
    }

    name (bufferLabel, "bufferLabel");
    styleCaption (bufferLabel, "BUFFER");
    addAndMakeVisible (bufferLabel);
    name (bufferCombo, "bufferCombo");
    bufferCombo.clear (juce::dontSendNotification);
    for (const auto& choice : kBufferChoices)
        bufferCombo.addItem (choice.text, choice.id);
    // The combo starts on the entry for the processor's current buffer length, without running
    // onChange.
    bufferCombo.setSelectedId (bufferMsToId (processor.getJitterBufferMs()), juce::dontSendNotification);
    // Each choice writes its ms back to the processor. An id missing from the table writes 0.
    bufferCombo.onChange = [this] { processor.setJitterBufferMs (idToBufferMs (bufferCombo.getSelectedId())); };
    bufferCombo.setColour (juce::ComboBox::backgroundColourId, kCard);
    bufferCombo.setColour (juce::ComboBox::textColourId, kTextPrimary);
    bufferCombo.setColour (juce::ComboBox::outlineColourId, kBorder);
    // The combo's pop-up list is drawn by the combo's look: the window's dark menu, not the framework's.
    comboMenuLookAndFeel = std::make_unique<MenuLookAndFeel>();
    bufferCombo.setLookAndFeel (comboMenuLookAndFeel.get());
    addAndMakeVisible (bufferCombo);

    name (beepLabel, "beepLabel");
    styleCaption (beepLabel, "CONNECTION BEEP");
    addAndMakeVisible (beepLabel);
    beepOnButton.setButtonText ("ON");
    beepOffButton.setButtonText ("OFF");
    name (beepOnButton, "beepOnButton");
    name (beepOffButton, "beepOffButton");
    // ON and OFF form radio group 2 and reuse the quality buttons' look.
    for (auto* b : { &beepOnButton, &beepOffButton })
    {
        b->setClickingTogglesState (true);
        b->setRadioGroupId (2);
        b->setLookAndFeel (qualityLookAndFeel.get());
        addAndMakeVisible (*b);
    }
    // Both buttons are set from the one processor flag, so exactly one of them starts on.
    beepOnButton.setToggleState (processor.reconnectBeepEnabled.load(), juce::dontSendNotification);
    beepOffButton.setToggleState (! processor.reconnectBeepEnabled.load(), juce::dontSendNotification);
    beepOnButton.onClick = [this]
    {
        if (! beepOnButton.getToggleState())
            return; // switched off by the group when OFF was pressed
        processor.reconnectBeepEnabled = true;
        // OFF is cleared directly, without a notification, so its onClick does not run from here.
        beepOffButton.setToggleState (false, juce::dontSendNotification);
        // The warning overlay is built once, on the first switch to ON. Its callback only hides
        // it, and later presses reuse the same component.
        if (beepWarningOverlay == nullptr)
        {
            beepWarningOverlay = std::make_unique<BeepWarningOverlay> ([this] { beepWarningOverlay->setVisible (false); });
            beepWarningOverlay->setComponentID ("beepWarningOverlay");
            addAndMakeVisible (*beepWarningOverlay);
        }
        showOverlay (*beepWarningOverlay);
    };
    beepOffButton.onClick = [this]
    {
        if (! beepOffButton.getToggleState())
            return;
        processor.reconnectBeepEnabled = false;
        beepOnButton.setToggleState (false, juce::dontSendNotification);
    };

    resetLinkButton.setButtonText ("Reset Link");
    name (resetLinkButton, "resetLinkButton");
    resetLinkButton.setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    resetLinkButton.setColour (juce::TextButton::textColourOffId, kTextSecondary);
    resetLinkLookAndFeel = std::make_unique<tv::ui::ResetLinkButtonLookAndFeel>();
    resetLinkButton.setLookAndFeel (resetLinkLookAndFeel.get());
    resetLinkButton.onClick = [this]
    {
        // The confirm overlay is built on the first press. Its confirm action resets the studio id
        // and then runs onResetLink if one is set; its second action is empty.
        if (resetLinkConfirmOverlay == nullptr)
        {
            resetLinkConfirmOverlay = std::make_unique<ResetLinkConfirmOverlay> (
                [this]
                {
                    processor.resetStudioId();
                    if (onResetLink)
                        onResetLink();
                },
                [] {});
            resetLinkConfirmOverlay->setComponentID ("resetLinkConfirmOverlay");
            addAndMakeVisible (*resetLinkConfirmOverlay);
        }
        showOverlay (*resetLinkConfirmOverlay);
    };
    addAndMakeVisible (resetLinkButton);

    helpLinkLookAndFeel = std::make_unique<tv::ui::HelpLinkLookAndFeel>();
    name (helpLinkButton, "helpLinkButton");
    // The caption shows the part of the support address after its first "://". If the address has
    // no "://", JUCE returns an empty string here.
    helpLinkButton.setButtonText ("Need help? Visit " + tv::ui::supportPageAddress().fromFirstOccurrenceOf ("://", false, false));
    helpLinkButton.setLookAndFeel (helpLinkLookAndFeel.get());
    // The click opens the full support address, scheme included.
    helpLinkButton.onClick = [this] { openAddress (tv::ui::supportPageAddress()); };
    addAndMakeVisible (helpLinkButton);

    diagnosticButton.setButtonText ("Send Diagnostic Report");
    name (diagnosticButton, "diagnosticButton");
    diagnosticLookAndFeel = std::make_unique<tv::ui::DiagnosticButtonLookAndFeel>();
    diagnosticButton.setLookAndFeel (diagnosticLookAndFeel.get());
    diagnosticButton.onClick = [this] { sendDiagnosticReport(); };
    addAndMakeVisible (diagnosticButton);

    name (diagnosticHintLabel, "diagnosticHintLabel");
    diagnosticHintLabel.setText ("Having issues? Send us a diagnostic report and we'll help.", juce::dontSendNotification);
    diagnosticHintLabel.setJustificationType (juce::Justification::centred);
    diagnosticHintLabel.setColour (juce::Label::textColourId, kQuietText);
    diagnosticHintLabel.setFont (tv::ui::makeFont (11.0f));
    addAndMakeVisible (diagnosticHintLabel);

    name (diagnosticStatusLabel, "diagnosticStatusLabel");
    diagnosticStatusLabel.setJustificationType (juce::Justification::centred);
    diagnosticStatusLabel.setFont (tv::ui::makeFont (10.0f));
    addAndMakeVisible (diagnosticStatusLabel);

    // A failed report names the log file to e-mail: the text wraps over as many lines as it needs and
    // can be selected and copied, so it is shown in a read-only field instead of the one-line label.
    name (diagnosticFailureField, "diagnosticFailureField");
    diagnosticFailureField.setReadOnly (true);
    diagnosticFailureField.setMultiLine (true, true);
    diagnosticFailureField.setScrollbarsShown (false);
    diagnosticFailureField.setCaretVisible (false);
    diagnosticFailureField.setPopupMenuEnabled (true);
    diagnosticFailureField.setJustification (juce::Justification::centredTop);
    diagnosticFailureField.setFont (tv::ui::makeFont (10.0f));
    diagnosticFailureField.setIndents (0, 0);
    diagnosticFailureField.setBorder ({});
    diagnosticFailureField.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    diagnosticFailureField.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    diagnosticFailureField.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    diagnosticFailureField.setColour (juce::TextEditor::textColourId, kAccentRed);
    diagnosticFailureField.setColour (juce::TextEditor::highlightColourId, juce::Colour (0x554ADE80));
    diagnosticFailureField.setColour (juce::TextEditor::highlightedTextColourId, kTextPrimary);
    // The field shares the dark menu look, so its right-click menu matches the combo's pop-up.
    diagnosticFailureField.setLookAndFeel (comboMenuLookAndFeel.get());
    // The field is added hidden; updateTabVisibility shows it only on the Updates page while it
    // holds text.
    addChildComponent (diagnosticFailureField);

    name (versionLabel, "versionLabel");
    versionLabel.setText (versionText(), juce::dontSendNotification);
    versionLabel.setJustificationType (juce::Justification::centred);
    versionLabel.setColour (juce::Label::textColourId, kTextSecondary);
    versionLabel.setFont (tv::ui::makeFont (12.0f));
    addAndMakeVisible (versionLabel);

    name (updateStatusLabel, "updateStatusLabel");
    updateStatusLabel.setText ("Checking for updates...", juce::dontSendNotification);
    updateStatusLabel.setJustificationType (juce::Justification::centred);
    updateStatusLabel.setColour (juce::Label::textColourId, kQuietText);
    updateStatusLabel.setFont (tv::ui::makeFont (12.0f));
    addAndMakeVisible (updateStatusLabel);

    name (downloadUpdateButton, "downloadUpdateButton");
    downloadUpdateButton.setButtonText ("Download Update");
    downloadUpdateButton.setColour (juce::TextButton::buttonColourId, kAccentGreen);
    downloadUpdateButton.setColour (juce::TextButton::textColourOffId, juce::Colours::black);
    filledButtonLookAndFeel = std::make_unique<tv::ui::FilledButtonLookAndFeel>();
    downloadUpdateButton.setLookAndFeel (filledButtonLookAndFeel.get());
    downloadUpdateButton.onClick = [this]
    {
        // The processor's download address is opened only when chooseUpdateDownloadAddress accepts
        // it; otherwise the product page opens.
        openAddress (tv::ui::chooseUpdateDownloadAddress (processor.getUpdateDownloadUrl(), processor.getWorkerBaseUrl()));
    };
    // The button stays hidden until the processor reports an update and the Updates page is shown.
    addChildComponent (downloadUpdateButton);

    name (closeButton, "closeButton");
    closeButtonLookAndFeel = std::make_unique<tv::ui::PanelCloseButtonLookAndFeel>();
    closeButton.setLookAndFeel (closeButtonLookAndFeel.get());
    closeButton.onClick = [this]
    {
        // Closing is left to the owner's callback; with none set, the button does nothing.
        if (onClose)
            onClose();
    };
    addAndMakeVisible (closeButton);

    // Applies the visibility rules for the current tab before the panel is first shown.
    updateTabVisibility();
}

// Detaches every custom look before the panel's members, the look objects among them, are
// destroyed.
SettingsPanel::~SettingsPanel()
{
    for (auto* b : { &settingsTabButton, &updatesTabButton, &goodButton, &highButton, &masterButton, &beepOnButton,
                     &beepOffButton, &resetLinkButton, &helpLinkButton, &diagnosticButton, &downloadUpdateButton })
        b->setLookAndFeel (nullptr);
    bufferCombo.setLookAndFeel (nullptr);
    diagnosticFailureField.setLookAndFeel (nullptr);

    // A report still on its way gives up its request; its result then finds the panel gone and is dropped.
    diagnosticAbandoned = true;
    // The worker holds a pointer to diagnosticAbandoned and reads it through the callback given to
    // postDiagnosticReport. Joining here keeps the flag alive until the thread has ended.
    if (diagnosticThread.joinable())
        diagnosticThread.join();

    closeButton.setLookAndFeel (nullptr);
}

//==============================================================================
void SettingsPanel::showOverlay (juce::Component& overlay)
{
    // Overlays take the panel's full bounds and are raised above every sibling; passing true to
    // toFront also grabs keyboard focus.
    overlay.setBounds (getLocalBounds());
    overlay.setVisible (true);
    overlay.toFront (true);
}

void SettingsPanel::setActiveTab (int index)
{
    // Re-selecting the shown tab does nothing. Other indices are clamped, so 5, for example, shows
    // the Updates page.
    if (index == activeTab)
        return;
    activeTab = juce::jlimit (0, 1, index);
    updateTabVisibility();
    repaint();
}

void SettingsPanel::updateTabVisibility()
{
    const bool settingsPage = activeTab == 0;
    for (auto* c : std::initializer_list<juce::Component*> { &qualityLabel, &goodButton, &highButton, &masterButton,
                                                              &bufferLabel, &bufferCombo, &beepLabel, &beepOnButton,
                                                              &beepOffButton, &resetLinkButton, &helpLinkButton })
        c->setVisible (settingsPage);
    for (auto* c : std::initializer_list<juce::Component*> { &versionLabel, &updateStatusLabel, &diagnosticHintLabel,
                                                              &diagnosticButton })
        c->setVisible (! settingsPage);
    // The failure text takes the status label's place while it is shown.
    const bool failureShown = ! diagnosticFailureField.isEmpty();
    diagnosticStatusLabel.setVisible (! settingsPage && ! failureShown);
    diagnosticFailureField.setVisible (! settingsPage && failureShown);
    // The download button also depends on the processor's updateAvailable flag, which is read
    // afresh on every call.
    downloadUpdateButton.setVisible (! settingsPage && processor.updateAvailable.load());
}

// Toggles on only the given button, without notifications, then sends its bitrate to the
// processor. A button that is not one of the three leaves all three off and sends nothing.
void SettingsPanel::selectQualityButton (juce::TextButton& button)
{
    for (auto* b : { &goodButton, &highButton, &masterButton })
        b->setToggleState (b == &button, juce::dontSendNotification);

    if (&button == &goodButton)
        processor.setEncoderBitrate (kGoodBitrate);
    else if (&button == &highButton)
        processor.setEncoderBitrate (kHighBitrate);
    else if (&button == &masterButton)
        processor.setEncoderBitrate (kMasterBitrate);
}

// Maps a stored length to the first entry whose ms it does not exceed. For example, 150 gives id 4
// (Medium), 0 or less gives Auto, and anything above 750 gives Maximum.
int SettingsPanel::bufferMsToId (int ms)
{
    if (ms <= 0) return 1;
    if (ms < 61) return 2;
    if (ms < 101) return 3;
    if (ms < 201) return 4;
    if (ms < 351) return 5;
    if (ms < 501) return 6;
    if (ms < 751) return 7;
    return 8;
}

// Inverse lookup over kBufferChoices. An id not in the table, such as the 0 a combo reports with
// nothing selected, gives 0 ms.
int SettingsPanel::idToBufferMs (int id)
{
    for (const auto& choice : kBufferChoices)
        if (choice.id == id)
            return choice.ms;
    return 0;
}

// Pulls every setting and the update state back from the processor without running any control
// callback. It ends by reapplying visibility, since updateAvailable may have changed.
void SettingsPanel::refreshFromProcessor()
{
    const int bitrate = processor.encoderBitrate.load();
    // Bitrates up to 128000 pick Good, those below 320000 pick High, and the rest pick Master; for
    // example, 192000 picks High.
    auto& chosen = bitrate <= kGoodBitrate ? goodButton : bitrate < kMasterBitrate ? highButton : masterButton;
    chosen.setToggleState (true, juce::dontSendNotification);

    bufferCombo.setSelectedId (bufferMsToId (processor.getJitterBufferMs()), juce::dontSendNotification);

    beepOnButton.setToggleState (processor.reconnectBeepEnabled.load(), juce::dontSendNotification);
    beepOffButton.setToggleState (! processor.reconnectBeepEnabled.load(), juce::dontSendNotification);

    // The version label's text and colour are restored on every refresh.
    versionLabel.setText (versionText(), juce::dontSendNotification);
    versionLabel.setColour (juce::Label::textColourId, kTextSecondary);

    // A required update outranks an available one. Each shows the processor's message when there
    // is one, otherwise a fixed text, in red or yellow respectively.
    const auto message = processor.getUpdateMessage();
    if (processor.updateRequired.load())
    {
        updateStatusLabel.setText (message.isNotEmpty() ? message
                                                        : juce::String ("A required update is available. Please update to continue."),
                                   juce::dontSendNotification);
        updateStatusLabel.setColour (juce::Label::textColourId, kAccentRed);
    }
    else if (processor.updateAvailable.load())
    {
        updateStatusLabel.setText (message.isNotEmpty() ? message : juce::String ("A new version is available."),
                                   juce::dontSendNotification);
        updateStatusLabel.setColour (juce::Label::textColourId, kAccentYellow);
    }
    else
    {
        // Only a reply that named no newer version says so; before the first answer, and after a
        // check that failed, the page claims nothing.
        using State = TorvelveyAudioProcessor::UpdateCheckState;
        const auto state = processor.updateCheckState.load();
        updateStatusLabel.setText (state == State::upToDate ? "You are up to date."
                                   : state == State::failed ? "Could not check for updates."
                                                            : "Checking for updates...",
                                   juce::dontSendNotification);
        updateStatusLabel.setColour (juce::Label::textColourId, kQuietText);
    }

    updateTabVisibility();
}

//==============================================================================
void SettingsPanel::paint (juce::Graphics& g)
{
    // A vertical gradient runs from the top edge to the panel's current height.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF111111), 0.0f, 0.0f, juce::Colour (0xFF0A0A0A), 0.0f,
                                             static_cast<float> (getHeight()), false));
    g.fillAll();

    // The logo is drawn only after resized has given it a non-empty area.
    if (logoDrawable != nullptr && logoBounds.getWidth() > 0.0f && logoBounds.getHeight() > 0.0f)
        logoDrawable->drawWithin (g, logoBounds, juce::RectanglePlacement::centred, 1.0f);
}

// Both pages are laid out over the same rows starting at y. Only the active page's controls are
// visible, so the overlapping rows never show together.
void SettingsPanel::resized()
{
    const int W = getWidth();
    const int H = getHeight();

    closeButton.setBounds (W - 40, 12, 28, 28);

    const auto tabFont = tv::ui::makeFont (12.0f);
    // Each tab is as wide as its caption plus 24 pixels, and the tabs sit side by side from x 16.
    const int settingsTabWidth = tabFont.getStringWidth ("Settings") + 24;
    const int updatesTabWidth = tabFont.getStringWidth ("Updates") + 24;
    settingsTabButton.setBounds (16, 0, settingsTabWidth, 36);
    updatesTabButton.setBounds (16 + settingsTabWidth, 0, updatesTabWidth, 36);

    // Content sits 20 pixels in from each side. bottom is H - 20 for panels at least 76 pixels
    // tall, and 56 otherwise.
    const int cw = juce::jmax (W - 40, 0);
    int y = 56;
    const int bottom = 56 + juce::jmax (H - 76, 0);

    // logoBounds is cleared first, so a panel without a logo paints none.
    logoBounds = {};
    if (logoDrawable != nullptr)
    {
        // The row is at most 48 pixels tall and never runs past bottom, and the logo is at most
        // 200 wide. Its height follows the drawable's aspect, which falls back to 3 when the
        // height is zero and never drops below 0.1. For example, a 400 by 100 drawable at width
        // 200 comes out 200 by 48.
        const int rowHeight = juce::jmin (48, bottom - y);
        const float logoWidth = static_cast<float> (juce::jmin (cw, 200));
        const auto own = logoDrawable->getDrawableBounds();
        float aspect = own.getHeight() > 0.0f ? own.getWidth() / own.getHeight() : 3.0f;
        aspect = juce::jmax (aspect, 0.1f);
        const float logoHeight = juce::jmin (logoWidth / aspect, static_cast<float> (rowHeight));
        const int centreX = 20 + cw / 2;
        const int centreY = y + rowHeight / 2;
        logoBounds = juce::Rectangle<float> (logoWidth, logoHeight)
                         .withCentre ({ static_cast<float> (centreX), static_cast<float> (centreY) });
        y += rowHeight;
        // The 4-pixel gap below the logo is also capped at bottom.
        y += juce::jmin (4, bottom - y);
    }

    // The three quality buttons share cw with two 6-pixel gaps; for example, cw 360 makes each
    // button 116 wide.
    const int b = (cw - 12) / 3;
    qualityLabel.setBounds (20, y, cw, 18);
    goodButton.setBounds (20, y + 20, b, 30);
    highButton.setBounds (20 + b + 6, y + 20, b, 30);
    masterButton.setBounds (20 + 2 * b + 12, y + 20, b, 30);
    bufferLabel.setBounds (20, y + 56, 50, 32);
    bufferCombo.setBounds (70, y + 56, cw - 50, 32);
    beepLabel.setBounds (20, y + 94, cw, 18);
    // The two beep buttons split cw around a single 6-pixel gap.
    const int d = (cw - 6) / 2;
    beepOnButton.setBounds (20, y + 114, d, 30);
    beepOffButton.setBounds (20 + d + 6, y + 114, d, 30);
    resetLinkButton.setBounds (20, y + 152, cw, 32);
    helpLinkButton.setBounds (20, y + 190, cw, 16);

    // The Updates page restarts at the same y, on top of the Settings rows, which are hidden while
    // it shows.
    versionLabel.setBounds (20, y, cw, 22);
    updateStatusLabel.setBounds (20, y + 26, cw, 22);
    downloadUpdateButton.setBounds ((W - 200) / 2, y + 60, 200, 36);
    // A failure text taller than the 16-pixel status row lifts the hint and the button above it.
    // It never climbs onto the download button's row (which ends 96 pixels below the page's top).
    const int statusHeight = juce::jlimit (16, juce::jmax (16, bottom - (y + 100) - 50), diagnosticFailureTextHeight (cw));
    const int statusTop = bottom - statusHeight;
    diagnosticHintLabel.setBounds (20, statusTop - 50, cw, 16);
    diagnosticButton.setBounds (20, statusTop - 32, cw, 30);
    diagnosticStatusLabel.setBounds (20, bottom - 16, cw, 16);
    diagnosticFailureField.setBounds (20, statusTop, cw, statusHeight);

    // Overlays that are showing follow the panel's size; hidden ones get their bounds from
    // showOverlay when next shown.
    if (resetLinkConfirmOverlay != nullptr && resetLinkConfirmOverlay->isVisible())
        resetLinkConfirmOverlay->setBounds (getLocalBounds());
    if (beepWarningOverlay != nullptr && beepWarningOverlay->isVisible())
        beepWarningOverlay->setBounds (getLocalBounds());
}

//==============================================================================
void SettingsPanel::sendDiagnosticReport()
{
    // The button stays disabled until showDiagnosticResult runs, so a second press cannot start
    // another send before a result arrives.
    diagnosticButton.setEnabled (false);
    diagnosticStatusLabel.setText ("Sending...", juce::dontSendNotification);
    diagnosticStatusLabel.setColour (juce::Label::textColourId, kTextSecondary);
    // Clearing any earlier failure text brings the one-line status label back.
    showDiagnosticFailureText ({});

    const auto logFile = sl_log_path();
    // The log tail and report body are built on the message thread, with the processor's
    // diagnostic secrets passed in, before the worker starts.
    const auto logTail = tv::ui::readDiagnosticLogTail (logFile, tv::ui::diagnosticSecrets (processor));
    const auto reportCode = tv::ui::makeDiagnosticReportCode();
    const auto body = tv::ui::buildDiagnosticReportBody (processor, reportCode, logTail);
    const auto address = processor.getWorkerBaseUrl() + "/support/diagnostic";
    juce::Component::SafePointer<SettingsPanel> weak (this);

    // Any earlier sender is joined before startThread reuses the same std::thread member.
    if (diagnosticThread.joinable())
        diagnosticThread.join();

    const auto logPath = logFile.getFullPathName();
    const auto failure = tv::startThread (
        diagnosticThread, "DiagnosticSend",
        [weak, url = address.toStdString(), body = body.toStdString(), reportCode, logPath, abandoned = &diagnosticAbandoned]
        {
            auto result = tv::ui::postDiagnosticReport (url, body, reportCode, [abandoned] { return abandoned->load(); });
            // The UI is touched only on the message thread, where the SafePointer is null once the
            // panel has been deleted.
            juce::MessageManager::callAsync (
                [weak, result, logPath]
                {
                    if (auto* panel = weak.getComponent())
                        panel->showDiagnosticResult (result, logPath);
                });
        });
    // startThread reports a failure as a non-empty message.
    if (! failure.empty())
    {
        // No thread, no report: the user gets the failure text and can e-mail the log instead.
        tv::ui::DiagnosticSendResult result;
        result.textToCopy = reportCode;
        result.detail = "the sender thread could not be started (" + juce::String (failure) + ")";
        showDiagnosticResult (result, logPath);
    }
}

// Re-enables sending. An accepted report copies result.textToCopy to the clipboard and logs
// success. Any other result logs its detail and shows the log path and support address in red.
void SettingsPanel::showDiagnosticResult (const tv::ui::DiagnosticSendResult& result, const juce::String& logPath)
{
    diagnosticButton.setEnabled (true);
    if (result.accepted)
    {
        juce::SystemClipboard::copyTextToClipboard (result.textToCopy);
        diagnosticStatusLabel.setText ("Diagnostic sent - report code copied to clipboard", juce::dontSendNotification);
        diagnosticStatusLabel.setColour (juce::Label::textColourId, kAccentGreen);
        sl_log_info ("Diagnostic report sent");
        return;
    }

    sl_log_error ("Diagnostic report failed: " + result.detail);
    const auto text = "Failed - email " + logPath + " to " + tv::ui::supportEmailAddress();
    diagnosticStatusLabel.setText (text, juce::dontSendNotification);
    diagnosticStatusLabel.setColour (juce::Label::textColourId, kAccentRed);
    // The field now holds text, so it takes the label's place on the Updates page and resized
    // makes room for it.
    showDiagnosticFailureText (text);
}

void SettingsPanel::showDiagnosticFailureText (const juce::String& text)
{
    // Passing false keeps the text change from being reported to listeners; caret 0 keeps the view
    // at the start.
    diagnosticFailureField.setText (text, false);
    diagnosticFailureField.setCaretPosition (0);
    updateTabVisibility();
    // resized runs at once because the field's height depends on its new text.
    resized();
}

// Returns 0 when the field is empty, otherwise its wrapped text height at the given width plus 2
// pixels.
int SettingsPanel::diagnosticFailureTextHeight (int width)
{
    if (diagnosticFailureField.isEmpty())
        return 0;
    // The field wraps at its own width: measure it there.
    diagnosticFailureField.setSize (width, diagnosticFailureField.getHeight());
    // This resize is only for measuring; resized then sets the field's final bounds.
    return diagnosticFailureField.getTextHeight() + 2;
}
