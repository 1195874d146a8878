// Project state: the "TorvelVeyState" chunk, what a restore accepts and ignores, the gain clamp, the
// plug-in move window and the project's studio identifier.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TestUtil.h"
#include "core/TestSeamsCore.h"

#include <cmath>
#include <cstdlib>

using namespace coretest;

namespace
{
// Tests how the processor saves and restores project state. `ProjectStateFixture` builds on
// `PinnedClockProcessorTest`, whose pinned wall clock `kNow` is both the stamp the processor
// writes into stateTimestamp and the "now" it compares against when judging a plugin move.
// `getStateInformation` writes one `TorvelVeyState` element in the framework's binary XML form.
// `setStateInformation` screens the raw bytes before parsing: size, nesting depth, tag count,
// declarations, entity references and whether the text is complete. It then applies attributes
// with defaults, clamps the gain and adopts only plain studio identifiers. A restore leaves two
// things pending: autostart after a recent streaming save, and writing the adopted identifier to
// the stores. Both happen only when `applyPendingProjectState` runs.
constexpr int64_t kNow = kPinnedNowMs;

class ProjectStateFixture : public PinnedClockProcessorTest
{
protected:
    void restore (const juce::MemoryBlock& chunk)
    {
        // The chunk's size is passed as an int, as the host API takes it.
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    }

    // Settings a restore could change, set away from every default.
    void setNonDefaults()
    {
        // Each value differs from what a restore falls back to for a missing attribute (256000,
        // beep off, 0 dB), so a restore that applied anything shows up here.
        processor->setEncoderBitrate (96000);
        processor->reconnectBeepEnabled = true;
        processor->setStreamingGain (-3.0f);
        processor->studioId = "before-restore";
        // Both flags start false, so an accidental adoption of an identifier or a detected move
        // would turn them true and be seen.
        processor->studioIdFromProjectPending = false;
        processor->pendingAutoStart = false;
    }

    void expectNonDefaultsKept()
    {
        // Used after refused or ignored chunks to show that nothing was applied, not even part of
        // a chunk.
        EXPECT_EQ (processor->getEncoderBitrate(), 96000);
        EXPECT_TRUE (processor->reconnectBeepEnabled.load());
        EXPECT_FLOAT_EQ (processor->streamingGainDb.load(), -3.0f);
        EXPECT_EQ (processor->studioId, "before-restore");
        EXPECT_FALSE (processor->studioIdFromProjectPending.load());
        EXPECT_FALSE (processor->pendingAutoStart.load());
    }

};
} // namespace

//==============================================================================
TEST_F (ProjectStateFixture, ChunkHasTheSevenAttributesInOrder)
{
    processor->setEncoderBitrate (128000);
    processor->reconnectBeepEnabled = true;
    processor->setStreamingGain (-6.5f);
    processor->studioId = "abc-123";

    juce::MemoryBlock chunk;
    processor->getStateInformation (chunk);
    const auto xml = parseChunk (chunk);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("TorvelVeyState"));

    // The names are checked by index, so this also fixes the order in which the attributes are
    // written.
    const char* names[] = { "streaming", "encoderBitrate", "jitterBufferMs", "reconnectBeep",
                            "streamingGainDb", "stateTimestamp", "studioId" };
    ASSERT_EQ (xml->getNumAttributes(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (xml->getAttributeName (i), names[i]);

    // streaming is "0" because this processor never started. `jitterBufferMs` is written as "0"
    // here.
    EXPECT_EQ (xml->getStringAttribute ("streaming"), "0");
    EXPECT_EQ (xml->getStringAttribute ("encoderBitrate"), "128000");
    EXPECT_EQ (xml->getStringAttribute ("jitterBufferMs"), "0");
    EXPECT_EQ (xml->getStringAttribute ("reconnectBeep"), "1");
    EXPECT_DOUBLE_EQ (xml->getDoubleAttribute ("streamingGainDb"), -6.5);
    // The timestamp written is the pinned clock, which later lets move detection compare against
    // the same `kNow`.
    EXPECT_EQ (xml->getStringAttribute ("stateTimestamp"), juce::String (kNow));
    EXPECT_EQ (xml->getStringAttribute ("studioId"), "abc-123");
}

TEST_F (ProjectStateFixture, RoundTripIntoAFreshInstance)
{
    processor->setEncoderBitrate (128000);
    processor->reconnectBeepEnabled = true;
    processor->setStreamingGain (-6.5f);
    processor->studioId = "Project_Studio-7";

    juce::MemoryBlock chunk;
    processor->getStateInformation (chunk);
    // The first instance is destroyed and the stores cleared, so the fresh instance makes its own
    // identifier instead of reading the saved one.
    processor.reset();
    clearStores();

    TorvelveyAudioProcessor fresh;
    const auto ownId = fresh.studioId;
    // Confirms the fresh instance did not already hold the project's identifier, so adopting it
    // below is a real change.
    ASSERT_NE (ownId, "Project_Studio-7");
    EXPECT_EQ (fresh.getEncoderBitrate(), 256000);
    EXPECT_FALSE (fresh.reconnectBeepEnabled.load());

    fresh.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    EXPECT_EQ (fresh.getEncoderBitrate(), 128000);
    EXPECT_TRUE (fresh.reconnectBeepEnabled.load());
    EXPECT_FLOAT_EQ (fresh.streamingGainDb.load(), -6.5f);
    // The linear gain is 10^(dB/20). For example, -6.5 dB gives 10^-0.325, about 0.473.
    EXPECT_FLOAT_EQ (fresh.streamingGainLinear.load(), std::pow (10.0f, -6.5f / 20.0f));
    // The saved streaming flag was "0", so the restore sets up no move.
    EXPECT_FALSE (fresh.pendingAutoStart.load());

    // The project's identifier is in use at once but reaches the stores only when the editor opens.
    EXPECT_EQ (fresh.studioId, "Project_Studio-7");
    EXPECT_TRUE (fresh.studioIdFromProjectPending.load());
    // Before the apply step, both stores still hold the fresh instance's own identifier.
    EXPECT_EQ (readPropsStudioId().value_or (""), ownId);
    EXPECT_EQ (rawText (plainStudioIdFile()), ownId);

    fresh.applyPendingProjectState();
    EXPECT_FALSE (fresh.studioIdFromProjectPending.load());
    EXPECT_EQ (readPropsStudioId().value_or (""), "Project_Studio-7");
    EXPECT_EQ (rawText (plainStudioIdFile()), "Project_Studio-7");
    EXPECT_EQ (fresh.getConnectionState(), WebRTCState::Disconnected) << "no move, so no start";
}

TEST_F (ProjectStateFixture, MissingAttributesTakeTheDefaults)
{
    setNonDefaults();
    // An element with no attributes resets bitrate, beep and gain to their defaults, giving a
    // linear gain of 1.0 for 0 dB.
    restore (makeChunk ({}));
    EXPECT_EQ (processor->getEncoderBitrate(), 256000);
    EXPECT_FALSE (processor->reconnectBeepEnabled.load());
    EXPECT_FLOAT_EQ (processor->streamingGainDb.load(), 0.0f);
    EXPECT_FLOAT_EQ (processor->streamingGainLinear.load(), 1.0f);
    EXPECT_EQ (processor->studioId, "before-restore") << "an empty studioId changes nothing";
    EXPECT_FALSE (processor->studioIdFromProjectPending.load());
    EXPECT_FALSE (processor->pendingAutoStart.load());
}

//==============================================================================
struct IgnoredChunkCase
{
    const char* name;
    std::function<juce::MemoryBlock()> make;
    bool passNull;
};

class IgnoredChunks : public ProjectStateFixture, public ::testing::WithParamInterface<IgnoredChunkCase>
{
};

TEST_P (IgnoredChunks, LeaveEverySettingAsItWas)
{
    setNonDefaults();
    // The chunk is built even for the null row; it is simply not passed in that case.
    const auto chunk = GetParam().make();
    if (GetParam().passNull)
        processor->setStateInformation (nullptr, 100);
    else
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    expectNonDefaultsKept();
}

namespace
{
// Every attribute holds a non-default value, so partly applying a damaged chunk would change at
// least one setting that is checked.
const std::vector<std::pair<juce::String, juce::String>> kFullAttributes {
    { "streaming", "1" }, { "encoderBitrate", "64000" }, { "reconnectBeep", "0" },
    { "streamingGainDb", "6" }, { "stateTimestamp", juce::String (kNow) }, { "studioId", "other-id" }
};

// The size is given explicitly, so embedded zero bytes and non-text bytes are kept.
juce::MemoryBlock bytes (const char* text, size_t size)
{
    return juce::MemoryBlock (text, size);
}
} // namespace

INSTANTIATE_TEST_SUITE_P (Table, IgnoredChunks,
    ::testing::Values (
        IgnoredChunkCase { "Empty", [] { return juce::MemoryBlock(); }, false },
        IgnoredChunkCase { "NullData", [] { return juce::MemoryBlock(); }, true },
        IgnoredChunkCase { "Garbage", [] { return bytes ("\x01\x02\x03garbage\xff\xfe more garbage", 26); }, false },
        IgnoredChunkCase { "PlainXmlText", []
                           {
                               const char text[] = "<TorvelVeyState encoderBitrate=\"64000\"/>";
                               return bytes (text, sizeof (text));
                           }, false },
        IgnoredChunkCase { "ForeignTag", [] { return makeChunk (kFullAttributes, "OtherPluginState"); }, false },
        IgnoredChunkCase { "Truncated", []
                           {
                               // Halving the size keeps the header but leaves a length field
                               // larger than the remaining data.
                               auto chunk = makeChunk (kFullAttributes);
                               chunk.setSize (chunk.getSize() / 2);
                               return chunk;
                           }, false },
        IgnoredChunkCase { "MagicOnly", [] { return bytes ("VC2!\0\0\0\0", 8); }, false },
        IgnoredChunkCase { "HugeLengthFieldOnHalfAChunk", []
                           {
                               auto chunk = makeChunk (kFullAttributes);
                               chunk.setSize (chunk.getSize() - 20);
                               static_cast<juce::uint32*> (chunk.getData())[1] = 0x7fffffff;
                               return chunk;
                           }, false }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ProjectStateFixture, TheWrappersTrailerAfterTheChunkIsHarmless)
{
    setNonDefaults();
    auto chunk = makeChunk ({ { "encoderBitrate", "64000" } });
    // The trailer is eight zero bytes followed by text. Appending `sizeof - 1` bytes leaves out
    // the literal's own terminator.
    const char trailer[] = "\0\0\0\0\0\0\0\0JUCEPrivateData";
    chunk.append (trailer, sizeof (trailer) - 1);
    restore (chunk);
    // Bytes after the chunk's zero-terminated text are ignored, and the attribute before them is
    // still applied.
    EXPECT_EQ (processor->getEncoderBitrate(), 64000);
}

//==============================================================================
// Chunks refused before the parser sees them, and chunks that must not be applied in part.

namespace
{
// Raw bytes in the framework's binary XML form, laid out as copyXmlToBinary lays it out, for texts
// a juce::String would not carry as they are.
juce::MemoryBlock binaryXmlBytes (const std::string& text)
{
    // The layout is a header int, the text's byte count (without the final zero), the text, then
    // one zero byte.
    juce::MemoryBlock block;
    {
        // The stream lives in an inner scope, so it has flushed its writes into the block before
        // the block is returned.
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt (static_cast<int> (text.size()));
        out.write (text.data(), text.size());
        out.writeByte (0);
    }
    return block;
}

// Any text in the same form.
juce::MemoryBlock binaryXml (const juce::String& text)
{
    // Converts to UTF-8 bytes, so characters outside ASCII take their encoded length in the length
    // field.
    return binaryXmlBytes (text.toStdString());
}

// The state element with `depth` levels of elements in all, the state itself counted.
juce::String nestedState (int depth)
{
    // `nestedState(9)` holds the state plus 8 nested `<a>` elements, 9 levels in all.
    return "<TorvelVeyState encoderBitrate=\"64000\">" + juce::String::repeatedString ("<a>", depth - 1)
         + juce::String::repeatedString ("</a>", depth - 1) + "</TorvelVeyState>";
}

// Every refusal is logged as this prefix followed by one reason text, which the tests match
// exactly.
const juce::String kRefusedLine = "[Torvel Vey ERROR] setStateInformation: ignoring project state: ";
constexpr const char* kDeclaration = "DOCTYPE or other declaration";
constexpr const char* kUnknownReference = "entity reference other than the predefined ones";
} // namespace

struct RefusedChunkCase
{
    const char* name;
    std::function<juce::MemoryBlock()> make;
    // A row with a reason must be refused with exactly that reason. A row with `nullptr` must
    // apply its bitrate.
    const char* reason; // nullptr: accepted, and its encoderBitrate of 64000 applied
};

class RefusedChunks : public ProjectStateFixture, public ::testing::WithParamInterface<RefusedChunkCase>
{
};

TEST_P (RefusedChunks, AreRefusedWithOneLineAndChangeNothing)
{
    const auto& c = GetParam();
    setNonDefaults();
    tvtest::LoggerCapture logger;
    restore (c.make());
    // An accepted row checks that its 64000 was applied and that no refusal was logged, then
    // stops.
    if (c.reason == nullptr)
    {
        EXPECT_EQ (processor->getEncoderBitrate(), 64000);
        EXPECT_FALSE (logger.contains ("ignoring project state"));
        return;
    }
    expectNonDefaultsKept();
    EXPECT_TRUE (logger.lines().contains (kRefusedLine + c.reason)) << logger.lines().joinIntoString ("\n");
    // A refusal produces exactly one line mentioning `setStateInformation`, so there are no extra
    // warnings and no second pass.
    int restoreLines = 0;
    for (const auto& line : logger.lines())
        restoreLines += line.contains ("setStateInformation") ? 1 : 0;
    EXPECT_EQ (restoreLines, 1) << logger.lines().joinIntoString ("\n");
}

INSTANTIATE_TEST_SUITE_P (Table, RefusedChunks,
    ::testing::Values (
        RefusedChunkCase { "LargerThan64KiB", []
                           {
                               // The 65536-character pad alone already takes the chunk past the
                               // 65536-byte limit.
                               return makeChunk ({ { "encoderBitrate", "64000" },
                                                   { "pad", juce::String::repeatedString ("x", 65536) } });
                           }, "chunk larger than 65536 bytes" },
        RefusedChunkCase { "JustUnder64KiB", []
                           {
                               // With 65000 characters of padding plus the rest of the element,
                               // the chunk stays under the limit and is applied.
                               return makeChunk ({ { "encoderBitrate", "64000" },
                                                   { "pad", juce::String::repeatedString ("x", 65000) } });
                           }, nullptr },
        RefusedChunkCase { "NestedNineDeep", [] { return binaryXml (nestedState (9)); }, "elements nested too deeply" },
        RefusedChunkCase { "NestedEightDeep", [] { return binaryXml (nestedState (8)); }, nullptr },
        RefusedChunkCase { "NestedDeepUnder64KiB", [] { return binaryXml (nestedState (9000)); },
                           "elements nested too deeply" },
        RefusedChunkCase { "QuotedBracketsAreNoElements", []
                           {
                               // Nine `<a>` sequences inside a quoted attribute value are not
                               // elements and must not count toward depth.
                               return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\" note='<a><a><a><a><a><a><a><a><a>'/>");
                           }, nullptr },
        RefusedChunkCase { "CommentAndHeaderAreNoElements", []
                           {
                               // An XML header and a comment that contains tags must not count as
                               // elements either.
                               return binaryXml ("<?xml version=\"1.0\"?><!-- <a><a> --><TorvelVeyState encoderBitrate=\"64000\"/>");
                           }, nullptr },
        // The length field is honest, the text inside it is not whole.
        RefusedChunkCase { "TextEndsAfterAnAttributesEquals", []
                           { return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\" reconnectBeep="); },
                           "chunk cut short" },
        RefusedChunkCase { "TextEndsInsideAQuote", []
                           { return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\" studioId=\"ab"); },
                           "chunk cut short" },
        RefusedChunkCase { "ElementNeverClosed", []
                           { return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\"><a/>"); },
                           "chunk cut short" },
        // The state is one flat element: nothing in it declares or refers to entities beyond XML's
        // five and character references, which the parser would expand (recursively, without limit).
        RefusedChunkCase { "RecursiveEntity", []
                           {
                               // Any DOCTYPE or entity declaration is refused before parsing,
                               // whatever it declares. That includes recursive entities, layered
                               // expansion and external system entities.
                               return binaryXml ("<!DOCTYPE TorvelVeyState [<!ENTITY e \"x&e;\">]>"
                                                 "<TorvelVeyState studioId=\"&e;\"/>");
                           }, kDeclaration },
        RefusedChunkCase { "BillionLaughs", []
                           {
                               return binaryXml ("<?xml version=\"1.0\"?><!DOCTYPE TorvelVeyState ["
                                                 "<!ENTITY a \"haha\">"
                                                 "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                                 "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                                                 "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                                                 "<TorvelVeyState encoderBitrate=\"64000\" studioId=\"&d;\"/>");
                           }, kDeclaration },
        RefusedChunkCase { "ExternalEntity", []
                           {
                               return binaryXml ("<!DOCTYPE TorvelVeyState [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                                                 "<TorvelVeyState encoderBitrate=\"64000\" studioId=\"&x;\"/>");
                           }, kDeclaration },
        RefusedChunkCase { "DoctypeAlone", []
                           {
                               return binaryXml ("<?xml version=\"1.0\"?>\n<!DOCTYPE TorvelVeyState>\n"
                                                 "<TorvelVeyState encoderBitrate=\"64000\"/>");
                           }, kDeclaration },
        RefusedChunkCase { "EntityDeclarationWithoutDoctype", []
                           { return binaryXml ("<!ENTITY e \"x\"><TorvelVeyState encoderBitrate=\"64000\"/>"); },
                           kDeclaration },
        RefusedChunkCase { "UnknownEntityInAnAttribute", []
                           { return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\" studioId=\"&e;\"/>"); },
                           kUnknownReference },
        RefusedChunkCase { "UnknownEntityInText", []
                           { return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\">&e;</TorvelVeyState>"); },
                           kUnknownReference },
        // The parser takes &AMP; for &amp;; XML's names are lower case.
        RefusedChunkCase { "PredefinedNameInUpperCase", []
                           { return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\" studioId=\"a&AMP;b\"/>"); },
                           kUnknownReference },
        // The parser decodes an overlong UTF-8 form as the character it stands for ('<' and '&').
        RefusedChunkCase { "OverlongEncodedDeclaration", []
                           {
                               // Because the parser decodes these overlong forms, the screen has
                               // to treat them as the characters they stand for and refuse on the
                               // same grounds.
                               return binaryXmlBytes ("\xC0\xBC!DOCTYPE TorvelVeyState [\xC0\xBC!ENTITY e \"x\xC0\xA6" "e;\">]>"
                                                      "<TorvelVeyState studioId=\"\xC0\xA6" "e;\"/>");
                           }, kDeclaration },
        RefusedChunkCase { "OverlongEncodedReference", []
                           { return binaryXmlBytes ("<TorvelVeyState encoderBitrate=\"64000\" studioId=\"\xC0\xA6" "e;\"/>"); },
                           kUnknownReference },
        // What the parser recovers from or skips must not hide elements from the count: an opening
        // quote inside a comment inside the tag, or a stray one in a child's tag.
        RefusedChunkCase { "NestingBehindAQuoteInACommentInATag", []
                           {
                               // About 300 tag openers after the confusing quote must still be
                               // counted and refused, however the parser would skip them.
                               return binaryXml ("<TorvelVeyState <!-- \" --> encoderBitrate=\"64000\">"
                                                 + juce::String::repeatedString ("<a>", 300) + "\"/>");
                           }, "too many tags" },
        RefusedChunkCase { "NestingBehindAStrayQuote", []
                           {
                               return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\"><b x \">"
                                                 + juce::String::repeatedString ("<a>", 300) + "\"/></TorvelVeyState>");
                           }, "too many tags" },
        RefusedChunkCase { "ManyQuotedBracketsAreTooManyTags", []
                           {
                               // The tag count includes `<` inside quoted values. 256 of them
                               // exceed the limit, while the nine in `QuotedBracketsAreNoElements`
                               // pass.
                               return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\" note=\""
                                                 + juce::String::repeatedString ("<", 256) + "\"/>");
                           }, "too many tags" },
        RefusedChunkCase { "PredefinedAndCharacterReferences", []
                           {
                               // Only the five predefined names and numeric references are
                               // allowed. `&#54;4&#x30;00` decodes to '6','4','0','0','0', that is
                               // 64000, which shows the value is decoded before it is applied.
                               return binaryXml ("<TorvelVeyState encoderBitrate=\"&#54;4&#x30;00\""
                                                 " note=\"&amp;&lt;&gt;&quot;&apos;&#169;&#xA9;\">&amp;&#10;</TorvelVeyState>");
                           }, nullptr },
        RefusedChunkCase { "LengthFieldBeyondTheData", []
                           {
                               // The length field is raised by 2, so it claims one byte past the
                               // final zero, beyond the data actually present.
                               auto chunk = makeChunk ({ { "encoderBitrate", "64000" } });
                               static_cast<juce::uint32*> (chunk.getData())[1] += 2; // one more would cover the final zero byte
                               return chunk;
                           }, "chunk cut short" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The host must survive: each restore runs in a child process, so a crash fails this test alone.
// Each of these chunks crashed the parser (deep recursion), or reached it unseen.
TEST_F (ProjectStateFixture, ChunksThatWouldCrashTheParserNeverReachIt)
{
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // instead of a plain fork.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Unlike `nestedState`, `depth` here counts only the `<a>` levels, so `nested(9000)` is 9001
    // levels deep with the state included.
    const auto nested = [] (int depth)
    {
        return binaryXml ("<TorvelVeyState encoderBitrate=\"64000\">" + juce::String::repeatedString ("<a>", depth)
                          + juce::String::repeatedString ("</a>", depth) + "</TorvelVeyState>");
    };
    const std::pair<const char*, juce::MemoryBlock> chunks[] = {
        { "nested 30000 deep", nested (30000) },
        { "nested 9000 deep", nested (9000) },
        { "nested 21000 deep behind a quote in a comment in the tag",
          binaryXml ("<TorvelVeyState <!-- \" --> encoderBitrate=\"64000\">"
                     + juce::String::repeatedString ("<a>", 21000) + "\"/>") },
        { "recursive entity",
          binaryXml ("<!DOCTYPE TorvelVeyState [<!ENTITY e \"x&e;\">]><TorvelVeyState encoderBitrate=\"64000\" studioId=\"&e;\"/>") },
        { "recursive entity, overlong UTF-8",
          binaryXmlBytes ("\xC0\xBC!DOCTYPE TorvelVeyState [\xC0\xBC!ENTITY e \"x\xC0\xA6" "e;\">]>"
                          "<TorvelVeyState encoderBitrate=\"64000\" studioId=\"\xC0\xA6" "e;\"/>") },
    };
    // A chunk that reached the parser and recursed too deeply would crash the child, and a crash
    // gives neither exit code.
    for (const auto& [name, chunk] : chunks)
    {
        SCOPED_TRACE (name);
        // The child exits with 0 only if the bitrate is still 96000 and a refusal was logged, and
        // with 3 otherwise. `std::_Exit` ends it without running destructors or exit handlers.
        EXPECT_EXIT (
            {
                setNonDefaults();
                tvtest::LoggerCapture logger;
                restore (chunk);
                const bool logged = logger.contains ("ignoring project state: ");
                std::_Exit (processor->getEncoderBitrate() == 96000 && logged ? 0 : 3);
            },
            ::testing::ExitedWithCode (0), "");
    }
}

// Every length a real chunk can be cut to, from nothing to one byte short of its text.
TEST_F (ProjectStateFixture, AChunkCutAnywhereChangesNothing)
{
    processor->setEncoderBitrate (128000);
    processor->reconnectBeepEnabled = false;
    processor->setStreamingGain (-6.5f);
    processor->studioId = "Cut-Study_1";
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    auto xml = parseChunk (saved);
    ASSERT_NE (xml, nullptr);
    // With streaming set and the stamp equal to the pinned now, a whole restore would set
    // `pendingAutoStart`, so any prefix that applied would be visible.
    xml->setAttribute ("streaming", 1); // as a streaming instance writes it: a whole restore is a move
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (*xml, chunk);
    const auto* bytes = static_cast<const char*> (chunk.getData());
    const int whole = static_cast<int> (chunk.getSize());

    // Covers every length from 0 to `whole - 2`, including prefixes shorter than the header and
    // every cut inside the text.
    for (int length = 0; length < whole - 1; ++length)
    {
        // The trace shows the prefix's text after the 8-byte header, so a failing length reveals
        // where the cut fell.
        SCOPED_TRACE (juce::String (length) + " of " + juce::String (whole) + " bytes: "
                      + juce::String::fromUTF8 (bytes + juce::jmin (8, length), juce::jmax (0, length - 8)));
        setNonDefaults();
        processor->setStateInformation (bytes, length);
        expectNonDefaultsKept();
    }

    // Without its final zero byte the text is still whole; with it, too.
    for (const int length : { whole - 1, whole })
    {
        setNonDefaults();
        processor->setStateInformation (bytes, length);
        EXPECT_EQ (processor->getEncoderBitrate(), 128000);
        EXPECT_FALSE (processor->reconnectBeepEnabled.load());
        EXPECT_FLOAT_EQ (processor->streamingGainDb.load(), -6.5f);
        EXPECT_EQ (processor->studioId, "Cut-Study_1");
        // The stamp equals the pinned now, an age of 0 ms, which is inside the move window.
        EXPECT_TRUE (processor->pendingAutoStart.load());
    }
}

//==============================================================================
struct GainCase
{
    // One row of the gain table: the stored text, the dB value expected after clamping and the
    // linear factor expected from it.
    const char* stored;
    float db;
    float linear;
};

class GainRestore : public ProjectStateFixture, public ::testing::WithParamInterface<GainCase>
{
};

TEST_P (GainRestore, ClampsConvertsAndNeverStoresANonFiniteValue)
{
    // Every row expects a specific result, so starting from -3 dB shows that each restore actually
    // set the gain.
    processor->setStreamingGain (-3.0f);
    restore (makeChunk ({ { "streamingGainDb", GetParam().stored } }));
    EXPECT_FLOAT_EQ (processor->streamingGainDb.load(), GetParam().db);
    EXPECT_NEAR (processor->streamingGainLinear.load(), GetParam().linear, 1e-6f);
    EXPECT_TRUE (std::isfinite (processor->streamingGainDb.load()));
    EXPECT_TRUE (std::isfinite (processor->streamingGainLinear.load()));
}

INSTANTIATE_TEST_SUITE_P (Table, GainRestore,
    ::testing::Values (GainCase { "-80", -60.0f, 0.0f },
                       GainCase { "-60", -60.0f, 0.0f },
                       GainCase { "-59", -59.0f, 0.0f },
                       GainCase { "-58.5", -58.5f, 0.0011885022f },
                       GainCase { "-6", -6.0f, 0.5011872f },
                       GainCase { "0", 0.0f, 1.0f },
                       GainCase { "12", 12.0f, 3.9810717f },
                       GainCase { "20", 12.0f, 3.9810717f },
                       GainCase { "1e300", 12.0f, 3.9810717f },
                       GainCase { "-1e300", -60.0f, 0.0f },
                       // Infinities clamp as finite values do: a project saved silent stays silent.
                       GainCase { "inf", 12.0f, 3.9810717f },
                       GainCase { "-inf", -60.0f, 0.0f },
                       GainCase { "1e309", 12.0f, 3.9810717f },
                       GainCase { "-1e309", -60.0f, 0.0f },
                       GainCase { "1e999", 12.0f, 3.9810717f },
                       GainCase { "nan", 0.0f, 1.0f },
                       GainCase { "NaN", 0.0f, 1.0f },
                       GainCase { "loud", 0.0f, 1.0f }));

//==============================================================================
struct MoveCase
{
    // `ageMs` sets the stamp relative to the pinned now. `stamp` supplies raw text for stamps that
    // cannot be expressed as an age.
    const char* name;
    const char* streaming;          // nullptr: attribute absent
    std::optional<int64_t> ageMs;   // stateTimestamp = now - age; nullopt: see stamp
    const char* stamp;              // used when ageMs is empty (nullptr: attribute absent)
    bool expectMove;
};

class MoveWindow : public ProjectStateFixture, public ::testing::WithParamInterface<MoveCase>
{
};

// A move needs a non-zero streaming flag, a stamp, and an age from 0 up to but not including 3000
// ms. A stamp in the future, a missing or unparsable stamp, or a stamp at or near the epoch means
// no move.
TEST_P (MoveWindow, OnlyAStateSavedWhileStreamingUnderThreeSecondsAgoCounts)
{
    const auto& c = GetParam();
    std::vector<std::pair<juce::String, juce::String>> attributes;
    if (c.streaming != nullptr)
        attributes.push_back ({ "streaming", c.streaming });
    if (c.ageMs)
        attributes.push_back ({ "stateTimestamp", juce::String (kNow - *c.ageMs) });
    else if (c.stamp != nullptr)
        attributes.push_back ({ "stateTimestamp", c.stamp });

    tvtest::LoggerCapture logger;
    restore (makeChunk (attributes));
    EXPECT_EQ (processor->pendingAutoStart.load(), c.expectMove);
    if (c.expectMove)
        EXPECT_TRUE (logger.lines().contains ("[Torvel Vey] setStateInformation: detected plugin move (dt="
                                              + juce::String (*c.ageMs) + "ms), setting pendingAutoStart"))
            << logger.lines().joinIntoString ("\n");
    else
        EXPECT_FALSE (logger.contains ("detected plugin move"));
}

INSTANTIATE_TEST_SUITE_P (Table, MoveWindow,
    ::testing::Values (
        MoveCase { "Age0", "1", 0, nullptr, true },
        MoveCase { "Age1", "1", 1, nullptr, true },
        MoveCase { "Age2999", "1", 2999, nullptr, true },
        MoveCase { "Age3000", "1", 3000, nullptr, false },
        MoveCase { "AgeOneHour", "1", 3600000, nullptr, false },
        MoveCase { "OneMsInTheFuture", "1", -1, nullptr, false },
        MoveCase { "FarInTheFuture", "1", -100000, nullptr, false },
        MoveCase { "AnyNonZeroStreaming", "2", 10, nullptr, true },
        MoveCase { "NotStreaming", "0", 0, nullptr, false },
        MoveCase { "NotStreamingOld", "0", 100000, nullptr, false },
        MoveCase { "StreamingAbsent", nullptr, 0, nullptr, false },
        MoveCase { "NoTimestamp", "1", std::nullopt, nullptr, false },
        MoveCase { "ZeroTimestamp", "1", std::nullopt, "0", false },
        MoveCase { "OneMsEpoch", "1", std::nullopt, "1", false },
        MoveCase { "NegativeTimestamp", "1", std::nullopt, "-5", false },
        MoveCase { "GarbageTimestamp", "1", std::nullopt, "yesterday", false }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ProjectStateFixture, ARecognisedMoveStartsStreamingWhenTheEditorAppliesIt)
{
    // A stamp 1500 ms old falls inside the window, so the restore only marks the autostart as
    // pending.
    restore (makeChunk ({ { "streaming", "1" }, { "stateTimestamp", juce::String (kNow - 1500) } }));
    ASSERT_TRUE (processor->pendingAutoStart.load());
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected) << "a restore starts nothing itself";

    // Applying consumes the pending flag and starts streaming, which takes the claim and writes
    // the lock file.
    processor->applyPendingProjectState();
    EXPECT_FALSE (processor->pendingAutoStart.load());
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), processor.get());
    EXPECT_TRUE (lockFile().existsAsFile());

    // Applying again starts nothing new.
    processor->stopStreaming (3, false);
    processor->applyPendingProjectState();
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
}

TEST_F (ProjectStateFixture, ASavedStreamingStateIsRecognisedOnRestoreWithinTheWindow)
{
    // Saved and restored by the processor itself: the stamp it writes is the pinned clock.
    juce::MemoryBlock chunk;
    processor->getStateInformation (chunk);
    auto xml = parseChunk (chunk);
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("streaming", 1); // what a streaming instance writes once the WebRTC manager exists
    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*xml, edited);

    // The clock moves to 2999 ms after the saved stamp, just inside the window. `exchange` reads
    // the flag and resets it, so the next restore starts from false.
    tv::testing::pinWallClockMs (kNow + 2999);
    restore (edited);
    EXPECT_TRUE (processor->pendingAutoStart.exchange (false));

    // At exactly 3000 ms the age is no longer below the limit, so no move is detected.
    tv::testing::pinWallClockMs (kNow + 3000);
    restore (edited);
    EXPECT_FALSE (processor->pendingAutoStart.load());
}

//==============================================================================
struct IdCase
{
    // One row of the identifier table: the text stored in the project and whether the restore
    // should adopt it.
    const char* name;
    juce::String id;
    bool adopted;
};

class ProjectStudioId : public ProjectStateFixture, public ::testing::WithParamInterface<IdCase>
{
};

// The table accepts letters, digits, '-' and '_' from 1 to 64 characters. It refuses 65
// characters, slashes, dots, spaces, '%', '?', '#', non-ASCII characters and line ends, each with
// one logged error.
TEST_P (ProjectStudioId, OnlyPlainIdentifiersAreAdopted)
{
    const auto& c = GetParam();
    processor->studioId = "before-restore";
    processor->studioIdFromProjectPending = false;

    tvtest::LoggerCapture logger;
    restore (makeChunk ({ { "studioId", c.id } }));

    if (c.adopted)
    {
        EXPECT_EQ (processor->studioId, c.id);
        EXPECT_TRUE (processor->studioIdFromProjectPending.load());
        EXPECT_FALSE (logger.contains ("malformed"));
    }
    else
    {
        EXPECT_EQ (processor->studioId, "before-restore");
        EXPECT_FALSE (processor->studioIdFromProjectPending.load());
        EXPECT_TRUE (logger.lines().contains ("[Torvel Vey ERROR] setStateInformation: ignoring malformed studioId from project"))
            << logger.lines().joinIntoString ("\n");

        // Nothing reaches the stores either.
        processor->applyPendingProjectState();
        EXPECT_NE (readPropsStudioId().value_or (""), c.id);
        EXPECT_NE (rawText (plainStudioIdFile()), c.id);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, ProjectStudioId,
    ::testing::Values (
        IdCase { "DashedHex", "2893ad7b-cf62-8611-1b67-cbc78e19954e", true },
        IdCase { "Mixed", "Studio_One-2", true },
        IdCase { "OneChar", "x", true },
        IdCase { "SixtyFour", juce::String::repeatedString ("a", 64), true },
        IdCase { "SixtyFive", juce::String::repeatedString ("a", 65), false },
        IdCase { "Slash", "a/b", false },
        IdCase { "DotDot", "..", false },
        IdCase { "PathUp", "../../etc", false },
        IdCase { "Blank", "a b", false },
        IdCase { "Padded", " abc ", false },
        IdCase { "Dot", "a.b", false },
        IdCase { "Percent", "a%2Fb", false },
        IdCase { "Query", "a?x=1", false },
        IdCase { "Hash", "a#b", false },
        IdCase { "NonAscii", juce::String::fromUTF8 ("est\xc3\xba" "dio"), false },
        IdCase { "LineEnd", "abc\n", false }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ProjectStateFixture, AnEqualIdentifierChangesNothing)
{
    processor->studioId = "same-id";
    // Restoring the identifier the instance already has is no change, so nothing is marked pending
    // for the stores.
    restore (makeChunk ({ { "studioId", "same-id" } }));
    EXPECT_FALSE (processor->studioIdFromProjectPending.load());
}

TEST_F (ProjectStateFixture, WithoutTheEditorPendingWorkStaysPending)
{
    // Without `applyPendingProjectState` the move and the identifier both stay pending. Nothing is
    // started and the stores keep their old value.
    restore (makeChunk ({ { "streaming", "1" }, { "stateTimestamp", juce::String (kNow) }, { "studioId", "pending-one" } }));
    EXPECT_TRUE (processor->pendingAutoStart.load());
    EXPECT_TRUE (processor->studioIdFromProjectPending.load());
    EXPECT_NE (readPropsStudioId().value_or (""), "pending-one");
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
}
