// The built bundle loaded through JUCE's own VST3 hosting, as a DAW built on JUCE would: description,
// buses, the wrapper's Bypass parameter, bit-exact pass-through and project state into a fresh instance.

#include "HostTestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace
{
// Scans the bundle at hosttest::bundlePath with JUCE's VST3 format and returns every description
// found; an empty array means the scan found nothing, which the tests then see as a size mismatch.
juce::OwnedArray<juce::PluginDescription> describe()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, hosttest::bundlePath().getFullPathName());
    return types;
}

// Creates an instance from the scanned description, as a JUCE host does. Returns null without any
// added failure when the scan yields other than one type. When creation fails it records a
// non-fatal failure with the format's error text, so callers need only an ASSERT_NE on the result.
std::unique_ptr<juce::AudioPluginInstance> instantiate (double sampleRate = 48000.0, int blockSize = 512)
{
    const auto types = describe();
    if (types.size() != 1)
        return nullptr;
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
    if (instance == nullptr)
        ADD_FAILURE() << "instantiation failed: " << error;
    return instance;
}

// The plug-in's own chunk inside the host-side state: the component state of "VST3PluginState",
// which the JUCE wrapper writes as the processor's binary XML followed by its private trailer.
struct SplitState
{
    // The host-side state parsed from binary XML; null when the saved bytes do not parse.
    std::unique_ptr<juce::XmlElement> outer;
    // Bytes decoded from the IComponent child's base64 text; left empty when the outer XML or that
    // child is missing.
    juce::MemoryBlock component;
};

SplitState splitState (const juce::MemoryBlock& state)
{
    SplitState split;
    split.outer = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));
    if (split.outer != nullptr)
        if (auto* component = split.outer->getChildByName ("IComponent"))
            split.component.fromBase64Encoding (component->getAllSubText());
    return split;
}

// Returns null when the chunk does not begin with binary XML; bytes the wrapper appended after the
// XML are left out of the result.
std::unique_ptr<juce::XmlElement> pluginXml (const juce::MemoryBlock& component)
{
    return juce::AudioProcessor::getXmlFromBinary (component.getData(), static_cast<int> (component.getSize()));
}

// Replaces the plug-in's XML at the front of a component chunk, keeping whatever the wrapper appended.
juce::MemoryBlock replacePluginXml (const juce::MemoryBlock& component, const juce::XmlElement& xml)
{
    // The 32-bit little-endian text length sits right after the first four bytes, so the chunk
    // must have been written by copyXmlToBinary.
    const auto length = juce::ByteOrder::littleEndianInt (static_cast<const char*> (component.getData()) + 4);
    // For example, a length of 120 gives 129 bytes of old XML, and everything from byte 129 on is
    // the wrapper's trailer, which is appended unchanged after the new XML.
    const size_t oldSize = 9 + static_cast<size_t> (length); // magic, length, text, terminator
    juce::MemoryBlock result;
    // Writes the new XML with its own header and length, so the result may differ in size from the
    // old chunk.
    juce::AudioProcessor::copyXmlToBinary (xml, result);
    result.append (static_cast<const char*> (component.getData()) + oldSize, component.getSize() - oldSize);
    return result;
}

juce::MemoryBlock joinState (const juce::XmlElement& outer, const juce::MemoryBlock& component)
{
    // Edits a copy, so the caller's parsed outer state can be reused; an outer state without an
    // IComponent child is written back unchanged.
    juce::XmlElement copy (outer);
    if (auto* child = copy.getChildByName ("IComponent"))
    {
        child->deleteAllTextElements();
        child->addTextElement (component.toBase64Encoding());
    }
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (copy, result);
    return result;
}
} // namespace

//==============================================================================
TEST (Vst3Host, DescriptionNamesMakerProductCategoryAndVersion)
{
    // The description comes from scanning alone, without creating an instance.
    const auto types = describe();
    ASSERT_EQ (types.size(), 1) << "one effect class in the bundle";
    const auto& d = *types[0];
    EXPECT_EQ (d.name, "Torvel Vey");
    EXPECT_EQ (d.manufacturerName, "Torvel");
    EXPECT_EQ (d.category, "Fx");
    EXPECT_EQ (d.version, "1.0.21");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
}

TEST (Vst3Host, InstanceIsAStereoEffectThatRefusesOtherLayouts)
{
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), "Torvel Vey");
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
    // One program: the JUCE wrapper then publishes no program list at all, so a host sees none.
    EXPECT_LE (instance->getNumPrograms(), 1);

    // Asserted rather than expected so that getBus (…, 0) below is never used on a missing bus.
    ASSERT_EQ (instance->getBusCount (true), 1);
    ASSERT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (instance->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (instance->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (instance->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());

    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        Set in, out;
        bool accepted;
    };
    // Only stereo in and out is accepted. Because the accepted case comes first, every later
    // refusal must also leave both buses at stereo, which the two checks after setBusesLayout
    // confirm.
    const Case cases[] = {
        { "stereo/stereo", Set::stereo(), Set::stereo(), true },
        { "mono/mono", Set::mono(), Set::mono(), false },
        { "mono/stereo", Set::mono(), Set::stereo(), false },
        { "stereo/mono", Set::stereo(), Set::mono(), false },
        { "5.1/5.1", Set::create5point1(), Set::create5point1(), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.accepted);
        EXPECT_EQ (instance->setBusesLayout (layout), c.accepted);
        EXPECT_EQ (instance->getBus (true, 0)->getCurrentLayout(), Set::stereo());
        EXPECT_EQ (instance->getBus (false, 0)->getCurrentLayout(), Set::stereo());
    }
}

TEST (Vst3Host, TheOnlyParameterIsTheWrappersBypass)
{
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    // Asks for the name at up to 100 characters, so a short name comes back whole.
    EXPECT_EQ (bypass->getName (100), "Bypass");
    EXPECT_EQ (bypass->getValue(), 0.0f);
    // Exactly one parameter, and it is the same object as the bypass, so the plug-in publishes no
    // parameter of its own.
    ASSERT_EQ (instance->getParameters().size(), 1);
    EXPECT_EQ (instance->getParameters()[0], bypass);
}

TEST (Vst3Host, PassesASineThroughBitExactOverManyBlocks)
{
    constexpr double kRate = 48000.0;
    constexpr int kMaxBlock = 512;
    auto instance = instantiate (kRate, kMaxBlock);
    ASSERT_NE (instance, nullptr);
    // Prepared at the rate and largest block the instance was created with; every entry in sizes
    // is at most kMaxBlock.
    instance->prepareToPlay (kRate, kMaxBlock);

    // Irregular block sizes as hosts do them, about ten seconds of audio.
    const int sizes[] = { 512, 512, 480, 1, 37, 512, 256, 511, 128, 64 };
    // Both buffers are allocated at the largest block; setSize with avoidReallocating then only
    // changes the visible length of each block.
    juce::AudioBuffer<float> buffer (2, kMaxBlock), expected (2, kMaxBlock);
    juce::MidiBuffer midi;
    long long frame = 0;
    int blocks = 0, mismatches = 0;
    // 480000 frames. The sizes table averages 3013 / 10 = 301.3 frames a block, so the loop runs
    // about 1593 blocks, above the 1000 checked at the end.
    while (frame < static_cast<long long> (kRate) * 10)
    {
        const int n = sizes[blocks % static_cast<int> (std::size (sizes))];
        buffer.setSize (2, n, false, false, true);
        expected.setSize (2, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            // Time comes from the running frame count, so each sine continues across block
            // boundaries instead of restarting with each block.
            const double t = static_cast<double> (frame + i) / kRate;
            expected.setSample (0, i, static_cast<float> (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * t)));
            expected.setSample (1, i, static_cast<float> (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * t + 1.0)));
        }
        // processBlock works in place, so it gets a copy and expected stays as the reference.
        buffer.makeCopyOf (expected, true);
        midi.clear();
        instance->processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            if (std::memcmp (buffer.getReadPointer (ch), expected.getReadPointer (ch), sizeof (float) * static_cast<size_t> (n)) != 0)
                ++mismatches;
        frame += n;
        ++blocks;
    }
    instance->releaseResources();
    EXPECT_EQ (mismatches, 0) << "of " << blocks << " blocks";
    // Guards against the loop having run far fewer blocks than intended.
    EXPECT_GT (blocks, 1000);
}

TEST (Vst3Host, StateRoundTripsIntoAFreshInstance)
{
    auto first = instantiate();
    ASSERT_NE (first, nullptr);

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    auto split = splitState (saved);
    // A null outer means the saved bytes were not binary XML at all.
    ASSERT_NE (split.outer, nullptr);
    auto xml = pluginXml (split.component);
    ASSERT_NE (xml, nullptr) << "the component state starts with the plug-in's binary XML";
    ASSERT_TRUE (xml->hasTagName ("TorvelVeyState"));
    for (auto* name : { "streaming", "encoderBitrate", "jitterBufferMs", "reconnectBeep", "streamingGainDb", "stateTimestamp", "studioId" })
        EXPECT_TRUE (xml->hasAttribute (name)) << name;

    // Settings a project would carry, different from every default.
    xml->setAttribute ("encoderBitrate", 96000);
    xml->setAttribute ("reconnectBeep", 1);
    xml->setAttribute ("streamingGainDb", -7.5);
    xml->setAttribute ("studioId", "Host_Check-Studio-1");
    // Rebuilds the host-side state around the edited chunk, keeping the wrapper's trailer and the
    // rest of the outer XML as saved.
    const auto edited = joinState (*split.outer, replacePluginXml (split.component, *xml));

    // The first instance is gone before the second is made, so nothing read back can come from it.
    first.reset();
    auto second = instantiate();
    ASSERT_NE (second, nullptr);
    second->setStateInformation (edited.getData(), static_cast<int> (edited.getSize()));

    juce::MemoryBlock again;
    second->getStateInformation (again);
    // Read from the second instance's own fresh save rather than from edited, so each value has
    // passed through the plug-in.
    const auto back = pluginXml (splitState (again).component);
    ASSERT_NE (back, nullptr);
    EXPECT_EQ (back->getIntAttribute ("encoderBitrate"), 96000);
    EXPECT_EQ (back->getIntAttribute ("reconnectBeep"), 1);
    EXPECT_DOUBLE_EQ (back->getDoubleAttribute ("streamingGainDb"), -7.5);
    EXPECT_EQ (back->getStringAttribute ("studioId"), "Host_Check-Studio-1");
    // streaming was never edited and must still read 0 after the round trip.
    EXPECT_EQ (back->getIntAttribute ("streaming"), 0);

    // A third instance given the second's state unchanged reads the same back.
    second.reset();
    auto third = instantiate();
    ASSERT_NE (third, nullptr);
    // Feeding the second instance's unedited output into a third shows that a state the plug-in
    // wrote itself also loads, not only the hand-built one.
    third->setStateInformation (again.getData(), static_cast<int> (again.getSize()));
    juce::MemoryBlock thirdState;
    third->getStateInformation (thirdState);
    const auto thirdXml = pluginXml (splitState (thirdState).component);
    ASSERT_NE (thirdXml, nullptr);
    EXPECT_EQ (thirdXml->getIntAttribute ("encoderBitrate"), 96000);
    EXPECT_EQ (thirdXml->getStringAttribute ("studioId"), "Host_Check-Studio-1");
}

TEST (Vst3Host, ThePluginLogsIntoTheSandboxHome)
{
    auto instance = instantiate();
    ASSERT_NE (instance, nullptr);
    // The log file is read only after the instance is destroyed.
    instance.reset();

    const auto log = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                         .getChildFile ("TorvelVey").getChildFile ("torvel_vey.log");
    // The application data directory must resolve under hosttest::sandboxHome(), so the test never
    // reads a real user's log.
    ASSERT_TRUE (log.isAChildOf (hosttest::sandboxHome()));
    ASSERT_TRUE (log.existsAsFile());
    const auto text = log.loadFileAsString();
    EXPECT_TRUE (text.contains ("[Torvel Vey] === Torvel VEY v1.0.21 | ")) << text;
    EXPECT_TRUE (text.contains (" | format=VST3 ===")) << text;
}
