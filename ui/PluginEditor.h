#pragma once

#include "core/PluginProcessor.h"
#include "ui/EditorLookAndFeels.h"
#include "ui/FineDragSlider.h"
#include "ui/MenuLookAndFeel.h"
#include "ui/VuMeterComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SettingsPanel;
class UpdateRequiredComponent;

// The plug-in window, 500 x 330: header with logo and settings gear, status row, a card with the gain
// knob and the level meter, start/stop, mute, the listen link with its copy button, and a footer.
// Threads: made, used and destroyed on the message thread. The processor's Listener calls may come
// from any thread; they post their work to the message thread with a SafePointer. Owns its controls,
// their looks, the settings panel and the update-required overlay; the processor outlives it.
class TorvelveyAudioProcessorEditor : public juce::AudioProcessorEditor,
                                      public TorvelveyAudioProcessor::Listener,
                                      private juce::Timer
{
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 330;
    static constexpr int kTimerMs = 33;

    explicit TorvelveyAudioProcessorEditor (TorvelveyAudioProcessor& p);
    ~TorvelveyAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void streamingStateChanged (WebRTCState state) override;
    void listenUrlChanged (const juce::String& url) override;

    void setMainUiVisible (bool visible);
    void updateStartStopButtonAppearance();
    void updateStatusFromState (WebRTCState state);
    void updateMuteStreamButtonAppearance();
    void applyUpdateRequiredState();
    void showResetLinkSuccessFlash();

    bool isMuteBlinkOn() const { return muteBlinkOn; }

    // Read-only views for checks of what the window shows.
    juce::Rectangle<int> getStatusDotBounds() const { return statusDotBounds; }
    juce::Colour getStatusDotColour() const { return statusDotColour; }
    bool isMainUiVisible() const { return mainUiVisible; }
    juce::Label& getStatusLabel() { return statusLabel; }
    juce::Label& getListenersLabel() { return listenersLabel; }
    juce::Label& getPeakLabel() { return peakLabel; }
    juce::Label& getVersionLabel() { return versionLabel; }
    juce::Label& getGainValueLabel() { return gainValueLabel; }
    juce::TextButton& getStartStopButton() { return startStopButton; }
    juce::TextButton& getMuteButton() { return muteButton; }
    juce::TextButton& getCopyButton() { return copyButton; }
    juce::TextButton& getSettingsButton() { return settingsButton; }
    juce::TextEditor& getLinkField() { return linkField; }
    juce::Slider& getGainSlider() { return gainSlider; }
    VuMeterComponent& getMeter() { return vuMeter; }
    bool hasLogo() const { return logoDrawable != nullptr; }
    float getPeakHoldDb() const { return peakHoldDb; }

    // Runs one tick of the 33 ms timer now (tests step the window without waiting for the clock).
    void runTimerTick() { timerCallback(); }
    int getTickCount() const { return tickCounter; }

    // Resets the gain knob to 0 dB on alt-click (with or without other modifiers).
    class GainSliderAltClickHandler : public juce::MouseListener
    {
    public:
        explicit GainSliderAltClickHandler (juce::Slider* s) : slider (s) {}
        void mouseDown (const juce::MouseEvent& e) override;

    private:
        juce::Slider* slider = nullptr;
    };

private:
    void timerCallback() override;
    void startStopClicked();
    void copyClicked();
    void openUpdateDownload();
    void repaintStatusDot();
    void layoutStatusRow();
    void showListenLink (const juce::String& url);

    MenuLookAndFeel menuLookAndFeel;
    TorvelveyAudioProcessor& processor;
    std::unique_ptr<juce::Drawable> logoDrawable;
    juce::Rectangle<float> logoBounds;
    juce::TextButton settingsButton;
    juce::Label statusLabel;
    juce::Label listenersLabel;
    juce::TextButton startStopButton;
    juce::TextButton muteButton;
    juce::TextEditor linkField;
    juce::TextButton copyButton;
    juce::Label versionLabel;
    juce::Label gainLabel;
    juce::Label peakLabel;
    juce::Rectangle<int> channelLabelBounds;
    VuMeterComponent vuMeter;
    FineDragSlider gainSlider;
    juce::Label gainValueLabel;
    std::unique_ptr<GainSliderAltClickHandler> altClickHandler;
    juce::Rectangle<int> statusDotBounds;
    juce::Rectangle<int> statusRowBounds; // status text and listener line share it (layoutStatusRow)
    juce::Rectangle<int> meterCardBounds;
    juce::Rectangle<int> linkCardBounds;
    int separatorX = 0;
    juce::Colour statusDotColour;
    std::unique_ptr<tv::ui::CopyButtonLookAndFeel> copyButtonLookAndFeel;
    std::unique_ptr<tv::ui::GainKnobLookAndFeel> gainKnobLookAndFeel;
    std::unique_ptr<tv::ui::SettingsIconLookAndFeel> settingsIconLookAndFeel;
    std::unique_ptr<tv::ui::MuteButtonLookAndFeel> muteButtonLookAndFeel;
    std::unique_ptr<tv::ui::StartStopButtonLookAndFeel> startStopLookAndFeel;
    std::unique_ptr<UpdateRequiredComponent> updateRequiredOverlay;
    bool lastUpdateRequired = false;
    std::unique_ptr<SettingsPanel> settingsPanel;
    bool mainUiVisible = true;
    bool muteBlinkOn = false;
    int tickCounter = 0;
    int errorColourDelay = 0;
    bool lastOfflineRender = false;
    int flashTicks = 0;
    bool autoCloseNoticeHeld = false; // the idle auto-close notice stays until a new session state
    float smoothedLevelL = 0.0f;
    float smoothedLevelR = 0.0f;
    float peakHoldDb = -60.0f;
    int peakHoldTicks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelveyAudioProcessorEditor)
};
