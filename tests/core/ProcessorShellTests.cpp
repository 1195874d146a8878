// The processor's host-facing shell and its start/stop refusals: buses and layouts, programs, the
// listener list, clearing a recoverable error, and the in-process claim beside the lock file.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TestUtil.h"
#include "core/TestSeamsCore.h"

using namespace coretest;
using Set = juce::AudioChannelSet;

namespace
{
// Checks the processor's host-facing surface and its rules for starting and stopping streaming.
// Each test drives a processor directly. `startStreaming` takes a process-wide static claim
// (`sActiveStreamingInstance`) and writes a lock file holding this process's pid. `stopStreaming`
// gives both back and tells each listener first the state, then an empty link. `RecordingListener`
// collects those notifications as strings, so whole sequences can be compared, and the fixture
// clears the stores around every test. Parameterised tables cover the bus layouts and the refusals
// caused by a lock file that another process holds.
class ShellFixture : public ::testing::Test
{
protected:
    void SetUp() override { clearStores(); }
    void TearDown() override
    {
        // The claim is a static shared by every instance, so a pointer left behind would make the
        // next test's start fail as a second instance. This is why each test that starts streaming
        // also stops it.
        EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr) << "a test left the claim taken";
        clearStores();
    }
};

// Builds the same "state:<number>" text that the recorded events hold, so expected lists can be
// written without hard-coding enum values.
juce::String stateText (WebRTCState s)
{
    return "state:" + juce::String (static_cast<int> (s));
}
} // namespace

//==============================================================================
TEST_F (ShellFixture, PresentsAStereoEffectWithoutMidiParametersOrTail)
{
    TorvelveyAudioProcessor p;
    EXPECT_EQ (p.getName(), "Torvel Vey");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.getParameters().isEmpty());
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());

    // There is exactly one bus each way, so index 0 below is the only input bus and the only
    // output bus.
    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getDefaultLayout(), Set::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), Set::stereo());
    EXPECT_TRUE (p.getBus (true, 0)->isEnabledByDefault());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabledByDefault());
    // Two channels each way follow from the single stereo bus on each side being enabled by
    // default.
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
}

// One row of the layout table: what to request on each side and whether the processor should
// accept it. The optionals let a row leave a side with no bus at all, which differs from a
// disabled bus.
struct LayoutCase
{
    const char* name;
    std::optional<Set> in;  // nullopt: no input bus at all
    std::optional<Set> out; // nullopt: no output bus at all
    bool accepted;
};

class BusLayouts : public ShellFixture, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P (BusLayouts, OnlyStereoInAndOutIsAccepted)
{
    const auto& c = GetParam();
    TorvelveyAudioProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    // An absent optional adds nothing, so that side of the layout has zero buses instead of one
    // disabled bus.
    if (c.in)
        layout.inputBuses.add (*c.in);
    if (c.out)
        layout.outputBuses.add (*c.out);

    // `isBusesLayoutSupported` is asked directly, so rows without a bus can be judged without
    // going through the framework's bus-count checks.
    EXPECT_EQ (p.isBusesLayoutSupported (layout), c.accepted);

    // `setBusesLayout` is only tried when both sides have a bus, to match the processor's one bus
    // each way. In the accepted row the result is still stereo because stereo was what was set.
    if (c.in && c.out)
    {
        // Through the framework's own path too: a refused layout leaves the stereo one in place.
        EXPECT_EQ (p.setBusesLayout (layout), c.accepted);
        EXPECT_EQ (p.getBus (true, 0)->getCurrentLayout(), Set::stereo());
        EXPECT_EQ (p.getBus (false, 0)->getCurrentLayout(), Set::stereo());
    }
}

// Only the first row is accepted. Mono, disabled, missing, multichannel and two discrete channels
// are all refused, even though discrete has the same channel count as stereo. Each row's name
// becomes its test name.
INSTANTIATE_TEST_SUITE_P (Table, BusLayouts,
    ::testing::Values (
        LayoutCase { "StereoStereo", Set::stereo(), Set::stereo(), true },
        LayoutCase { "MonoIn", Set::mono(), Set::stereo(), false },
        LayoutCase { "MonoOut", Set::stereo(), Set::mono(), false },
        LayoutCase { "MonoMono", Set::mono(), Set::mono(), false },
        LayoutCase { "DisabledIn", Set::disabled(), Set::stereo(), false },
        LayoutCase { "DisabledOut", Set::stereo(), Set::disabled(), false },
        LayoutCase { "NoInputBus", std::nullopt, Set::stereo(), false },
        LayoutCase { "NoOutputBus", Set::stereo(), std::nullopt, false },
        LayoutCase { "Surround", Set::create5point1(), Set::create5point1(), false },
        LayoutCase { "StereoToQuad", Set::stereo(), Set::quadraphonic(), false },
        LayoutCase { "Lcr", Set::createLCR(), Set::createLCR(), false },
        LayoutCase { "TwoDiscrete", Set::discreteChannels (2), Set::discreteChannels (2), false }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ShellFixture, OneUnnamedProgramThatNothingChanges)
{
    TorvelveyAudioProcessor p;
    EXPECT_EQ (p.getNumPrograms(), 1);
    // Indices below, at and far beyond the single program all leave program 0 current with an
    // empty name, so renaming has no effect either.
    for (int index : { -1, 0, 1, 5, 1000 })
    {
        p.setCurrentProgram (index);
        p.changeProgramName (index, "renamed");
        EXPECT_EQ (p.getCurrentProgram(), 0);
        EXPECT_EQ (p.getProgramName (index), "");
    }
}

TEST_F (ShellFixture, ReadOutsStartAtTheirInitialValues)
{
    TorvelveyAudioProcessor p;
    EXPECT_EQ (p.getConnectionState(), WebRTCState::Disconnected);
    EXPECT_EQ (p.getListenUrl(), "");
    EXPECT_EQ (p.getLastStreamingErrorMessage(), "");
    EXPECT_EQ (p.getUpdateMessage(), "");
    EXPECT_EQ (p.getUpdateDownloadUrl(), "");
    // `isProcessTranslated` reads 0 in a test run; the same value appears as rosetta=0 in the
    // banner below.
    EXPECT_EQ (p.isProcessTranslated(), 0);
    EXPECT_EQ (p.getEncoderBitrate(), 256000);
    // Only the scheme and the missing trailing slash are checked, not the exact base URL.
    EXPECT_TRUE (p.getWorkerBaseUrl().startsWith ("https://"));
    EXPECT_FALSE (p.getWorkerBaseUrl().endsWith ("/"));
    // A new instance already has a non-empty studio identifier before any project is restored.
    EXPECT_FALSE (p.studioId.isEmpty());
}

TEST_F (ShellFixture, BannerNamesVersionRosettaHostAndFormat)
{
    // The capture is created before the processor so that the banner written by the constructor is
    // caught.
    tvtest::LoggerCapture logger;
    TorvelveyAudioProcessor p;
    const auto expectedStart = "[Torvel Vey] === Torvel VEY v1.0.21 | " + juce::SystemStats::getOperatingSystemName() + " | ";
    const auto expectedEnd = " | rosetta=0 | host=" + juce::String (juce::PluginHostType().getHostDescription())
                           + " | format=" + juce::AudioProcessor::getWrapperTypeDescription (p.wrapperType) + " ===";
    // Only the start and end of the banner are fixed. Whatever the banner holds between the system
    // name and rosetta is left unchecked, and exactly one banner line is expected per
    // construction.
    int banners = 0;
    for (const auto& line : logger.lines())
        if (line.startsWith (expectedStart) && line.endsWith (expectedEnd))
            ++banners;
    EXPECT_EQ (banners, 1) << logger.lines().joinIntoString ("\n");
}

//==============================================================================
TEST_F (ShellFixture, ListenersAreKeptOnceAndNullIsIgnored)
{
    TorvelveyAudioProcessor p;
    RecordingListener a, b;
    p.addStreamingListener (&a);
    // The second add of the same listener and the null add must both be dropped. Otherwise a would
    // record each event twice, or a null would be called.
    p.addStreamingListener (&a);
    p.addStreamingListener (nullptr);
    p.addStreamingListener (&b);

    // Stopping an instance that never started still announces Disconnected and then an empty link
    // to each listener.
    p.stopStreaming (3, false);
    const juce::StringArray expected { stateText (WebRTCState::Disconnected), "url:" };
    EXPECT_EQ (a.events, expected) << "one entry per listener, state before link";
    EXPECT_EQ (b.events, expected);

    // After a is removed, the second stop reaches only b. That leaves a at its 2 events and brings
    // b from 2 to 4. Removing null must not disturb the list.
    p.removeStreamingListener (&a);
    p.removeStreamingListener (nullptr);
    p.stopStreaming (3, false);
    EXPECT_EQ (a.events.size(), 2);
    EXPECT_EQ (b.events.size(), 4);
    // Listeners are declared after the processor and destroyed before it, so they are removed
    // before the scope ends.
    p.removeStreamingListener (&b);
}

//==============================================================================
TEST_F (ShellFixture, ClearingWithoutAnErrorTextChangesNothing)
{
    TorvelveyAudioProcessor p;
    RecordingListener l;
    p.addStreamingListener (&l);
    // With no error text set, clearing sends no event and leaves the state alone.
    p.clearRecoverableStreamingError();
    EXPECT_TRUE (l.events.isEmpty());
    EXPECT_EQ (p.getConnectionState(), WebRTCState::Disconnected);

    // Streaming without an error: still nothing.
    p.startStreaming();
    // The start's own WaitingForListeners event is dropped, so only what the clear sends is
    // checked.
    l.events.clear();
    p.clearRecoverableStreamingError();
    EXPECT_TRUE (l.events.isEmpty());
    EXPECT_EQ (p.getConnectionState(), WebRTCState::WaitingForListeners);
    p.stopStreaming (3, false);
    p.removeStreamingListener (&l);
}

TEST_F (ShellFixture, ClearingAnErrorTextTurnsErrorIntoWaiting)
{
    TorvelveyAudioProcessor p;
    RecordingListener l;
    p.addStreamingListener (&l);
    // Setting `updateRequired` is a simple way to make a start fail into the Error state with a
    // message text.
    p.updateRequired = true;
    p.startStreaming();
    ASSERT_EQ (p.getConnectionState(), WebRTCState::Error);
    ASSERT_EQ (p.getLastStreamingErrorMessage(), "Update required to keep streaming.");

    l.events.clear();
    // Clearing empties the text, moves Error to WaitingForListeners and sends exactly that one
    // state event.
    p.clearRecoverableStreamingError();
    EXPECT_EQ (p.getLastStreamingErrorMessage(), "");
    EXPECT_EQ (p.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (l.events, juce::StringArray { stateText (WebRTCState::WaitingForListeners) });

    // A second clear has no text left to clear.
    p.clearRecoverableStreamingError();
    EXPECT_EQ (l.events.size(), 1);
    p.removeStreamingListener (&l);
}

//==============================================================================
TEST_F (ShellFixture, StartWhileAnUpdateIsRequiredIsRefusedAndTakesNothing)
{
    TorvelveyAudioProcessor p;
    p.updateRequired = true;
    // The update check refuses before anything is taken: no claim, no lock file and no `lockHeld`.
    p.startStreaming();
    EXPECT_EQ (p.getConnectionState(), WebRTCState::Error);
    EXPECT_EQ (p.getLastStreamingErrorMessage(), "Update required to keep streaming.");
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    EXPECT_FALSE (lockFile().exists());
    EXPECT_FALSE (p.lockHeld.load());
}

TEST_F (ShellFixture, StartTakesClaimAndLockStopGivesBothBack)
{
    TorvelveyAudioProcessor p;
    RecordingListener l;
    p.addStreamingListener (&l);
    // Set beforehand to show that a start clears a pending autostart.
    p.pendingAutoStart = true;

    p.startStreaming();
    EXPECT_EQ (p.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (l.events, juce::StringArray { stateText (WebRTCState::WaitingForListeners) });
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &p);
    EXPECT_TRUE (p.lockHeld.load());
    // The lock file is JSON whose pid field must equal this process's pid.
    EXPECT_EQ (static_cast<int> (juce::JSON::parse (lockFile().loadFileAsString())["pid"]), static_cast<int> (::getpid()));
    EXPECT_FALSE (p.pendingAutoStart.load());

    // Starting again while streaming keeps the claim and the lock.
    p.startStreaming();
    EXPECT_EQ (p.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &p);
    EXPECT_TRUE (lockFile().existsAsFile());

    l.events.clear();
    p.stopStreaming (3, true);
    EXPECT_EQ (p.getConnectionState(), WebRTCState::Disconnected);
    // On stop the state event comes before the empty link.
    EXPECT_EQ (l.events, (juce::StringArray { stateText (WebRTCState::Disconnected), "url:" }));
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    EXPECT_FALSE (lockFile().exists());
    EXPECT_FALSE (p.lockHeld.load());
    p.removeStreamingListener (&l);
}

TEST_F (ShellFixture, TheFileOnlyStartLineStaysOutOfTheLogger)
{
    tvtest::LoggerCapture logger;
    TorvelveyAudioProcessor p;
    // Stopping here keeps the fixture's teardown check on the claim satisfied.
    p.startStreaming();
    p.stopStreaming (3, false);
    EXPECT_FALSE (logger.contains ("startStreaming() called"));
    bool inFile = false;
    // The start line is written only to the log file, read back through `readLogLines`, and never
    // to the captured logger.
    for (const auto& line : tvtest::readLogLines())
        inFile = inFile || line.endsWith ("[Torvel Vey] startStreaming() called");
    EXPECT_TRUE (inFile);
}

TEST_F (ShellFixture, ASecondInstanceIsRefusedWhileTheFirstStreams)
{
    // The capture goes first: it must be in place before any worker thread can log and outlive them.
    tvtest::LoggerCapture logger;
    TorvelveyAudioProcessor first, second;
    RecordingListener firstListener;
    // The first instance starts before it gets a listener, so any event it records later can only
    // come from the second instance's actions.
    first.startStreaming();
    ASSERT_EQ (first.getConnectionState(), WebRTCState::WaitingForListeners);
    first.addStreamingListener (&firstListener);

    // The second instance is refused on the in-process claim without touching the lock file. It
    // ends in Error with its own message and a logged line.
    second.startStreaming();
    EXPECT_EQ (second.getConnectionState(), WebRTCState::Error);
    EXPECT_EQ (second.getLastStreamingErrorMessage(), "Another instance is streaming.");
    EXPECT_TRUE (logger.lines().contains (juce::String::fromUTF8 ("[Torvel Vey] startStreaming(): blocked \xe2\x80\x94 another instance is active")))
        << logger.lines().joinIntoString ("\n");
    EXPECT_FALSE (second.lockHeld.load());

    // The first is untouched.
    EXPECT_TRUE (firstListener.events.isEmpty());
    EXPECT_EQ (first.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &first);
    EXPECT_TRUE (lockFile().existsAsFile());

    // Stopping the refused one gives nothing of the first's away.
    second.stopStreaming (3, false);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &first);
    EXPECT_TRUE (lockFile().existsAsFile());

    // Once the first stops, the second may start.
    first.stopStreaming (3, false);
    second.startStreaming();
    EXPECT_EQ (second.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &second);
    second.stopStreaming (3, false);
    first.removeStreamingListener (&firstListener);
}

// One row of the lock-refusal table: the host written into the lock record, the error text
// expected from that, and the text the log line should end with.
struct LockRefusalCase
{
    const char* name;
    const char* host;
    const char* expectedText;
    const char* expectedLineTail;
};

class StartRefusedAtTheLock : public ShellFixture, public ::testing::WithParamInterface<LockRefusalCase>
{
};

TEST_P (StartRefusedAtTheLock, ReportsTheHolderAndFreesTheClaim)
{
    const auto& c = GetParam();
    // `other`'s pid and a current timestamp go into the record, so the lock reads as held by a
    // different process.
    LiveChild other;
    auto* record = new juce::DynamicObject();
    record->setProperty ("pid", static_cast<int> (other.pid));
    record->setProperty ("at", static_cast<double> (juce::Time::currentTimeMillis()));
    record->setProperty ("host", juce::String (c.host));
    writeRaw (lockFile(), juce::JSON::toString (juce::var (record)));
    // The file is kept as text to prove that a refusal neither rewrites nor deletes another
    // process's lock.
    const auto before = lockFile().loadFileAsString();

    tvtest::LoggerCapture logger; // before the processors, for the same reason as above
    // `q` is a second instance in this process, used after the refusal to show the claim was
    // released.
    TorvelveyAudioProcessor p, q;
    RecordingListener l;
    p.addStreamingListener (&l);
    p.startStreaming();

    EXPECT_EQ (p.getConnectionState(), WebRTCState::Error);
    EXPECT_EQ (p.getLastStreamingErrorMessage(), c.expectedText);
    EXPECT_EQ (l.events, juce::StringArray { stateText (WebRTCState::Error) });
    // The logged line names the holder's pid. After the pid it gives the host in parentheses, or
    // nothing when the host is empty.
    EXPECT_TRUE (logger.lines().contains (juce::String::fromUTF8 ("[Torvel Vey] startStreaming(): bloqueado \xe2\x80\x94 ya emite el pid ")
                                          + juce::String (other.pid) + c.expectedLineTail))
        << logger.lines().joinIntoString ("\n");
    // The in-process claim is taken before the lock file is checked, so a refusal at the lock has
    // to give it back.
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr) << "the claim is given back";
    EXPECT_FALSE (p.lockHeld.load());
    EXPECT_EQ (lockFile().loadFileAsString(), before);

    // Another instance of this process could take the claim at once; with the holder gone it starts.
    lockFile().deleteFile();
    q.startStreaming();
    EXPECT_EQ (q.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &q);
    q.stopStreaming (3, false);
    p.removeStreamingListener (&l);
}

// An empty host falls back to a generic message and adds no parenthesised tail to the log line.
INSTANTIATE_TEST_SUITE_P (Table, StartRefusedAtTheLock,
    ::testing::Values (LockRefusalCase { "WithHost", "Bitwig Studio", "Already streaming from Bitwig Studio.", " (Bitwig Studio)" },
                       LockRefusalCase { "WithoutHost", "", "Already streaming from another DAW.", "" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ShellFixture, DestroyingAStreamingInstanceGivesUpClaimAndLock)
{
    {
        // The processor is scoped so that its destructor runs before the checks below.
        TorvelveyAudioProcessor p;
        p.startStreaming();
        ASSERT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &p);
        ASSERT_TRUE (lockFile().existsAsFile());
    }
    // Destruction alone has to give up the claim and delete the lock file, without any explicit
    // stop.
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    EXPECT_FALSE (lockFile().exists());
}

TEST_F (ShellFixture, StopOfAnInstanceThatNeverStartedStillAnnounces)
{
    TorvelveyAudioProcessor p;
    RecordingListener l;
    p.addStreamingListener (&l);
    // Each stop on an instance that never started announces again, so two stops give two
    // Disconnected/link pairs.
    p.stopStreaming (3, true);
    p.stopStreaming (3, true); // the second waits for the first's teardown thread
    EXPECT_EQ (l.events, (juce::StringArray { stateText (WebRTCState::Disconnected), "url:",
                                              stateText (WebRTCState::Disconnected), "url:" }));
    p.removeStreamingListener (&l);
}

//==============================================================================
TEST_F (ShellFixture, ProcessingLeavesTheBufferUntouched)
{
    TorvelveyAudioProcessor p;
    // The sample rate and block size match the 256-sample buffer passed to `processBlock`.
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256), original (2, 256);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (ch, i, std::sin (0.01f * static_cast<float> (i + 1000 * ch)));
    original.makeCopyOf (buffer);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (ch), original.getReadPointer (ch), 256 * sizeof (float)), 0);
    p.releaseResources();
}
