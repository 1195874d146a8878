/*
 * Helpers shared by the window tests, plus the WindowTest fixture built on them. SetUp resets the
 * one mock service, points the service address and CA seams at it and clears any lock file before
 * it constructs the processor, so the new processor sees those settings. makeEditor must run
 * before startAndWaitForLink or tick, which both use the editor.
 */
#include "UiTestSupport.h"

namespace uitest
{
tvtest::MockSignalingService& mock()
{
    // A function-local static is made on the first call and then shared by every fixture in the
    // test program.
    static tvtest::MockSignalingService service;
    return service;
}

juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

juce::File savePng (const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::File (TV_UI_SNAPSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    // JUCE's FileOutputStream appends to an existing file, so the old snapshot is deleted first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    // A failed write is a non-fatal expectation, and the file is still returned.
    EXPECT_TRUE (out.openedOk() && png.writeImageToStream (image, out)) << file.getFullPathName();
    return file;
}

juce::MouseEvent mouseEvent (juce::Component& target, juce::Point<float> position, juce::ModifierKeys mods, int clicks,
                             bool dragged)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &target, &target, now, position, now, clicks, dragged);
}

void writeForeignLockRecord (const juce::String& hostDescription)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("pid", 1);
    record->setProperty ("at", static_cast<double> (juce::Time::currentTimeMillis()));
    record->setProperty ("host", hostDescription);
    const auto file = TorvelveyAudioProcessor::getStreamingLockFile();
    file.getParentDirectory().createDirectory();
    file.replaceWithText (juce::JSON::toString (juce::var (record), false, 15));
}

void removeLockFile()
{
    TorvelveyAudioProcessor::getStreamingLockFile().deleteFile();
}

std::string hex (juce::Colour c)
{
    return c.toDisplayString (true).toStdString();
}

void clickNow (juce::Button& button)
{
    // The state is flipped before onClick, so the handler reads the new state as it would after a
    // real click.
    if (button.getClickingTogglesState())
        button.setToggleState (! button.getToggleState(), juce::dontSendNotification);
    if (button.onClick)
        button.onClick();
}

//==============================================================================
void WindowTest::SetUp()
{
    // The seams must be set before the processor exists.
    m.reset();
    tv::testing::setServiceBaseUrl (juce::String (m.baseUrl()));
    tv::testing::setCaBundlePath (m.caFile());
    removeLockFile();
    processor = std::make_unique<TorvelveyAudioProcessor>();
}

void WindowTest::TearDown()
{
    // The editor goes before the processor that created it, and the message pump lets callbacks
    // posted during destruction run.
    editor.reset();
    processor.reset();
    tvtest::pumpMessages (20);
    removeLockFile();
}

void WindowTest::makeEditor()
{
    editor.reset (dynamic_cast<TorvelveyAudioProcessorEditor*> (processor->createEditor()));
    // An ASSERT in a void helper only leaves this helper, so the calling test keeps running with a
    // null editor.
    ASSERT_NE (editor, nullptr);
}

void WindowTest::startAndWaitForLink()
{
    ASSERT_NE (editor, nullptr);
    editor->getStartStopButton().triggerClick();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([this] { return editor->getLinkField().getText().isNotEmpty(); }, 30000));
    ASSERT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
}

void WindowTest::tick (int count)
{
    // This calls the editor's timer body directly, with no wait.
    for (int i = 0; i < count; ++i)
        editor->runTimerTick();
}
} // namespace uitest
