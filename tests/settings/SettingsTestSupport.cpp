/*
 * Helpers shared by the settings tests: finding a component anywhere in a tree by its ID, clicking
 * buttons so the click is handled at once, writing offscreen snapshots to PNG and comparing their
 * colours channel by channel, and reading or deleting the stores the processor keeps between runs.
 * clearStores removes the preferences file, the plain studio-ID file and the streaming lock file,
 * and the tests call it at their start and end so each one begins without a saved studio ID.
 */
#include "SettingsTestSupport.h"

#include "TestUtil.h"

namespace settingstest
{
// Searches depth-first, testing each child before descending into it, so the first match in
// pre-order wins; returns nullptr when no descendant carries the ID.
juce::Component* findById (juce::Component& parent, const juce::String& id)
{
    for (auto* c : parent.getChildren())
    {
        if (c->getComponentID() == id)
            return c;
        if (auto* deeper = findById (*c, id))
            return deeper;
    }
    return nullptr;
}

void clickAt (juce::Component& target, juce::Point<float> where)
{
    // Sends a press and a release straight to the target at the same point and time with a click
    // count of 1, with no hit-testing, so the target's own mouse handlers run even on an offscreen
    // component.
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent down (source, where, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1.0f,
                                 0.0f, 0.0f, 0.0f, 0.0f, &target, &target, now, where, now, 1, false);
    target.mouseDown (down);
    const juce::MouseEvent up (source, where, juce::ModifierKeys(), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &target, &target,
                               now, where, now, 1, false);
    target.mouseUp (up);
}

void click (juce::Button& button)
{
    // triggerClick posts; the test wants the click handled now, as a real release would.
    button.triggerClick();
    // A false return from the pump fails the calling test, so a click that never reached its
    // handler is reported here.
    EXPECT_TRUE (tvtest::pumpPostedMessages()) << "the click was not handled";
}

juce::File snapshotFolder()
{
    juce::File folder (TV_SETTINGS_SNAPSHOT_DIR);
    folder.createDirectory();
    return folder;
}

juce::Image snapshot (juce::Component& c, const juce::String& name)
{
    auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    auto file = snapshotFolder().getChildFile (name + ".png");
    // The old file is deleted first because a FileOutputStream on an existing file writes from its
    // end, which would append the new PNG to the old one.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    EXPECT_TRUE (out.openedOk() && png.writeImageToStream (image, out)) << file.getFullPathName();
    return image;
}

int colourDistance (juce::Colour a, juce::Colour b)
{
    // The largest of the three channel differences, with alpha ignored: 0xFF4ADE80 against
    // 0xFF4ADA80 gives 4.
    return juce::jmax (std::abs ((int) a.getRed() - (int) b.getRed()), std::abs ((int) a.getGreen() - (int) b.getGreen()),
                       std::abs ((int) a.getBlue() - (int) b.getBlue()));
}

std::string argb (juce::Colour c)
{
    return c.toDisplayString (true).toStdString();
}

bool areaHasColour (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    // The area is clipped to the image first, so a rectangle reaching past the edge reads no
    // pixels outside it; an empty intersection returns false.
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (colourDistance (image.getPixelAt (x, y), colour) <= tolerance)
                return true;
    return false;
}

juce::Rectangle<int> boundsIn (juce::Component& ancestor, juce::Component& c)
{
    return ancestor.getLocalArea (&c, c.getLocalBounds());
}

juce::File studioIdPlainFile()
{
    return TorvelveyAudioProcessor::getStudioIdPlainTextFile();
}

namespace
{
juce::PropertiesFile::Options propsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "TorvelVey";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Preferences";
    return options;
}
} // namespace

std::optional<juce::String> preferencesStudioId()
{
    // A missing file and a missing key both give nullopt, which keeps them apart from a stored
    // empty value.
    if (! propsOptions().getDefaultFile().existsAsFile())
        return std::nullopt;
    juce::PropertiesFile props (propsOptions());
    if (! props.containsKey ("studioId"))
        return std::nullopt;
    return props.getValue ("studioId");
}

void clearStores()
{
    propsOptions().getDefaultFile().deleteFile();
    studioIdPlainFile().deleteFile();
    TorvelveyAudioProcessor::getStreamingLockFile().deleteFile();
}
} // namespace settingstest
