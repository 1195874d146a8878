// The processor's side of the update check: it starts the checking thread at the end of its
// construction (the destructor sets `shuttingDown` and joins it) and applies a reported newer version
// on the message thread.

#include "core/PluginProcessor.h"
#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "core/ThreadStart.h"
#include "core/UpdateCheck.h"

void TorvelveyAudioProcessor::startUpdateCheck()
{
    auto check = [this, token = aliveToken, step = tv::update::waitStep()]
    {
        tv::update::LoopHooks hooks;
        hooks.sleepStep = step;
        // Only shuttingDown and the base URL are read here; the processor changes on the message thread.
        hooks.fetch = [this] { return tv::update::fetchVersionReply (tv::serviceBaseUrl(), shuttingDown); };
        hooks.postNewer = [this, token] (const tv::update::NewerVersion& newer)
        {
            juce::MessageManager::callAsync ([this, token, newer]
                                             {
                                                 if (token->load())
                                                     applyUpdateResult (newer);
                                             });
        };
        const auto postState = [this, token] (UpdateCheckState state)
        {
            juce::MessageManager::callAsync ([this, token, state]
                                             {
                                                 if (token->load())
                                                     updateCheckState = state;
                                             });
        };
        hooks.postUpToDate = [postState] { postState (UpdateCheckState::upToDate); };
        hooks.postFailed = [postState] { postState (UpdateCheckState::failed); };
        tv::update::runCheckLoop (shuttingDown, hooks);
    };

    // A thread the system refuses costs only the update check: the processor works on without it.
    const auto failure = tv::startThread (versionCheckThread, "TorvelVeyUpdate", std::move (check));
    if (! failure.empty())
        sl_log_error ("Update check: thread could not be started (" + juce::String (failure) + ")");
}

void TorvelveyAudioProcessor::applyUpdateResult (const tv::update::NewerVersion& newer)
{
    updateAvailable = true;
    updateRequired = newer.required;
    updateMessage = newer.message;
    updateDownloadUrl = newer.downloadUrl;
    latestVersion = newer.latestVersion;

    if (newer.required && connectionState.load() != WebRTCState::Disconnected)
    {
        lastStreamingError = "Update required to keep streaming.";
        stopStreaming (3, true);
    }

    notifyState (connectionState.load());
}
