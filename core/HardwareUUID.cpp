/*
 * Turns the machine's platform UUID into a studio id. The fixed salt and then the UUID's UTF-8
 * bytes are hashed with SHA-256, and the first 16 digest bytes are written as lower-case hex with
 * dashes.
 */
#include "core/HardwareUUID.h"
#include "core/Platform.h"

#include <juce_cryptography/juce_cryptography.h>

namespace
{
// 22 bytes, hashed without terminator. Changing it changes every studio's listen link.
constexpr char kStudioIdSalt[] = "torvel-vey-studio-2024";
static_assert (sizeof (kStudioIdSalt) - 1 == 22, "the salt is 22 bytes");
} // namespace

namespace tvy
{
juce::String deriveStudioIdFromPlatformUuid (const juce::String& platformUuid)
{
    if (platformUuid.isEmpty())
        return {};

    juce::MemoryBlock input (kStudioIdSalt, sizeof (kStudioIdSalt) - 1);
    const char* utf8 = platformUuid.toRawUTF8();
    input.append (utf8, std::strlen (utf8));

    const auto digest = juce::SHA256 (input).getRawData();
    const auto* bytes = static_cast<const juce::uint8*> (digest.getData());

    juce::String result;
    for (int i = 0; i < 16; ++i)
    {
        // Dashes go before bytes 4, 6, 8 and 10. That gives groups of 4, 2, 2, 2 and 6 bytes,
        // which is 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            result << "-";
        result << juce::String::toHexString (bytes[i]).paddedLeft ('0', 2);
    }
    return result;
}

juce::String getHardwareDerivedStudioId()
{
    return deriveStudioIdFromPlatformUuid (platform::platformUuid());
}
} // namespace tvy
