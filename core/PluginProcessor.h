#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include "core/AudioEngine.h"
#include "core/SessionRoad.h"
#include "core/WebRTCState.h"
#include "signaling/SignalingClient.h"
#include "webrtc/WebRTCManager.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tv::update
{
struct NewerVersion;
}

// Threads: the host's message thread creates and destroys the processor and makes every call of
// the editor and the settings panel; the audio thread runs the audio path; the components' threads
// reach it only through the handlers of SessionEvents.cpp. Start and Stop return at once: their
// network work (the session token, the DTLS key, the session DELETE) runs in order on the session
// thread "TorvelVeyRoad" (ProcessorSessionRoad.cpp), which the processor owns and joins.
class TorvelveyAudioProcessor : public juce::AudioProcessor
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void streamingStateChanged (WebRTCState state) = 0;
        virtual void listenUrlChanged (const juce::String& url) = 0;
    };

    TorvelveyAudioProcessor();
    ~TorvelveyAudioProcessor() override;

    //==============================================================================
    // Host-facing shell
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // Read-outs and actions for the editor and the settings panel (message thread)
    WebRTCState getConnectionState() const { return connectionState.load(); }
    juce::String getListenUrl() const { return listenUrl; }
    juce::String getWorkerBaseUrl() const;
    juce::String getLastStreamingErrorMessage() const { return lastStreamingError; }
    juce::String getUpdateMessage() const { return updateMessage; }
    juce::String getUpdateDownloadUrl() const { return updateDownloadUrl; }
    int isProcessTranslated() const;
    void clearRecoverableStreamingError();
    void addStreamingListener (Listener* listener);
    void removeStreamingListener (Listener* listener);

    void startStreaming();
    void stopStreaming (long httpTimeoutSeconds, bool async);
    void resetStudioId();
    void applyPendingProjectState();

    // Read-outs and setters that go through the components; 0 or false while a component is missing.
    int getConnectedListenerCount() const;
    int getRegisteredListenerCount() const;
    int getNotListeningCount() const;
    int getAnsweredListenerCount() const;
    bool isSignalingUnreachable() const;
    int getJitterBufferMs() const;
    void setJitterBufferMs (int ms);
    void sendBufferUpdateToWorker (int ms);

    int getEncoderBitrate() const { return encoderBitrate.load(); }
    void setEncoderBitrate (int bitsPerSecond);
    void setStreamingGain (float db);

    //==============================================================================
    // Studio identifier
    static juce::File getStudioIdPlainTextFile();
    void loadOrCreateStudioId();
    void persistStudioId();

    // Streaming lock
    static juce::File getStreamingLockFile();
    bool acquireStreamingLock (juce::String& holderHost);
    void refreshStreamingLock();
    void releaseStreamingLock();

    // The process-wide claim: at most one instance streams per host process.
    static std::atomic<TorvelveyAudioProcessor*> sActiveStreamingInstance;

    //==============================================================================
    // Components, declared before every other member so that they are released after them. The
    // audio engine is made first and released last; the signaling client and the WebRTC manager
    // go between the engine and the packet queue, which is released first of the four.
    std::unique_ptr<AudioEngine> audioEngine { std::make_unique<AudioEngine>() };
    std::unique_ptr<SignalingClient> signalingClient;
    std::unique_ptr<WebRTCManager> webrtcManager;
    std::unique_ptr<LockFreeQueue<AudioPacket*>> packetQueue;

    //==============================================================================
    // Members that the editor, the settings panel and the diagnostic report read or write directly.
    std::atomic<bool> lockHeld { false };
    std::atomic<int64_t> lockRefreshedAtMs { 0 };
    juce::ApplicationProperties appProperties;
    juce::String studioId;
    std::atomic<bool> studioIdFromProjectPending { false };
    std::atomic<bool> updateAvailable { false };
    std::atomic<bool> updateRequired { false };
    // What the latest update check came to: the settings panel says "You are up to date." only after a
    // reply said so. Set on the message thread (posted by the update-check thread).
    enum class UpdateCheckState { notAnswered, upToDate, failed };
    std::atomic<UpdateCheckState> updateCheckState { UpdateCheckState::notAnswered };
    juce::String latestVersion, updateMessage, updateDownloadUrl;

    std::atomic<bool> pendingAutoStart { false };
    std::atomic<int> encoderBitrate { 256000 };
    std::atomic<bool> reconnectBeepEnabled { false };
    std::atomic<bool> muted { false };
    std::atomic<bool> inStandby { false };
    std::atomic<int64_t> streamingStartedMs { 0 };
    std::atomic<int64_t> standbySinceMs { 0 };
    std::atomic<bool> autoCloseTriggered { false };
    std::atomic<bool> autoClosedNotice { false };
    std::atomic<int64_t> beepRequestedAtMs { 0 };

    // Audio path read-outs
    std::atomic<bool> fasterThanRealtime { false };
    std::atomic<int> speedRatioX10 { 0 };
    std::atomic<float> streamingGainLinear { 1.0f };
    std::atomic<float> streamingGainDb { 0.0f };
    // Largest stream peak (after the gain, before the mute) since the editor last took it: the audio
    // thread raises it, the editor takes it and leaves 0 (takeBlockPeak), so no block's peak is
    // missed between two of its ticks.
    std::atomic<float> blockPeakL { 0.0f };
    std::atomic<float> blockPeakR { 0.0f };
    // Message thread: the peak since the last take, reset to 0.
    static float takeBlockPeak (std::atomic<float>& peak) { return peak.exchange (0.0f); }

    // Audio path state: the stream copy, the speed windows and the beep, touched by the audio thread
    // only (beepSamplesRemaining is atomic so it can be watched from elsewhere).
    juce::AudioBuffer<float> scratchBuffer;
    // The stream's gain as applied: follows the knob and the mute (0) in a short linear ramp, so
    // that neither clicks; the host's own audio never sees it.
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> streamGainRamp { 1.0f };
    double rateWindowAudioSeconds = 0.0;
    int64_t rateWindowStartTicks = 0;
    int fastWindowCount = 0;
    int slowWindowCount = 0;
    std::atomic<int> beepSamplesRemaining { 0 };
    int beepTotalSamples = 0;
    double beepPhase = 0.0;

private:
    void notifyState (WebRTCState state);
    void notifyListenUrl (const juce::String& url);
    void releaseClaim();
    void writeStreamingLockRecord (int64_t nowMs);

    // Session events: handlers of the signaling client's, the WebRTC manager's and the engine's callbacks.
    int handlePollInterval();
    void handleStandbyChanged (bool standby);
    void handleListenerConnected (const std::string& listenerId);
    void handleStateChanged (WebRTCState state);
    void handleSessionCreated (const juce::String& link);
    void handleNewListener (const juce::String& listenerId);
    void handleListenerAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                               const juce::StringArray& candidates);
    void handleSignalingError (const juce::String& code);

    // The session road (ProcessorSessionRoad.cpp). Start's and Stop's network work runs on
    // sessionRoad's thread in the order of the clicks; what it opens reaches the message thread as a
    // posted message tied to the session generation, so a later click makes it do nothing. Every
    // session the road opens at the service stays in its books until a teardown deletes it by its own
    // id and token (or gives the DELETE up with a log line); a teardown keeps only the session that a
    // start still wanted reuses.
    // The tasks get the signaling client's address when they are posted: it outlives the road's thread.
    void openSessionOnRoad (uint64_t generation, const juce::String& id, SignalingClient* client, int retryDelayMs);
    void sessionOpened (uint64_t generation, const juce::String& id, const std::string& certPem, const std::string& keyPem);
    void tearDownOnRoad (long httpTimeoutSeconds, const juce::String& keep);
    void deleteSessionOnRoad (const juce::String& id, long httpTimeoutSeconds);
    void checkForLateDelete (uint64_t generation, const juce::String& id, SignalingClient* client, int lastDelayMs);
    void noteTokenOnRoad (const juce::String& id, const juce::String& header);
    void postSessionTrouble (uint64_t generation, const juce::String& code);
    bool isSessionWanted (uint64_t generation) const;
    juce::String wantedSessionId() const; // the id of the start still wanted, else empty
    void postTeardown (long httpTimeoutSeconds, const juce::String& keep = {});
    void retryRoadStart();

    SessionRoad sessionRoad;
    // Set when the processor is destroyed: a session DELETE not sent by the first is given up, one
    // sent but not answered by the second too (both with a log line).
    std::atomic<int64_t> unsentDeleteDeadlineMs { std::numeric_limits<int64_t>::max() };
    std::atomic<int64_t> unansweredDeleteDeadlineMs { std::numeric_limits<int64_t>::max() };
    std::atomic<bool> sessionWanted { false }; // from a start until the next stop
    mutable std::mutex wantedMutex;            // guards wantedId
    juce::String wantedId;                     // the id of the last start, read by the road's teardown
    bool sessionOnRoad = false;                // message thread: a start's work went to the road since the last stop
    bool roadRetryPending = false;             // message thread: a retry of a refused road start is scheduled
    juce::String keepOnRoadId;                 // message thread: set while a start stops the session it reuses

    // The session thread's own state; only tasks on that thread (or the destructor, after draining
    // it) touch it.
    struct LateDelete
    {
        juce::String header;   // the token the DELETE carried: it removes only a session that still has it
        int64_t sinceMs = 0;   // when the DELETE went without a reply
    };
    struct RoadState
    {
        std::set<juce::String> opened;               // sessions the road opened (or may have) and not deleted
        std::map<juce::String, juce::String> tokens; // the last token header the service gave per id
        std::map<juce::String, LateDelete> lateDeletes; // DELETEs without a reply that may still land
        std::string certPem, keyPem;                 // the DTLS certificate, made once on this thread
    } road;

    // Update check: the thread, and what its posted result does on the message thread.
    void startUpdateCheck();
    void applyUpdateResult (const tv::update::NewerVersion& newer);

    juce::ListenerList<Listener> streamingListeners;

    std::thread versionCheckThread;
    std::atomic<bool> shuttingDown { false };
    std::shared_ptr<std::atomic<bool>> aliveToken = std::make_shared<std::atomic<bool>> (true);

    juce::String lastStreamingError;
    juce::String listenUrl;
    std::atomic<WebRTCState> connectionState { WebRTCState::Disconnected };

    std::shared_ptr<std::atomic<bool>> autoCloseAliveToken = std::make_shared<std::atomic<bool>> (true);
    std::shared_ptr<std::atomic<uint64_t>> sessionGeneration = std::make_shared<std::atomic<uint64_t>> (0);

    double sampleRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelveyAudioProcessor)
};

// Gain conversion shared by the setter and the project restore: clamps to -60..+12 dB (a value that
// is not finite counts as 0 dB); -59 dB or lower is silence.
struct StreamingGain
{
    float db;
    float linear;
};
StreamingGain streamingGainFromDb (float db);
