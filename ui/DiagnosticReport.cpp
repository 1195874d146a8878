/*
 * Gathers what a support report needs from the processor. makeDiagnosticReportCode combines the
 * UTC date with four random characters. connectionStateWord turns the state into the user-facing
 * word that the body also uses. buildDiagnosticReportBody writes one JSON object by concatenation,
 * quoting every text through juce::JSON. diagnosticSecrets collects the session token and the
 * cached TURN credentials for redacting the log tail, copying the cache under the manager's
 * turnCacheMutex.
 */
#include "ui/DiagnosticReport.h"

#include "core/PluginProcessor.h"
#include "webrtc/WebRTCManager.h"
#include "ui/SettingsLinks.h"

#include <openssl/rand.h>

#include <ctime>

namespace tv::ui
{
// Thirty-two characters, so four of them give 32^4 = 1,048,576 possible codes per day.
const char* const kReportCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

juce::String makeDiagnosticReportCode()
{
    const std::time_t now = std::time (nullptr);
    std::tm utc {};
    ::gmtime_r (&now, &utc);
    char date[16] = {};
    // Eight digits plus the terminator fit easily in the 16-byte buffer.
    std::strftime (date, sizeof (date), "%Y%m%d", &utc);

    unsigned char random[4] = {};
    juce::String suffix;
    if (RAND_bytes (random, static_cast<int> (sizeof (random))) == 1)
    {
        // 256 is a multiple of 32, so taking each byte modulo 32 favours no character.
        for (auto b : random)
            suffix << kReportCodeAlphabet[b % 32];
    }
    else
    {
        // Without a secure source the code still identifies the day; support can match it by time.
        suffix = "XXXX";
    }
    // Always 18 characters: "DIAG-" (5), the 8-digit date, a hyphen and the 4-character suffix.
    return "DIAG-" + juce::String (date) + "-" + suffix;
}

juce::String connectionStateWord (WebRTCState state)
{
    // There is no default case, so an added enumerator can draw a compiler warning; a value
    // outside the enumerators falls through to "Unknown".
    switch (state)
    {
        case WebRTCState::Disconnected: return "Disconnected";
        // Waiting for listeners is shown to the user as "Connecting".
        case WebRTCState::WaitingForListeners: return "Connecting";
        case WebRTCState::Live: return "Connected";
        case WebRTCState::Error: return "Error";
    }
    return "Unknown";
}

namespace
{
juce::String jsonText (const juce::String& text)
{
    // Turns the text into a quoted, escaped JSON string literal, so it can be spliced straight
    // into the body.
    return juce::JSON::toString (juce::var (text));
}
} // namespace

juce::String buildDiagnosticReportBody (const TorvelveyAudioProcessor& processor, const juce::String& reportCode,
                                        const juce::String& logTail)
{
    const auto state = processor.getConnectionState();
    juce::String out;
    // Texts go through jsonText, while numbers are written raw.
    out << "{\"reportCode\":" << jsonText (reportCode)
        << ",\"machineId\":" << jsonText (processor.studioId)
        << ",\"machineName\":" << jsonText (juce::SystemStats::getDeviceDescription())
        << ",\"os\":" << jsonText (juce::SystemStats::getOperatingSystemName())
        << ",\"pluginVersion\":" << jsonText (pluginVersionText())
        << ",\"dawName\":" << jsonText (juce::String (juce::PluginHostType().getHostDescription()))
        << ",\"pluginFormat\":" << jsonText (juce::AudioProcessor::getWrapperTypeDescription (processor.wrapperType))
        << ",\"translated\":" << juce::String (processor.isProcessTranslated())
        << ",\"sampleRate\":" << juce::String (processor.getSampleRate())
        << ",\"bufferSize\":" << juce::String (processor.getBlockSize())
        << ",\"connectionState\":" << jsonText (connectionStateWord (state))
        << ",\"connectedListeners\":" << juce::String (processor.getConnectedListenerCount())
        << ",\"connected\":" << (state == WebRTCState::Live ? "true" : "false")
        << ",\"lastError\":" << jsonText (processor.getLastStreamingErrorMessage())
        << ",\"logTail\":" << jsonText (logTail) << "}";
    return out;
}

juce::StringArray diagnosticSecrets (const TorvelveyAudioProcessor& processor)
{
    juce::StringArray secrets;
    if (processor.signalingClient != nullptr)
    {
        const auto header = processor.signalingClient->getSessionControlHeader();
        // Takes everything after the header's first colon, trimmed. A header with no colon yields
        // empty text and adds no secret.
        const auto token = header.fromFirstOccurrenceOf (":", false, false).trim();
        if (token.isNotEmpty())
            secrets.add (token);
    }

    // The cached TURN list: its user names and credentials by value, wherever a line may quote them.
    if (processor.webrtcManager != nullptr)
    {
        std::string turnJson;
        {
            // Only the copy is made under the lock; the parsing below runs after the lock is
            // released.
            std::lock_guard<std::mutex> lock (processor.webrtcManager->turnCacheMutex);
            turnJson = processor.webrtcManager->turnCache;
        }
        const auto servers = juce::JSON::parse (juce::String::fromUTF8 (turnJson.data(), (int) turnJson.size()));
        // A cache that isn't a JSON array yields no TURN secrets.
        if (auto* list = servers.getArray())
            for (const auto& server : *list)
                for (auto* key : { "username", "credential" })
                    if (server.hasProperty (key) && server[key].toString().isNotEmpty())
                        secrets.addIfNotAlreadyThere (server[key].toString());
    }
    return secrets;
}
} // namespace tv::ui
