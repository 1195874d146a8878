#pragma once

// The panel that covers the whole plug-in window while the service requires an update: a title, the
// service's message (or a built-in one), the installed and required versions, a download button and a
// note that streaming is disabled. It only shows what the editor gives it and reports the button
// through its callback. Message thread only; owns its labels and button.

#include "ui/FilledButtonLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class UpdateRequiredComponent : public juce::Component
{
public:
    explicit UpdateRequiredComponent (std::function<void()> onDownload);
    ~UpdateRequiredComponent() override;

    void setServerMessage (const juce::String& message);
    void setRequiredVersion (const juce::String& version);

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    std::function<void()> onDownload;
    tv::ui::FilledButtonLookAndFeel buttonLook; // declared before the button it draws, so it outlives it
    juce::Label titleLabel;
    juce::Label messageLabel;
    juce::Label versionLabel;
    juce::TextButton downloadButton;
    juce::Label noteLabel;
    juce::String serverMessage;
    juce::String requiredVersion;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateRequiredComponent)
};
