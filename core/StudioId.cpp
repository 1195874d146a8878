/*
 * Settles the processor's studioId at load time from the first source that yields one: the user
 * settings file, then the plain-text copy, then an identifier derived from the hardware, and only
 * then a random UUID. loadOrCreateStudioId installs the settings options in appProperties, and
 * persistStudioId then writes through that same object, so the load has to run first. A value from
 * the settings file is not written again; a value from the plain file is copied back into the
 * settings; a derived or random one goes to both stores.
 */
#include "core/HardwareUUID.h"
#include "core/Log.h"
#include "core/PluginProcessor.h"

namespace
{
// These options name the settings file that both functions below open through appProperties.
juce::PropertiesFile::Options studioIdStoreOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "TorvelVey";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Preferences";
    return options;
}
} // namespace

juce::File TorvelveyAudioProcessor::getStudioIdPlainTextFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("TorvelVey")
        .getChildFile ("studio_id.txt");
}

void TorvelveyAudioProcessor::loadOrCreateStudioId()
{
    // The options are set before getUserSettings, so the settings file it opens is the one named
    // above.
    appProperties.setStorageParameters (studioIdStoreOptions());
    auto* props = appProperties.getUserSettings();

    juce::String source;
    if (props != nullptr)
    {
        // An absent key reads as an empty string, which sends the search on to the plain file.
        studioId = props->getValue ("studioId");
        sl_log_info ("loadOrCreateStudioId: props file=" + props->getFile().getFullPathName()
                     + " studioId='" + studioId + "'");
        if (studioId.isNotEmpty())
            source = "existing-props";
    }
    else
    {
        sl_log_error ("loadOrCreateStudioId: PropertiesFile is null");
    }

    if (studioId.isEmpty())
    {
        const auto plain = getStudioIdPlainTextFile();
        if (plain.existsAsFile())
        {
            // The text is trimmed, so a file holding only blanks or line breaks counts as empty
            // and the search goes on.
            const auto text = plain.loadFileAsString().trim();
            sl_log_info ("loadOrCreateStudioId: plain file=" + plain.getFullPathName() + " studioId='" + text + "'");
            if (text.isNotEmpty())
            {
                studioId = text;
                source = "existing-plain";
                if (props != nullptr)
                {
                    // Only the settings file is written here; the plain file already holds this
                    // value.
                    props->setValue ("studioId", studioId);
                    const bool saved = props->saveIfNeeded();
                    sl_log_info ("loadOrCreateStudioId: restored studioId from plain file to props, saved="
                                 + juce::String (saved ? 1 : 0));
                }
            }
        }
        else
        {
            sl_log_info ("loadOrCreateStudioId: plain file does not exist at " + plain.getFullPathName());
        }
    }

    if (studioId.isEmpty())
    {
        // An empty result means no fingerprint could be made, and the random fallback below is
        // used.
        const auto derived = tvy::getHardwareDerivedStudioId();
        if (derived.isNotEmpty())
        {
            studioId = derived;
            sl_log_info ("loadOrCreateStudioId: derived studioId from hardware fingerprint");
            persistStudioId();
            source = "hardware-derived";
        }
    }

    if (studioId.isEmpty())
    {
        // A fresh Uuid is never empty, so studioId is always set by the time the source is logged.
        studioId = juce::Uuid().toDashedString();
        sl_log_info ("loadOrCreateStudioId: generated new studioId='" + studioId + "'");
        persistStudioId();
        source = "random-uuid-fallback";
    }

    sl_log_info ("studioId source: " + source);
}

// Failures are only logged: a missing settings file skips that store, and the plain file is still
// written.
void TorvelveyAudioProcessor::persistStudioId()
{
    if (auto* props = appProperties.getUserSettings())
    {
        props->setValue ("studioId", studioId);
        const bool saved = props->saveIfNeeded();
        sl_log_info ("persistStudioId: props file=" + props->getFile().getFullPathName()
                     + " saveIfNeeded=" + juce::String (saved ? 1 : 0));
    }
    else
    {
        sl_log_error ("persistStudioId: PropertiesFile is null");
    }

    const auto plain = getStudioIdPlainTextFile();
    // The folder is created first, because on a first run it may not exist yet.
    plain.getParentDirectory().createDirectory();
    const bool written = plain.replaceWithText (studioId, false, false, "\r\n");
    sl_log_info ("persistStudioId: plain file=" + plain.getFullPathName()
                 + " replaceWithText=" + juce::String (written ? 1 : 0));
}
