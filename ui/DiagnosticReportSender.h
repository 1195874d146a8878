#pragma once

// The diagnostic report's one HTTPS POST to the service's support endpoint, through libcurl with
// peer verification against the signaling client's trust store, no redirect followed and no retry.
// Blocking: the settings panel calls it on its sender thread, and ends it early through
// `shouldAbort` (checked every few tens of milliseconds, in a name lookup too) when the panel goes.

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

namespace tv::ui
{
struct DiagnosticSendResult
{
    bool accepted = false;   // 2xx with a JSON object in the body, nothing else
    juce::String textToCopy; // the service's "reference" when it gave one, else the report code
    long status = -1;        // HTTP status, -1 when the transfer failed
    juce::String detail;     // why it failed (for the log), empty when accepted
};

DiagnosticSendResult postDiagnosticReport (const std::string& url, const std::string& body,
                                           const juce::String& reportCode, const std::function<bool()>& shouldAbort = {});
} // namespace tv::ui

namespace tv::testing
{
// Replaces the connect and whole-transfer time-outs (0: back to 10 s and 30 s).
void setDiagnosticTimeoutsMs (long connectMs, long totalMs);
} // namespace tv::testing
