#pragma once

// What a diagnostic report says: its code and its JSON body, gathered on the message thread.

#include <juce_core/juce_core.h>

#include "core/WebRTCState.h"

class TorvelveyAudioProcessor;

namespace tv::ui
{
// "DIAG-YYYYMMDD-XXXX": today's UTC date and four characters from the unambiguous alphabet, drawn
// from OpenSSL's generator (the code is the user's handle with support, so it must not repeat).
juce::String makeDiagnosticReportCode();

// The alphabet of the code's last four characters (no I, O, 0 or 1).
extern const char* const kReportCodeAlphabet;

juce::String connectionStateWord (WebRTCState state);

// The report as one line of JSON, its keys in their fixed order.
juce::String buildDiagnosticReportBody (const TorvelveyAudioProcessor& processor, const juce::String& reportCode,
                                        const juce::String& logTail);

// Texts a report's log tail must never show: the session control token and any other secret the
// processor holds.
juce::StringArray diagnosticSecrets (const TorvelveyAudioProcessor& processor);
} // namespace tv::ui
