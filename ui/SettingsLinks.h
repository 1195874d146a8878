#pragma once

// Addresses the settings panel and the update-required overlay open, and the support address.

#include <juce_core/juce_core.h>

namespace tv::ui
{
juce::String pluginVersionText();      // "1.0.21"
juce::String makerWebAddress();        // the maker's site root, ending in "/"
juce::String supportPageAddress();
juce::String productPageAddress();
juce::String supportEmailAddress();

// The page a download button opens: the service's download address when it starts (case-sensitive)
// with the maker's site root or with the service's base URL followed by "/", else the product page.
juce::String chooseUpdateDownloadAddress (const juce::String& downloadUrl, const juce::String& serviceBaseUrl);
} // namespace tv::ui
