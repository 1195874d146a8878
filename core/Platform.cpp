/*
 * Reads the machine id from the first listed file that exists and holds non-blank text, trimmed.
 * The list of paths is shared state guarded by a mutex, and the testing hooks replace or restore
 * it.
 */
#include "core/Platform.h"
#include "core/TestSeamsCore.h"

#include <mutex>

namespace
{
std::mutex& machineIdPathsMutex()
{
    static std::mutex m;
    return m;
}

juce::StringArray defaultMachineIdPaths()
{
    return { "/etc/machine-id", "/var/lib/dbus/machine-id" };
}

juce::StringArray& machineIdPaths()
{
    static juce::StringArray paths = defaultMachineIdPaths();
    return paths;
}
} // namespace

namespace tvy::platform
{
juce::String platformUuid()
{
    juce::StringArray paths;
    {
        std::lock_guard<std::mutex> lock (machineIdPathsMutex());
        // The list is copied under the lock so that the file reads run without holding it while a
        // test swaps the list.
        paths = machineIdPaths();
    }

    for (const auto& path : paths)
    {
        const juce::File file (path);
        if (! file.existsAsFile())
            continue;
        const auto text = file.loadFileAsString().trim();
        if (text.isNotEmpty())
            return text;
    }
    // Empty when no file yields text, which makes the derived studio id empty too.
    return {};
}

int processTranslated()
{
    return 0;
}
} // namespace tvy::platform

namespace tv::testing
{
void setMachineIdPaths (const juce::StringArray& paths)
{
    std::lock_guard<std::mutex> lock (machineIdPathsMutex());
    machineIdPaths() = paths;
}

void resetMachineIdPaths()
{
    std::lock_guard<std::mutex> lock (machineIdPathsMutex());
    machineIdPaths() = defaultMachineIdPaths();
}
} // namespace tv::testing
