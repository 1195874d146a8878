#pragma once

// Helpers shared by the core tests: the processor's stores in the sandbox HOME, child processes with
// known liveness for the lock file, and project-state chunks.

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include "core/TestSeamsCore.h"

#include "core/PluginProcessor.h"

#include "TiedChild.h"

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>

namespace coretest
{
inline juce::File appDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("TorvelVey");
}

// The same options the processor gives its ApplicationProperties; the location comes from the framework.
inline juce::PropertiesFile::Options propsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "TorvelVey";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Preferences";
    return options;
}

inline juce::File propsFile()
{
    return propsOptions().getDefaultFile();
}

inline std::optional<juce::String> readPropsStudioId()
{
    if (! propsFile().existsAsFile())
        return std::nullopt;
    juce::PropertiesFile props (propsOptions());
    if (! props.containsKey ("studioId"))
        return std::nullopt;
    return props.getValue ("studioId");
}

inline void writePropsStudioId (const juce::String& id)
{
    juce::PropertiesFile props (propsOptions());
    props.setValue ("studioId", id);
    props.saveIfNeeded();
}

inline juce::File plainStudioIdFile()
{
    return appDataFolder().getChildFile ("studio_id.txt");
}

inline juce::File lockFile()
{
    return appDataFolder().getChildFile ("streaming.lock");
}

// Raw bytes of a file, as text (no line-end translation).
inline juce::String rawText (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.toString();
}

inline void writeRaw (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Every store the processor keeps, except the log (whose open handles other tests still write to).
inline void clearStores()
{
    propsFile().deleteFile();
    plainStudioIdFile().deleteFile();
    lockFile().deleteFile();
}

// A child process that stays alive until this object goes (killed and reaped then), or until the
// thread that made it ends, however the test ends.
class LiveChild
{
public:
    LiveChild()
    {
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            tvtest::tieToParent (parent);
            for (;;)
                ::pause();
        }
    }
    ~LiveChild()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }
    LiveChild (const LiveChild&) = delete;
    LiveChild& operator= (const LiveChild&) = delete;

    pid_t pid = -1;
};

// The id of a process that has ended and been reaped (ESRCH from kill until the id is reused).
inline pid_t deadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit (0);
    ::waitpid (pid, nullptr, 0);
    return pid;
}

// A project-state chunk in the framework's binary XML form with the given attributes (in order).
inline juce::MemoryBlock makeChunk (const std::vector<std::pair<juce::String, juce::String>>& attributes,
                                    const juce::String& tag = "TorvelVeyState")
{
    juce::XmlElement xml (tag);
    for (const auto& [name, value] : attributes)
        xml.setAttribute (name, value);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

inline std::unique_ptr<juce::XmlElement> parseChunk (const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
}

// Records what the processor announces to its listeners.
struct RecordingListener : public TorvelveyAudioProcessor::Listener
{
    void streamingStateChanged (WebRTCState state) override { events.add ("state:" + juce::String (static_cast<int> (state))); }
    void listenUrlChanged (const juce::String& url) override { events.add ("url:" + url); }
    juce::StringArray events;
};

// A fresh processor with cleared stores and the wall clock pinned at kPinnedNowMs, so the millisecond
// boundaries of the lock file and the move window are exact.
constexpr int64_t kPinnedNowMs = 1700000000123;

class PinnedClockProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearStores();
        tv::testing::pinWallClockMs (kPinnedNowMs);
        processor = std::make_unique<TorvelveyAudioProcessor>();
    }
    void TearDown() override
    {
        processor.reset();
        tv::testing::unpinWallClock();
        clearStores();
    }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
};
} // namespace coretest
