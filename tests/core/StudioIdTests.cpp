// Studio identifier: where it comes from (properties > plain file > machine id > random), how it is
// stored, and the hardware derivation itself.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TestUtil.h"
#include "core/HardwareUUID.h"
#include "core/Platform.h"
#include "core/TestSeamsCore.h"

#include <regex>

using namespace coretest;

namespace
{
// Golden values: printf '%s%s' torvel-vey-studio-2024 "$UUID" | sha256sum, first 16 bytes, dashed.
constexpr const char* kMacUuid = "564D6F8E-3B2A-4C1D-9E0F-A1B2C3D4E5F6";
// Each *Id constant is the identifier the derivation must produce for the platform value just
// above it; both pairs are reused by the derivation table, the machine-id lookup table and the
// load tests.
constexpr const char* kMacUuidId = "b354044b-5aaa-1403-32e1-43d48360c2d1";
constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
constexpr const char* kMachineIdId = "2893ad7b-cf62-8611-1b67-cbc78e19954e";

// Anchored 8-4-4-4-12 lower-case hex pattern, used wherever the exact identifier cannot be
// predicted, as for random identifiers, so only its shape is checked.
const std::regex kDashedLowerHex ("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Both machine-id files live in the sandbox home, and SetUp points the platform lookup at them, so
// a test sees only the contents it writes itself.
juce::File machineIdFile() { return tvtest::sandboxHome().getChildFile ("machine-id"); }
juce::File dbusIdFile() { return tvtest::sandboxHome().getChildFile ("dbus-machine-id"); }

class StudioIdFixture : public ::testing::Test
{
protected:
    // Clears both identifier stores and deletes both machine-id files first, so each test starts
    // with no stored identifier and no machine id; a leftover from an earlier test would change
    // which source wins.
    void SetUp() override
    {
        clearStores();
        machineIdFile().deleteFile();
        dbusIdFile().deleteFile();
        // The order matters: the machine-id file is tried before the dbus file, as the
        // MachineIdSources table expects.
        tv::testing::setMachineIdPaths ({ machineIdFile().getFullPathName(), dbusIdFile().getFullPathName() });
    }
    void TearDown() override
    {
        // Restores the default lookup paths before clearing, so later suites do not keep reading
        // the sandbox files.
        tv::testing::resetMachineIdPaths();
        clearStores();
    }
};
} // namespace

//==============================================================================
struct DerivationCase
{
    // The platform value handed to the derivation, and the identifier it must give.
    const char* uuid;
    const char* expected;
};

class HardwareDerivation : public ::testing::TestWithParam<DerivationCase>
{
};

TEST_P (HardwareDerivation, MatchesTheIndependentlyComputedDigest)
{
    // fromUTF8 keeps the table's narrow strings as UTF-8 bytes, which the non-ASCII row depends
    // on.
    EXPECT_EQ (tvy::deriveStudioIdFromPlatformUuid (juce::String::fromUTF8 (GetParam().uuid)), GetParam().expected);
}

// The empty row requires an empty platform value to derive an empty identifier rather than a
// digest; MachineIdSources relies on this for its cases with no usable file.
INSTANTIATE_TEST_SUITE_P (Table, HardwareDerivation,
    ::testing::Values (DerivationCase { kMacUuid, kMacUuidId },
                       DerivationCase { kMachineId, kMachineIdId },
                       // UTF-8 bytes are hashed, not UTF-16 or Latin-1: printf '%s%s' SALT 'é'
                       DerivationCase { "\xc3\xa9", "2bef9a00-54cd-c325-dd7a-83fe3c6ff77a" },
                       DerivationCase { "", "" }));

TEST (HardwareDerivation, IsTheDashedLowerCaseForm)
{
    const auto id = tvy::deriveStudioIdFromPlatformUuid (kMacUuid);
    EXPECT_TRUE (std::regex_match (id.toStdString(), kDashedLowerHex)) << id;
}

//==============================================================================
struct MachineIdSourceCase
{
    const char* name;
    // nullopt leaves the file uncreated, while an empty string creates an empty file; the table
    // covers both paths.
    std::optional<const char*> machineId;
    std::optional<const char*> dbusId;
    // The trimmed platform value expected; it is empty when neither file has any non-blank
    // content.
    const char* expectedUuid;
};

class MachineIdSources : public StudioIdFixture, public ::testing::WithParamInterface<MachineIdSourceCase>
{
};

// For MachineIdWithLineEnd the machine-id file holds 32 hex digits plus a newline, so trimming
// gives kMachineId and "ffff" in the dbus file is ignored. For BlankMachineIdFallsToDbus the
// whitespace-only machine-id trims to empty and "abc" from dbus wins.
TEST_P (MachineIdSources, FirstNonEmptyFileWinsTrimmed)
{
    const auto& c = GetParam();
    if (c.machineId)
        writeRaw (machineIdFile(), *c.machineId);
    if (c.dbusId)
        writeRaw (dbusIdFile(), *c.dbusId);

    EXPECT_EQ (tvy::platform::platformUuid(), c.expectedUuid);
    // Checked for agreement with deriving the same platform value, not against a golden string, so
    // every row, including the empty ones, is covered.
    EXPECT_EQ (tvy::getHardwareDerivedStudioId(),
               tvy::deriveStudioIdFromPlatformUuid (c.expectedUuid));
}

// The lambda uses each row's name field as the test name, so a failure reports its case by name.
INSTANTIATE_TEST_SUITE_P (Table, MachineIdSources,
    ::testing::Values (
        MachineIdSourceCase { "MachineIdWithLineEnd", "0123456789abcdef0123456789abcdef\n", "ffff", kMachineId },
        MachineIdSourceCase { "OnlyDbus", std::nullopt, "  0123456789abcdef0123456789abcdef \n", kMachineId },
        MachineIdSourceCase { "EmptyMachineIdFallsToDbus", "", "abc\n", "abc" },
        MachineIdSourceCase { "BlankMachineIdFallsToDbus", " \n\t", "abc", "abc" },
        MachineIdSourceCase { "Neither", std::nullopt, std::nullopt, "" },
        MachineIdSourceCase { "BothBlank", "\n", "\r\n", "" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct PrecedenceCase
{
    const char* name;
    std::optional<const char*> props;  // value under "studioId"
    std::optional<const char*> plain;  // raw bytes of studio_id.txt
    // Contents of the machine-id file only; the dbus file stays absent in every row.
    std::optional<const char*> machine;
    const char* expectedId;             // "RANDOM" for a fresh random identifier
    // Source tag expected after "studioId source: " in the log.
    const char* expectedSource;
};

class StudioIdPrecedence : public StudioIdFixture, public ::testing::WithParamInterface<PrecedenceCase>
{
};

TEST_P (StudioIdPrecedence, ResolvesAndStoresAsExpected)
{
    const auto& c = GetParam();
    if (c.props)
        writePropsStudioId (*c.props);
    if (c.plain)
        writeRaw (plainStudioIdFile(), *c.plain);
    if (c.machine)
        writeRaw (machineIdFile(), *c.machine);

    // The capture has to exist before the processor is built, because the identifier is resolved
    // and logged during construction.
    tvtest::LoggerCapture logger;
    TorvelveyAudioProcessor processor;
    const auto id = processor.studioId;

    // "RANDOM" is a marker, not an identifier: a random value can only be checked for its shape
    // and for being the one the log reports as generated.
    if (juce::String (c.expectedId) == "RANDOM")
    {
        EXPECT_TRUE (std::regex_match (id.toStdString(), kDashedLowerHex)) << id;
        EXPECT_TRUE (logger.contains ("loadOrCreateStudioId: generated new studioId='" + id + "'"));
    }
    else
    {
        EXPECT_EQ (id, c.expectedId);
    }
    EXPECT_TRUE (logger.lines().contains ("[Torvel Vey] studioId source: " + juce::String (c.expectedSource)))
        << logger.lines().joinIntoString ("\n");

    // The properties file always ends up holding the identifier in use.
    EXPECT_EQ (readPropsStudioId().value_or ("<none>"), id);

    const juce::String source (c.expectedSource);
    if (source == "existing-props")
    {
        // Neither read nor rewritten, even when it holds another identifier or is missing.
        EXPECT_EQ (plainStudioIdFile().existsAsFile(), c.plain.has_value());
        if (c.plain)
        {
            EXPECT_EQ (rawText (plainStudioIdFile()), *c.plain);
        }
        EXPECT_FALSE (logger.contains ("loadOrCreateStudioId: plain file"));
    }
    else if (source == "existing-plain")
    {
        EXPECT_EQ (rawText (plainStudioIdFile()), *c.plain) << "the plain store is only read";
        // saved=1 in this log line is the result of copying the plain identifier into the
        // properties store.
        EXPECT_TRUE (logger.contains ("loadOrCreateStudioId: restored studioId from plain file to props, saved=1"));
    }
    else
    {
        // A made identifier goes to both stores, the plain one without a line end.
        EXPECT_EQ (rawText (plainStudioIdFile()), id);
    }
}

// In BlankPlainCountsAsEmpty the plain file trims to empty, so lookup falls through to the machine
// id, gives kMachineIdId and then rewrites the plain file with it. In RandomWithBlankMachineId
// both the plain file and the machine id are blank, so a random identifier is made.
INSTANTIATE_TEST_SUITE_P (Table, StudioIdPrecedence,
    ::testing::Values (
        PrecedenceCase { "PropsBeatsEverything", "props-id", "plain-id", kMachineId, "props-id", "existing-props" },
        PrecedenceCase { "PropsWithoutPlainFile", "props-id", std::nullopt, kMachineId, "props-id", "existing-props" },
        PrecedenceCase { "PlainTrimmedWhenPropsAbsent", std::nullopt, "  plain-id \r\n", kMachineId, "plain-id", "existing-plain" },
        PrecedenceCase { "PlainWhenPropsEmpty", "", "plain-id", kMachineId, "plain-id", "existing-plain" },
        PrecedenceCase { "BlankPlainCountsAsEmpty", std::nullopt, " \r\n\t ", kMachineId, kMachineIdId, "hardware-derived" },
        PrecedenceCase { "HardwareWhenNoStore", std::nullopt, std::nullopt, kMachineId, kMachineIdId, "hardware-derived" },
        PrecedenceCase { "RandomWithoutMachineId", std::nullopt, std::nullopt, std::nullopt, "RANDOM", "random-uuid-fallback" },
        PrecedenceCase { "RandomWithBlankMachineId", std::nullopt, "\n", "  \n", "RANDOM", "random-uuid-fallback" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (StudioIdFixture, TwoLoadsWithBothStoresDeletedGiveTheSameHardwareIdentifier)
{
    // The machine-id file's contents become the platform value, so both loads should derive
    // kMacUuidId.
    writeRaw (machineIdFile(), kMacUuid);
    juce::String first, second;
    {
        TorvelveyAudioProcessor processor;
        first = processor.studioId;
    }
    // Clearing both stores between loads forces the second load to derive again; equal results
    // show the derivation gives the same value each time.
    clearStores();
    {
        TorvelveyAudioProcessor processor;
        second = processor.studioId;
    }
    EXPECT_EQ (first, kMacUuidId);
    EXPECT_EQ (second, first);
}

TEST_F (StudioIdFixture, ARandomIdentifierIsPersistedSoTheNextLoadKeepsIt)
{
    juce::String first, second, third;
    {
        TorvelveyAudioProcessor processor;
        first = processor.studioId;
    }
    {
        tvtest::LoggerCapture logger;
        TorvelveyAudioProcessor processor;
        second = processor.studioId;
        EXPECT_TRUE (logger.contains ("studioId source: existing-props"));
    }
    clearStores();
    {
        TorvelveyAudioProcessor processor;
        third = processor.studioId;
    }
    EXPECT_EQ (second, first);
    // The first load finds no store and no machine id, so it is random. The second load must read
    // that value back from the properties store. After clearing, a fresh random value is expected,
    // and it differs from the first.
    EXPECT_NE (third, first) << "with no store and no machine id each fresh start is random";
}

TEST_F (StudioIdFixture, PlainStoreRoundTripsWithoutLineEnd)
{
    TorvelveyAudioProcessor processor;
    // Assigning the member directly skips the loader; a value outside the dashed-hex form is still
    // expected verbatim in both stores.
    processor.studioId = "Hand_Made-42";
    processor.persistStudioId();
    EXPECT_EQ (rawText (plainStudioIdFile()), "Hand_Made-42");
    // A trimming reader and the exact byte comparison above must agree, which holds only because
    // no line end is written.
    EXPECT_EQ (plainStudioIdFile().loadFileAsString().trim(), "Hand_Made-42");
    EXPECT_EQ (readPropsStudioId().value_or (""), "Hand_Made-42");
}

TEST_F (StudioIdFixture, PropsOnlyIdentifierIsNotCopiedToThePlainStoreOnLoad)
{
    writePropsStudioId ("only-in-props");
    TorvelveyAudioProcessor processor;
    EXPECT_EQ (processor.studioId, "only-in-props");
    // The existing-props rule for loading: the plain store is neither read nor created.
    EXPECT_FALSE (plainStudioIdFile().exists());
}

TEST_F (StudioIdFixture, ResetGivesANewRandomIdentifierInBothStores)
{
    writeRaw (machineIdFile(), kMachineId);
    TorvelveyAudioProcessor processor;
    // ASSERT stops the test here if the load took another source, because the later inequality
    // with kMachineIdId would then prove nothing about reset.
    ASSERT_EQ (processor.studioId, kMachineIdId);

    coretest::RecordingListener listener;
    processor.addStreamingListener (&listener);
    // Streaming is started before the reset, so the checks below show that reset ends it:
    // Disconnected state, an empty error message, no active instance, no lock file, and state:0 as
    // the listener's last event.
    processor.startStreaming();
    processor.resetStudioId();

    const auto id = processor.studioId;
    EXPECT_NE (id, kMachineIdId);
    EXPECT_TRUE (std::regex_match (id.toStdString(), kDashedLowerHex)) << id;
    EXPECT_EQ (rawText (plainStudioIdFile()), id);
    EXPECT_EQ (readPropsStudioId().value_or (""), id);
    EXPECT_EQ (processor.getConnectionState(), WebRTCState::Disconnected);
    EXPECT_EQ (processor.getLastStreamingErrorMessage(), "");
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    EXPECT_FALSE (lockFile().exists());
    EXPECT_EQ (listener.events.strings.getLast(), "state:0");
    processor.removeStreamingListener (&listener);
}
