/*
 * Builds the full-window update notice: a column of labels and a 200-pixel download button,
 * centred vertically, over a dark opaque background with a red strip along the top. The editor
 * fills in the message and the required version through the two setters, and each falls back to
 * built-in text on blank input. The constructor calls both with empty strings, so the notice is
 * complete before any setter is used. The button only forwards to the download callback.
 */
#include "ui/UpdateRequiredComponent.h"

#include "ui/Fonts.h"
#include "ui/SettingsLinks.h"
#include "ui/SettingsPalette.h"

namespace
{
const juce::Colour kBg { 0xFF0F0F0F };
using tv::ui::settings_palette::kAccentGreen;
using tv::ui::settings_palette::kAccentRed;
using tv::ui::settings_palette::kAccentTextDark;
using tv::ui::settings_palette::kQuietText;
using tv::ui::settings_palette::kTextPrimary;
using tv::ui::settings_palette::kTextSecondary;

constexpr int kBlockHeight = 190;
constexpr int kNoteHeight = 16; // tall enough for its 11-point line
} // namespace

UpdateRequiredComponent::UpdateRequiredComponent (std::function<void()> download)
    : onDownload (std::move (download))
{
    titleLabel.setComponentID ("titleLabel");
    titleLabel.setText ("Update required", juce::dontSendNotification);
    titleLabel.setJustificationType (juce::Justification::centred);
    titleLabel.setColour (juce::Label::textColourId, kTextPrimary);
    titleLabel.setFont (tv::ui::makeFont (19.0f, juce::Font::bold));
    addAndMakeVisible (titleLabel);

    messageLabel.setComponentID ("messageLabel");
    messageLabel.setJustificationType (juce::Justification::centredTop);
    messageLabel.setColour (juce::Label::textColourId, kTextSecondary);
    messageLabel.setFont (tv::ui::makeFont (13.0f));
    messageLabel.setMinimumHorizontalScale (1.0f);
    addAndMakeVisible (messageLabel);

    versionLabel.setComponentID ("versionLabel");
    versionLabel.setJustificationType (juce::Justification::centred);
    versionLabel.setColour (juce::Label::textColourId, kQuietText);
    versionLabel.setFont (tv::ui::makeFont (11.0f));
    addAndMakeVisible (versionLabel);

    downloadButton.setComponentID ("downloadButton");
    downloadButton.setButtonText ("Download update");
    downloadButton.setColour (juce::TextButton::buttonColourId, kAccentGreen);
    downloadButton.setColour (juce::TextButton::textColourOffId, kAccentTextDark);
    downloadButton.setLookAndFeel (&buttonLook);
    // With an empty callback the click does nothing instead of throwing std::bad_function_call.
    downloadButton.onClick = [this]
    {
        if (onDownload)
            onDownload();
    };
    addAndMakeVisible (downloadButton);

    noteLabel.setComponentID ("noteLabel");
    noteLabel.setText ("Streaming is disabled until you update.", juce::dontSendNotification);
    noteLabel.setJustificationType (juce::Justification::centred);
    noteLabel.setColour (juce::Label::textColourId, kQuietText);
    noteLabel.setFont (tv::ui::makeFont (11.0f));
    addAndMakeVisible (noteLabel);

    setServerMessage ({});
    setRequiredVersion ({});
    setOpaque (true);
    // Takes clicks for itself and its children, so while the notice covers the window nothing
    // beneath it receives them.
    setInterceptsMouseClicks (true, true);
}

UpdateRequiredComponent::~UpdateRequiredComponent()
{
    // Detaches the button from buttonLook, so no component still points at the look when the
    // members are destroyed.
    downloadButton.setLookAndFeel (nullptr);
}

void UpdateRequiredComponent::setServerMessage (const juce::String& message)
{
    // Whitespace-only text counts as empty and shows the built-in message; the trimmed text is
    // kept in serverMessage.
    serverMessage = message.trim();
    messageLabel.setText (serverMessage.isNotEmpty()
                              ? serverMessage
                              : juce::String ("This version can no longer be used. Install the latest version to keep "
                                              "streaming to your listeners."),
                          juce::dontSendNotification);
}

void UpdateRequiredComponent::setRequiredVersion (const juce::String& version)
{
    requiredVersion = version.trim();
    auto text = "You have v" + tv::ui::pluginVersionText();
    // The required part is added only when the trimmed version is non-empty; for example, " 2.1 "
    // is shown as v2.1 after the installed version.
    if (requiredVersion.isNotEmpty())
        text << juce::String::fromUTF8 ("  \xc2\xb7  required: v") << requiredVersion;
    versionLabel.setText (text, juce::dontSendNotification);
}

void UpdateRequiredComponent::paint (juce::Graphics& g)
{
    g.fillAll (kBg);
    g.setColour (kAccentRed);
    g.fillRect (0, 0, getWidth(), 3);
}

void UpdateRequiredComponent::resized()
{
    // Leaves a 28-pixel margin on each side; jmax keeps the width at zero for a window narrower
    // than 56 pixels.
    const int w = juce::jmax (getWidth() - 56, 0);
    const int x = 28;
    // For a 400-pixel-high window the block starts at (400 − 190) / 2 = 105, which puts the button
    // at 243.
    const int top = (juce::jmax (getHeight(), 0) - kBlockHeight) / 2;

    titleLabel.setBounds (x, top, w, 26);
    messageLabel.setBounds (x, top + 36, w, 58);
    versionLabel.setBounds (x, top + 106, w, 16);
    downloadButton.setBounds (x + (w - 200) / 2, top + 138, 200, 38);
    noteLabel.setBounds (x, top + 188, w, kNoteHeight);
}
