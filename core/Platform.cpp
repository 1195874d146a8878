#include "core/Platform.h"

namespace tvy::platform
{
juce::String platformUuid()
{
    for (const char* path : { "/etc/machine-id", "/var/lib/dbus/machine-id" })
    {
        const juce::File file (path);
        if (! file.existsAsFile())
            continue;
        const auto text = file.loadFileAsString().trim();
        if (text.isNotEmpty())
            return text;
    }
    return {};
}

int processTranslated()
{
    return 0;
}
} // namespace tvy::platform
