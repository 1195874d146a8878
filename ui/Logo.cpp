/*
 * Builds the logo drawable from SVG text compiled into the binary. A parse failure gives null,
 * which callers check.
 */
#include "ui/Logo.h"

#include <BinaryData.h>

namespace tv::ui
{
juce::String logoSvgText()
{
    return juce::String::fromUTF8 (BinaryData::logo_svg, BinaryData::logo_svgSize);
}

std::unique_ptr<juce::Drawable> makeDrawableFromSvg (const juce::String& svgText)
{
    if (auto xml = juce::XmlDocument::parse (svgText))
        return juce::Drawable::createFromSVG (*xml);
    return nullptr;
}

std::unique_ptr<juce::Drawable> makeLogoDrawable()
{
    return makeDrawableFromSvg (logoSvgText());
}
} // namespace tv::ui
