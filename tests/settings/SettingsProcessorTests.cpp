// Settings reaching the processor through the panel: the quality in the encoder's next packets, the
// settings surviving a project save and restore, and Reset Link against the mock service.

#include "MockSignalingService.h"
#include "SettingsTestSupport.h"
#include "TestUtil.h"

#include "core/TestSeams.h"
#include "ui/ResetLinkConfirmOverlay.h"
#include "ui/SettingsPanel.h"

#include <atomic>
#include <chrono>
#include <numeric>
#include <random>

using namespace settingstest;
using namespace std::chrono_literals;

namespace
{
// The audio road's clock, moved by hand: each block fed counts as exactly its real-time length,
// so the processor never takes the test's fast feeding for an offline render.
std::atomic<int64_t> fakeNowNs { 1000LL * 1000000000LL };
// A plain function, because setAudioClock takes a function pointer; it reads the file-wide atomic
// that only the tests advance, so every FedProcessor shares one clock.
int64_t readFakeClock() { return fakeNowNs.load(); }

// Owns a processor prepared at 48 kHz with 480-sample blocks, i.e. 10 ms per block; the fake clock
// is installed before prepareToPlay and cleared only after releaseResources, so preparing and
// releasing both happen with it in place.
class FedProcessor
{
public:
    FedProcessor()
    {
        tv::testing::setAudioClock (&readFakeClock);
        processor.prepareToPlay (48000.0, 480);
    }
    ~FedProcessor()
    {
        processor.releaseResources();
        tv::testing::setAudioClock (nullptr);
    }

    // Feeds `seconds` of loud noise in 10 ms blocks and returns the sizes of the packets the encoder
    // made from it.
    std::vector<size_t> feedAndCollect (double seconds)
    {
        // 0.2 s gives 20 blocks and 1.0 s gives 100; the cast truncates, so any fraction of a 10
        // ms block is dropped.
        const int blocks = (int) (seconds * 100.0);
        const auto before = processor.audioEngine->getPacketsEncoded();
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 480; ++i)
                    buffer.setSample (ch, i, noise (rng));
            // 10,000,000 ns is 10 ms, the real-time length of one 480-sample block at 48 kHz.
            fakeNowNs += 10000000;
            processor.processBlock (buffer, midi);
        }
        // Two 10 ms blocks make one 20 ms frame, so 100 blocks should add 50 packets; the wait
        // stops 4 short of that, e.g. before = 10 and 100 blocks give 56.
        const auto expected = before + (uint32_t) (blocks / 2) - 4;
        // A timeout is not fatal here; the caller's checks on how many sizes came back catch a
        // short count.
        tvtest::pumpMessagesUntil ([&] { return processor.audioEngine->getPacketsEncoded() >= expected; }, 10000);

        std::vector<size_t> sizes;
        AudioPacket* packet = nullptr;
        // Drains every packet in the queue, including ones encoded before this call's feed began,
        // and deletes each one it pops.
        while (processor.packetQueue->pop (packet))
        {
            sizes.push_back (packet->data.size());
            delete packet;
        }
        return sizes;
    }

    TorvelveyAudioProcessor processor;

private:
    // A fixed seed, so every run feeds the same noise and gets comparable packet sizes.
    std::mt19937 rng { 42 };
    std::uniform_real_distribution<float> noise { -0.5f, 0.5f };
};

// Averages only the later half of the sizes, so the first packets of a run do not count: with 50
// sizes it averages the last 25. Fewer than 4 sizes give 0.0, which fails any lower bound.
double averageOfLastHalf (const std::vector<size_t>& sizes)
{
    if (sizes.size() < 4)
        return 0.0;
    const auto from = sizes.begin() + (long) (sizes.size() / 2);
    return std::accumulate (from, sizes.end(), 0.0) / (double) (sizes.end() - from);
}
} // namespace

TEST (SettingsReachTheProcessor, QualityChoiceSetsTheBitrateOfTheNextPackets)
{
    clearStores();
    FedProcessor fed;
    SettingsPanel panel (fed.processor, [] {});
    panel.setBounds (0, 0, 500, 330);
    panel.refreshFromProcessor();

    struct Case { const char* id; int bitrate; };
    // Good comes first so the first click already differs from the High a new processor starts at,
    // and each later case differs from the one before.
    for (auto c : { Case { "goodButton", 128000 }, { "masterButton", 320000 }, { "highButton", 256000 } })
    {
        click (child<juce::TextButton> (panel, c.id));
        fed.feedAndCollect (0.2); // packets made before the change reached the encoder
        const auto sizes = fed.feedAndCollect (1.0);
        // One second of 10 ms blocks should give about 50 packets; 40 leaves room for packets
        // still in flight.
        ASSERT_GE (sizes.size(), 40u) << c.id;
        // 20 ms frames: bytes per packet = bitrate / 8 / 50. Noise keeps the variable rate near its target.
        const double expected = c.bitrate / 8.0 / 50.0;
        const double measured = averageOfLastHalf (sizes);
        // Worked: Good is 128000 / 8 / 50 = 320 bytes, so its average must lie between 240 and
        // 400; Master is 800 bytes, between 600 and 1000.
        EXPECT_GT (measured, expected * 0.75) << c.id;
        EXPECT_LT (measured, expected * 1.25) << c.id;
    }
    clearStores();
}

TEST (SettingsReachTheProcessor, ChoicesSurviveAProjectSaveAndRestore)
{
    clearStores();
    juce::MemoryBlock saved;
    {
        TorvelveyAudioProcessor processor;
        SettingsPanel panel (processor, [] {});
        panel.setBounds (0, 0, 500, 330);
        panel.refreshFromProcessor();
        click (child<juce::TextButton> (panel, "masterButton"));
        click (child<juce::TextButton> (panel, "beepOnButton"));
        // Id 5 is the choice the restored processor must report as a 350 ms jitter buffer.
        child<juce::ComboBox> (panel, "bufferCombo").setSelectedId (5, juce::sendNotificationSync);
        // Saved while this processor and panel still live; the scope then destroys both, so the
        // restore below runs on a fresh instance.
        processor.getStateInformation (saved);
    }

    TorvelveyAudioProcessor restored;
    EXPECT_EQ (restored.getEncoderBitrate(), 256000) << "a new instance starts at High";
    restored.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (restored.getEncoderBitrate(), 320000);
    EXPECT_TRUE (restored.reconnectBeepEnabled.load());

    // A new panel on the restored processor must light its buttons from the restored state alone,
    // through refreshFromProcessor.
    SettingsPanel panel (restored, [] {});
    panel.refreshFromProcessor();
    EXPECT_TRUE (child<juce::TextButton> (panel, "masterButton").getToggleState());
    EXPECT_TRUE (child<juce::TextButton> (panel, "beepOnButton").getToggleState());
    EXPECT_FALSE (child<juce::TextButton> (panel, "beepOffButton").getToggleState());
    EXPECT_EQ (restored.getJitterBufferMs(), 350);
    EXPECT_EQ (child<juce::ComboBox> (panel, "bufferCombo").getSelectedId(), 5);
    clearStores();
}

TEST (SettingsReachTheProcessor, ResetLinkDeletesTheOldSessionAndTheNextStartUsesTheNewId)
{
    clearStores();
    tvtest::MockSignalingService mock;
    // Points the processor's service calls and certificate checks at the mock; both are reset at
    // the end so later tests do not reach this mock.
    tv::testing::setServiceBaseUrl (mock.baseUrl());
    tv::testing::setCaBundlePath (mock.caFile());
    {
        TorvelveyAudioProcessor processor;
        const auto oldId = processor.studioId;
        ASSERT_TRUE (oldId.isNotEmpty());

        processor.startStreaming();
        // A non-empty listen URL shows the session was set up at the mock, which then holds a
        // token for the old id.
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor.getListenUrl().isNotEmpty(); }, 30000));
        const auto oldToken = mock.session (oldId.toStdString());
        ASSERT_TRUE (oldToken.has_value());

        SettingsPanel panel (processor, [] {});
        panel.setBounds (0, 0, 500, 330);
        int notices = 0;
        panel.onResetLink = [&] { ++notices; };
        click (child<juce::TextButton> (panel, "resetLinkButton"));
        // Reset Link goes through the confirmation overlay: the first click opens it, Continue
        // confirms, and onResetLink must fire exactly once.
        click (child<juce::TextButton> (panel, "continueButton"));
        EXPECT_EQ (notices, 1);

        const auto del = mock.waitForRequest ("DELETE", "/session/" + oldId.toStdString(), 30s);
        ASSERT_TRUE (del.has_value()) << "the old session must be deleted at the service";
        // The delete must carry the old session's token, not a token for the new id.
        EXPECT_EQ (del->header ("X-Session-Token").value_or (""), oldToken->token);
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! mock.session (oldId.toStdString()).has_value(); }, 30000));

        const auto newId = processor.studioId;
        EXPECT_NE (newId, oldId);
        EXPECT_EQ (preferencesStudioId().value_or (""), newId);
        // The new id must be stored both in the preferences file and in the plain studio-ID file.
        EXPECT_EQ (studioIdPlainFile().loadFileAsString().trim(), newId);
        EXPECT_EQ (processor.getConnectionState(), WebRTCState::Disconnected);

        // Clears the requests recorded so far, so the wait below only sees a POST made by the new
        // start.
        mock.clearRequests();
        processor.startStreaming();
        const auto token = mock.waitForRequest ("POST", "/session/control-token", 30s);
        ASSERT_TRUE (token.has_value());
        const auto body = token->json();
        ASSERT_TRUE (body.has_value());
        EXPECT_EQ ((*body)["studioId"].asString(), newId.toStdString());
        // The listen URL must end in the new id, not the old one.
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor.getListenUrl().endsWith ("/listen/" + newId); }, 30000));
        processor.stopStreaming (3, false);
    }
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
    tv::testing::setCaBundlePath ({});
    clearStores();
}

TEST (SettingsReachTheProcessor, BeepChoiceDecidesWhetherTheNextConnectingListenerBeeps)
{
    clearStores();
    FedProcessor fed;
    auto& p = fed.processor;
    ASSERT_NE (p.webrtcManager, nullptr);
    SettingsPanel panel (p, [] {});
    panel.setBounds (0, 0, 500, 330);
    panel.refreshFromProcessor();

    // Silence in, then a listener connects: what the host hears in the next blocks.
    auto peakAfterConnect = [&]
    {
        // Calls the manager's connect handler directly, with no service involved; 30 blocks of
        // silence are then 300 ms of host output.
        p.webrtcManager->onListenerConnected ("listener-1");
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        float peak = 0.0f;
        for (int b = 0; b < 30; ++b)
        {
            buffer.clear();
            fakeNowNs += 10000000;
            p.processBlock (buffer, midi);
            // The input is cleared before every block, so any non-zero sample in the output comes
            // from the processor itself.
            peak = juce::jmax (peak, buffer.getMagnitude (0, 480));
        }
        return peak;
    };

    click (child<juce::TextButton> (panel, "beepOnButton"));
    EXPECT_GT (peakAfterConnect(), 0.1f) << "the beep plays after ON";
    click (child<juce::TextButton> (panel, "beepOffButton"));
    // Compared exactly to 0.0: with the beep off, the silent input must come back fully silent.
    EXPECT_EQ (peakAfterConnect(), 0.0f) << "no beep after OFF";
    clearStores();
}

TEST (SettingsReachTheProcessor, BufferChoiceTravelsInTheNextOfferUpload)
{
    clearStores();
    tvtest::MockSignalingService mock;
    tv::testing::setServiceBaseUrl (mock.baseUrl());
    tv::testing::setCaBundlePath (mock.caFile());
    {
        TorvelveyAudioProcessor processor;
        SettingsPanel panel (processor, [] {});
        panel.setBounds (0, 0, 500, 330);
        panel.refreshFromProcessor();
        processor.startStreaming();
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor.getListenUrl().isNotEmpty(); }, 30000));

        // The buffer is changed only after streaming has started, so the offer has to pick up the
        // new value rather than the one streaming began with.
        child<juce::ComboBox> (panel, "bufferCombo").setSelectedId (6, juce::sendNotificationSync);
        EXPECT_EQ (processor.getJitterBufferMs(), 500);

        const auto sid = processor.studioId.toStdString();
        // The new listener is what makes the processor upload an offer; readOffer is polled until
        // that offer appears at the mock.
        const auto listener = mock.addListener (sid);
        std::optional<tvtest::ListenerOffer> offer;
        tvtest::pumpMessagesUntil ([&] { return (offer = mock.readOffer (sid, listener, 0)).has_value(); }, 30000);
        ASSERT_TRUE (offer.has_value()) << "no offer uploaded";
        EXPECT_EQ (offer->bufferMs.asInt(), 500) << offer->bufferMs.dump();
        processor.stopStreaming (3, false);
    }
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
    tv::testing::setCaBundlePath ({});
    clearStores();
}
