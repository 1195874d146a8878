#include "core/StateChunkCheck.h"

#include <juce_core/juce_core.h>

#include <string>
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

// The text as the parser reads it: decoded as juce::String decodes UTF-8 (an overlong form of '<' or
// '&' is that character to the parser) and ended by the first zero character. Anything beyond ASCII
// becomes one byte above it, which none of the checks below looks for.
std::string parsedText (const char* utf8, int length)
{
    const auto decoded = juce::String::fromUTF8 (utf8, length);
    std::string text;
    text.reserve (static_cast<size_t> (length));
    for (auto p = decoded.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        text.push_back (c < 0x80 ? static_cast<char> (c) : '\x80');
    }
    return text;
}

bool startsWith (std::string_view text, size_t at, std::string_view prefix)
{
    return text.compare (at, prefix.size(), prefix) == 0;
}

// A character reference: "&#" and decimal digits, or "&#x" and hex digits, then ';'.
bool isCharacterReference (std::string_view text, size_t at)
{
    const auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };
    const auto isHexDigit = [&] (char c) { return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    size_t i = at + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    i += hex ? 1 : 0;
    const auto first = i;
    while (i < text.size() && (hex ? isHexDigit (text[i]) : isDigit (text[i])))
        ++i;
    return i > first && i < text.size() && text[i] == ';';
}

// The parser expands the entities a document type declares, recursively and without limit. These
// rules hold for the whole text, comments included, so that nothing the parser skips or recovers
// from differently than a scan does can hide a declaration or a reference: no '<!' but a comment's
// or a CDATA section's, and no '&' but XML's five predefined entities and character references.
// The state never needs more.
const char* whyMarkupIsRefused (std::string_view text)
{
    int tags = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '<')
        {
            // Each level the parser descends starts at a '<': counting them bounds its recursion
            // whatever it makes of the text between them.
            if (++tags > tvy::kMaxStateTags)
                return "too many tags";
            if (startsWith (text, i, "<!") && ! startsWith (text, i, "<!--") && ! startsWith (text, i, "<![CDATA["))
                return "DOCTYPE or other declaration";
        }
        else if (text[i] == '&')
        {
            const bool predefined = startsWith (text, i, "&amp;") || startsWith (text, i, "&lt;") || startsWith (text, i, "&gt;")
                                 || startsWith (text, i, "&quot;") || startsWith (text, i, "&apos;");
            if (! predefined && ! (startsWith (text, i, "&#") && isCharacterReference (text, i)))
                return "entity reference other than the predefined ones";
        }
    }
    return nullptr;
}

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

    const auto text = parsedText (bytes + 8, declared);
    switch (scanXml (text))
    {
        case Shape::TooDeep:  return "elements nested too deeply";
        case Shape::CutShort: return "chunk cut short";
        case Shape::Whole:    break;
    }
    return whyMarkupIsRefused (text);
}
} // namespace tvy
