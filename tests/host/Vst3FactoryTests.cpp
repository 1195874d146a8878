// The module's factory as any VST3 host sees it: loaded with dlopen, entered through ModuleEntry, and
// read through the SDK's IPluginFactory interfaces only. Exact bytes, exact texts.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstcomponent.h"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>

namespace
{
using Bytes = std::array<unsigned char, 16>;

constexpr Bytes kProcessorCid { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB, 0x74, 0x52, 0x76, 0x6C, 0x74, 0x56, 0x65, 0x79 };
constexpr Bytes kControllerCid { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD, 0x74, 0x52, 0x76, 0x6C, 0x74, 0x56, 0x65, 0x79 };

Bytes bytesOf (const Steinberg::TUID cid)
{
    Bytes b {};
    std::memcpy (b.data(), cid, 16);
    return b;
}

std::string hex (const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto byte : b)
    {
        if (! s.empty())
            s += ' ';
        s += digits[byte >> 4];
        s += digits[byte & 15];
    }
    return s;
}

juce::File moduleBinary()
{
    const auto bundle = hosttest::bundlePath();
    return bundle.getChildFile ("Contents").getChildFile ("x86_64-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

// The path of the loaded shared object whose file name starts with `prefix`, empty when none is loaded.
std::string loadedObject (const std::string& prefix)
{
    struct Search
    {
        std::string prefix, found;
    } search { prefix, {} };
    ::dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
                       {
                           auto* s = static_cast<Search*> (data);
                           const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
                           const auto slash = path.rfind ('/');
                           if (path.compare (slash == std::string::npos ? 0 : slash + 1, s->prefix.size(), s->prefix) == 0)
                               s->found = path;
                           return s->found.empty() ? 0 : 1;
                       },
                       &search);
    return search.found;
}

int countThreads()
{
    int n = 0;
    if (DIR* tasks = ::opendir ("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir (tasks))
            n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir (tasks);
    }
    return n;
}

// dlopen + ModuleEntry for the life of a test, then the reverse.
class LoadedModule
{
public:
    LoadedModule()
    {
        handle = ::dlopen (moduleBinary().getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            error = ::dlerror();
            return;
        }
        using EntryProc = bool (*) (void*);
        auto entry = reinterpret_cast<EntryProc> (::dlsym (handle, "ModuleEntry"));
        exitProc = reinterpret_cast<ExitProc> (::dlsym (handle, "ModuleExit"));
        auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*) ()> (::dlsym (handle, "GetPluginFactory"));
        if (entry == nullptr || exitProc == nullptr || getFactory == nullptr)
        {
            error = "missing entry point";
            return;
        }
        entered = entry (handle);
        if (entered)
            factory = getFactory();
    }
    ~LoadedModule()
    {
        if (factory != nullptr)
            factory->release();
        if (entered)
            exitProc();
        if (handle != nullptr)
            ::dlclose (handle);
    }

    void* handle = nullptr;
    bool entered = false;
    Steinberg::IPluginFactory* factory = nullptr;
    std::string error;

private:
    using ExitProc = bool (*)();
    ExitProc exitProc = nullptr;
};
} // namespace

TEST (Vst3Factory, FactoryInfoNamesTheMaker)
{
    LoadedModule module;
    ASSERT_NE (module.factory, nullptr) << module.error;

    Steinberg::PFactoryInfo info {};
    ASSERT_EQ (module.factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Torvel");
    EXPECT_TRUE ((info.flags & Steinberg::PFactoryInfo::kUnicode) != 0);
    EXPECT_TRUE (std::string (info.url).rfind ("https://", 0) == 0) << info.url;
    EXPECT_TRUE (std::string (info.email).find ('@') != std::string::npos) << info.email;
}

TEST (Vst3Factory, TwoClassesWithTheExactIdsNamesAndVersions)
{
    LoadedModule module;
    ASSERT_NE (module.factory, nullptr) << module.error;
    ASSERT_EQ (module.factory->countClasses(), 2);

    Steinberg::IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ (module.factory->queryInterface (Steinberg::IPluginFactory2_iid, reinterpret_cast<void**> (&factory2)),
               Steinberg::kResultOk);
    ASSERT_NE (factory2, nullptr);

    struct Expected
    {
        const char* category;
        Bytes cid;
    };
    const Expected expected[] = { { "Audio Module Class", kProcessorCid }, { "Component Controller Class", kControllerCid } };

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE ("class " + std::to_string (i));
        Steinberg::PClassInfo info {};
        ASSERT_EQ (module.factory->getClassInfo (i, &info), Steinberg::kResultOk);
        EXPECT_STREQ (info.category, expected[i].category);
        EXPECT_STREQ (info.name, "Torvel Vey");
        EXPECT_EQ (hex (bytesOf (info.cid)), hex (expected[i].cid));
        EXPECT_EQ (info.cardinality, Steinberg::PClassInfo::kManyInstances);

        Steinberg::PClassInfo2 info2 {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), Steinberg::kResultOk);
        EXPECT_EQ (hex (bytesOf (info2.cid)), hex (expected[i].cid));
        EXPECT_STREQ (info2.category, expected[i].category);
        EXPECT_STREQ (info2.name, "Torvel Vey");
        EXPECT_STREQ (info2.vendor, "Torvel");
        EXPECT_STREQ (info2.version, "1.0.21");
        // JUCE 7.0.5 carries SDK 3.7.2 and reports that.
        EXPECT_TRUE (std::string (info2.sdkVersion).rfind ("VST 3.", 0) == 0) << info2.sdkVersion;
        if (i == 0)
            EXPECT_STREQ (info2.subCategories, "Fx");
    }
    factory2->release();
}

TEST (Vst3Factory, ModuleEntryAndExitBalance)
{
    for (int round = 0; round < 3; ++round)
    {
        LoadedModule module;
        ASSERT_NE (module.factory, nullptr) << module.error;
        EXPECT_EQ (module.factory->countClasses(), 2);
    }
}

// One processor made through the factory and released again, as a host inserts and removes the plug-in.
Steinberg::Vst::IComponent* makeProcessor (Steinberg::IPluginFactory& factory)
{
    Steinberg::PClassInfo info {};
    void* component = nullptr;
    if (factory.getClassInfo (0, &info) != Steinberg::kResultOk
        || factory.createInstance (info.cid, Steinberg::Vst::IComponent::iid, &component) != Steinberg::kResultOk)
        return nullptr;
    return static_cast<Steinberg::Vst::IComponent*> (component);
}

// A name lookup that a transfer left behind runs on in a detached thread of libcurl's after the
// plug-in has gone; libcurl must therefore stay mapped when a host unloads the module that brought
// it in, while the module itself goes.
TEST (Vst3Factory, LibcurlStaysLoadedWhenTheModuleIsUnloaded)
{
    if (! loadedObject ("libcurl").empty())
        GTEST_SKIP() << "libcurl is already in this process (run this test on its own)";

    std::string curlPath;
    {
        LoadedModule module;
        ASSERT_NE (module.factory, nullptr) << module.error;
        curlPath = loadedObject ("libcurl");
        ASSERT_FALSE (curlPath.empty()) << "the module does not bring libcurl in";

        auto* processor = makeProcessor (*module.factory);
        ASSERT_NE (processor, nullptr);
        processor->release();
    }

    EXPECT_TRUE (loadedObject ("TorvelVey").empty()) << "the module stayed loaded";
    EXPECT_FALSE (loadedObject ("libcurl").empty()) << curlPath << " was unloaded with the module";
}

// The same with a lookup really left behind: inside run_hanging_lookups.sh every name lookup hangs,
// so the update check's first request (3 s after the processor is made) sits in its lookup when the
// plug-in is removed. The removal must not wait for it, and when the lookup ends, after the module
// is gone, libcurl's resolver thread must return into code that is still there and end.
TEST (Vst3Factory, RemovedDuringAHangingLookupTheLeftLookupEndsCleanlyAfterTheUnload)
{
    const char* hang = std::getenv ("TV_LOOKUPS_HANG");
    if (hang == nullptr || std::string (hang) != "1")
        GTEST_SKIP() << "needs every name lookup to hang: run through tests/hanging_lookup/run_hanging_lookups.sh";
    if (! loadedObject ("libcurl").empty())
        GTEST_SKIP() << "libcurl is already in this process (run this test on its own)";
    const char* seconds = std::getenv ("TV_LOOKUP_HANG_SECONDS");
    const int lookupSeconds = seconds != nullptr ? std::atoi (seconds) : 20;

    const int threadsBefore = countThreads();
    long long removalMs = 0;
    {
        LoadedModule module;
        ASSERT_NE (module.factory, nullptr) << module.error;
        auto* processor = makeProcessor (*module.factory);
        ASSERT_NE (processor, nullptr);
        std::this_thread::sleep_for (std::chrono::milliseconds (4000));

        const auto start = std::chrono::steady_clock::now();
        processor->release();
        removalMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    }
    EXPECT_LT (removalMs, 1000) << "the removal waited for the lookup";
    EXPECT_TRUE (loadedObject ("TorvelVey").empty()) << "the module stayed loaded";
    EXPECT_GT (countThreads(), threadsBefore) << "no lookup was left behind: the scenario did not happen";

    // The lookup gives up; its thread runs the rest of libcurl's resolver and ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (lookupSeconds + 10);
    while (countThreads() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (countThreads(), threadsBefore);
}
