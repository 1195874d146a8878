/*
 * Turns the SVG logo embedded at build time into a drawable. It returns null when that data is
 * absent or does not parse.
 */
#include "ui/SettingsLogo.h"

#if __has_include(<BinaryData.h>)
 #include <BinaryData.h>
 #define TV_HAS_LOGO_DATA 1
#endif

namespace tv::ui
{
std::unique_ptr<juce::Drawable> makeSettingsLogo()
{
#ifdef TV_HAS_LOGO_DATA
    const auto text = juce::String::fromUTF8 (BinaryData::logo_svg, BinaryData::logo_svgSize);
    if (auto xml = juce::XmlDocument::parse (text))
        return juce::Drawable::createFromSVG (*xml);
#endif
    return nullptr;
}
} // namespace tv::ui
