/*
 * Builds the version text, the support e-mail and the web addresses the settings panel opens. Each
 * page address is derived from the plugin's manufacturer website, normalised to end in exactly one
 * slash.
 */
#include "ui/SettingsLinks.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace tv::ui
{
juce::String pluginVersionText()
{
    return "1.0.21";
}

juce::String makerWebAddress()
{
    // Every trailing slash is trimmed before one is added back, so "site//" and "site" both become
    // "site/".
    return juce::String (JucePlugin_ManufacturerWebsite).trimCharactersAtEnd ("/") + "/";
}

juce::String supportPageAddress()
{
    return makerWebAddress() + "support";
}

juce::String productPageAddress()
{
    return makerWebAddress() + "vey";
}

juce::String supportEmailAddress()
{
    return JucePlugin_ManufacturerEmail;
}

juce::String chooseUpdateDownloadAddress (const juce::String& downloadUrl, const juce::String& serviceBaseUrl)
{
    // Both prefixes end in "/": "https://maker.example.com.evil.net/" must not pass as the maker's site.
    const auto servicePrefix = serviceBaseUrl.trimCharactersAtEnd ("/") + "/";
    // The emptiness check stops an empty base, whose prefix would be just "/", from accepting any
    // address that starts with a slash.
    if (downloadUrl.startsWith (makerWebAddress()) || (serviceBaseUrl.isNotEmpty() && downloadUrl.startsWith (servicePrefix)))
        return downloadUrl;
    return productPageAddress();
}
} // namespace tv::ui
