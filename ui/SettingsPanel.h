#pragma once

// The settings page of the plug-in window: streaming quality, the listeners' buffer, the connection
// beep, Reset Link and the help link on one page; the version, the update state with its download
// button and the diagnostic report on the other.
//
// Threads: everything runs on the message thread except the diagnostic sender, a std::thread
// ("DiagnosticSend") that this panel owns, runs at most one at a time, joins before the next report
// and in the destructor (which first makes it give up its request); it reaches the panel only
// through a posted message and a SafePointer.
// Owns its controls, its looks, its two overlays and the logo drawable.

#include <juce_gui_basics/juce_gui_basics.h>

#include "core/PluginProcessor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class MenuLookAndFeel;

namespace tv::ui
{
class SettingsQualityLookAndFeel;
class TabBarLookAndFeel;
class PanelCloseButtonLookAndFeel;
class ResetLinkButtonLookAndFeel;
class HelpLinkLookAndFeel;
class DiagnosticButtonLookAndFeel;
class FilledButtonLookAndFeel;
struct DiagnosticSendResult;
} // namespace tv::ui

class SettingsPanel : public juce::Component
{
public:
    class BeepWarningOverlay;
    class ResetLinkConfirmOverlay;

    SettingsPanel (TorvelveyAudioProcessor& processor, std::function<void()> onClose);
    ~SettingsPanel() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Loads the processor's settings and update state into the controls; called before each showing.
    void refreshFromProcessor();
    void setActiveTab (int index);
    int getActiveTab() const { return activeTab; }
    bool isSettingsTabButton (const juce::Button& b) const { return &b == &settingsTabButton; }
    void updateTabVisibility();
    void selectQualityButton (juce::TextButton& button);

    static int bufferMsToId (int ms);
    static int idToBufferMs (int id);

    // Called after a confirmed link reset (the editor shows its notice).
    std::function<void()> onResetLink;

    // Opens a web address; tv::ui::openWebAddress unless replaced (tests record the address instead).
    std::function<bool (const juce::String&)> openAddress;

    // Whether a diagnostic report is on its way (button disabled until its result arrives).
    bool isDiagnosticReportPending() const { return ! diagnosticButton.isEnabled(); }

private:
    void sendDiagnosticReport();
    void showDiagnosticResult (const tv::ui::DiagnosticSendResult& result, const juce::String& logPath);
    void showOverlay (juce::Component& overlay);
    void showDiagnosticFailureText (const juce::String& text);
    int diagnosticFailureTextHeight (int width);

    TorvelveyAudioProcessor& processor;
    std::function<void()> onClose;
    int activeTab = 0;

    juce::TextButton settingsTabButton, updatesTabButton;
    juce::Label qualityLabel;
    juce::TextButton goodButton, highButton, masterButton;
    juce::Label bufferLabel;
    juce::ComboBox bufferCombo;
    juce::Label beepLabel;
    juce::TextButton beepOnButton, beepOffButton;
    juce::TextButton resetLinkButton;
    juce::TextButton helpLinkButton;
    juce::Label versionLabel;
    juce::Label updateStatusLabel;
    juce::TextButton downloadUpdateButton;
    juce::TextButton closeButton;

    std::unique_ptr<tv::ui::SettingsQualityLookAndFeel> qualityLookAndFeel;
    std::unique_ptr<tv::ui::TabBarLookAndFeel> tabBarLookAndFeel;
    std::unique_ptr<tv::ui::PanelCloseButtonLookAndFeel> closeButtonLookAndFeel;
    std::unique_ptr<tv::ui::ResetLinkButtonLookAndFeel> resetLinkLookAndFeel;
    std::unique_ptr<tv::ui::HelpLinkLookAndFeel> helpLinkLookAndFeel;
    std::unique_ptr<MenuLookAndFeel> comboMenuLookAndFeel;                        // buffer list, failure text's menu
    std::unique_ptr<tv::ui::FilledButtonLookAndFeel> filledButtonLookAndFeel; // "Download Update"

    juce::TextButton diagnosticButton;
    juce::Label diagnosticHintLabel;
    juce::Label diagnosticStatusLabel;
    juce::TextEditor diagnosticFailureField; // read-only, wrapped, selectable: the failure text with the log path
    std::unique_ptr<tv::ui::DiagnosticButtonLookAndFeel> diagnosticLookAndFeel;
    std::thread diagnosticThread;
    // Set by the destructor: a report still on its way is given up at once, so closing the window
    // never waits on the network.
    std::atomic<bool> diagnosticAbandoned { false };

    std::unique_ptr<juce::Drawable> logoDrawable;
    juce::Rectangle<float> logoBounds;

    std::unique_ptr<ResetLinkConfirmOverlay> resetLinkConfirmOverlay;
    std::unique_ptr<BeepWarningOverlay> beepWarningOverlay;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsPanel)
};
