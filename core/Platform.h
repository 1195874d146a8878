#pragma once

#include <juce_core/juce_core.h>

namespace tvy::platform
{
// The machine's stable identifier: /etc/machine-id, then /var/lib/dbus/machine-id; empty when neither
// can be read. Stands in for the platform UUID that macOS keeps in its I/O registry.
juce::String platformUuid();

// Whether the host runs under binary translation; Linux hosts never do, so 0.
int processTranslated();
} // namespace tvy::platform
