#include "core/StateChunkCheck.h"

#include <juce_core/juce_core.h>

#include <string_view>

namespace
{
// What juce::AudioProcessor::copyXmlToBinary writes first: "VC2!", then the text's length.
constexpr juce::uint32 kBinaryXmlMagic = 0x21324356;

enum class Shape
{
    Whole,
    TooDeep,
    CutShort
};

// One pass over the XML text without recursion: how deeply elements nest, and whether the text ends
// inside a tag, a comment or an element that was never closed.
Shape scanXml (std::string_view text)
{
    int depth = 0;
    size_t i = 0;
    const auto skipPast = [&] (std::string_view end)
    {
        const auto at = text.find (end, i);
        if (at == std::string_view::npos)
            return false;
        i = at + end.size();
        return true;
    };

    while ((i = text.find ('<', i)) != std::string_view::npos)
    {
        const auto rest = text.substr (i);
        if (rest.rfind ("<?", 0) == 0)
        {
            if (! skipPast ("?>"))
                return Shape::CutShort;
        }
        else if (rest.rfind ("<!--", 0) == 0)
        {
            if (! skipPast ("-->"))
                return Shape::CutShort;
        }
        else if (rest.rfind ("<![CDATA[", 0) == 0)
        {
            if (! skipPast ("]]>"))
                return Shape::CutShort;
        }
        else if (rest.rfind ("<!", 0) == 0 || rest.rfind ("</", 0) == 0)
        {
            if (rest[1] == '/' && depth > 0)
                --depth;
            if (! skipPast (">"))
                return Shape::CutShort;
        }
        else
        {
            if (++depth > tvy::kMaxStateNesting)
                return Shape::TooDeep;

            // The tag's end is the first '>' outside a quoted attribute value.
            char quote = 0;
            size_t j = i + 1;
            for (; j < text.size(); ++j)
            {
                const char c = text[j];
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }
            if (j == text.size())
                return Shape::CutShort;
            if (text[j - 1] == '/')
                --depth;
            i = j + 1;
        }
    }
    return depth == 0 ? Shape::Whole : Shape::CutShort;
}
} // namespace

namespace tvy
{
const char* whyStateChunkIsRefused (const void* data, int sizeInBytes)
{
    if (sizeInBytes > kMaxStateChunkBytes)
        return "chunk larger than 65536 bytes";
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != kBinaryXmlMagic)
        return nullptr;

    const auto* bytes = static_cast<const char*> (data);
    const auto declared = static_cast<int> (juce::ByteOrder::littleEndianInt (bytes + 4));
    if (declared <= 0)
        return nullptr;
    if (declared > sizeInBytes - 8)
        return "chunk cut short";

    // The parser reads the text only up to its first zero byte.
    std::string_view text (bytes + 8, static_cast<size_t> (declared));
    text = text.substr (0, text.find ('\0'));

    switch (scanXml (text))
    {
        case Shape::TooDeep:  return "elements nested too deeply";
        case Shape::CutShort: return "chunk cut short";
        case Shape::Whole:    break;
    }
    return nullptr;
}
} // namespace tvy
