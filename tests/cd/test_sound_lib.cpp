// Start-up of the audio library: library folder, loading order, required and optional add-ons,
// the plug-in registry, and the CD binding's set-up.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cd/pybass_cda.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "cd_test_util.h"
#include "core/errors.h"

namespace fs = std::filesystem;

namespace {

// A name whose file does not load is expected to be absent from load_order, so the missing-plugin
// test erases one entry from a copy of this list. The comparisons are exact, so a change in
// loading order fails them too.
const std::vector<std::string> kFullOrder = {
    "bass",     "bassopus", "basscd",  "basswma",  "bass_aac", "bass_alac", "bassflac", "bassmidi",
    "basswebm", "basshls",  "basswv",  "bassape",  "bass_ac3", "bass_mpc",  "bass_tta", "bass_spx"};

// A program folder in a temporary folder with a copy of the build's library folder.
struct ProgramCopy {
    // Declared before lib because members are initialised in declaration order and lib is built
    // from dir.path().
    TempDir dir;
    fs::path lib = sound_lib::x64_path(dir.path());
    ScopedEnv no_drives{"KERV_VIRTUAL_CD", nullptr};
    ProgramCopy() {
        // copy_file does not create parent folders, so the library folder has to exist first.
        fs::create_directories(lib);
        // The files are copied so that a test can remove or damage one without touching the
        // build's own folder.
        for (const auto& e : fs::directory_iterator(sound_lib::x64_path(cdtest::program_dir())))
            fs::copy_file(e.path(), lib / e.path().filename());
    }
};

// An audio library of a test: PluginLoad hands out handles from 0x100 and counts its calls.
struct FakeBass {
    // Counts refused loads as well, since it goes up before refuse_with is looked at.
    int calls = 0;
    std::vector<std::string> files;
    HPLUGIN refuse_with = 0;  // non-zero: every load fails with this error code
    std::shared_ptr<pybass::Bass> bass = std::make_shared<pybass::Bass>();
    // The lambdas hold this object's address, so a FakeBass must not be copied or moved and must
    // outlive every call made through bass. The tests declare it before the registry, which is
    // therefore destroyed first.
    FakeBass() {
        // The count goes up before the handle is formed, so the first load gives 0x100 + 1 = 0x101
        // and the next 0x102. A handle is thus never 0 unless the load is refused.
        bass->BASS_PluginLoad = [this](const char* f, DWORD) -> HPLUGIN {
            ++calls;
            files.push_back(f);
            return refuse_with ? 0 : static_cast<HPLUGIN>(0x100 + calls);
        };
        bass->BASS_ErrorGetCode = [this] { return static_cast<int>(refuse_with); };
        bass->BASS_PluginFree = [](HPLUGIN) { return BOOL{1}; };
    }
};

}  // namespace

TEST(SoundLibFolder, LibraryFolderAndPluginPaths) {
    const fs::path prog = "/opt/kerv";
    EXPECT_EQ(sound_lib::plugins::library_directory(prog), prog / "sound_lib" / "lib" / "x64");
    EXPECT_EQ(sound_lib::x86_path(prog), prog / "sound_lib" / "lib" / "x86");
    // With no system given, the file name gets the prefix lib and the ending .so; for Windows it
    // is the bare name with .dll.
    EXPECT_EQ(sound_lib::plugins::plugin_path("basshls", prog), prog / "sound_lib/lib/x64/libbasshls.so");
    EXPECT_EQ(sound_lib::plugins::plugin_path("basswv", prog, "Windows"), prog / "sound_lib/lib/x64/basswv.dll");
    EXPECT_EQ(sound_lib::plugins::plugin_path("bass_ac3", prog, "Darwin"), std::nullopt);
    EXPECT_EQ(sound_lib::plugins::plugin_path("bassmidi", prog), std::nullopt);  // not a playback add-on
}

TEST(SoundLibStartup, LoadsEveryFileInOrder) {
    ProgramCopy copy;
    auto lib = sound_lib::startup(copy.dir.path());
    EXPECT_EQ(lib->load_order, kFullOrder);
    EXPECT_EQ(lib->directory, copy.lib);
    // plugin_results covers just the seven playback add-ons, not the other libraries in
    // load_order.
    ASSERT_EQ(lib->plugin_results.size(), 7u);
    for (const auto& [name, handle] : lib->plugin_results) EXPECT_NE(handle, 0u) << name;
    EXPECT_EQ(lib->plugins->handles(), lib->plugin_results);
}

TEST(SoundLibStartup, OptionalPluginMissingLeavesStartupUnchanged) {
    ProgramCopy copy;
    fs::remove(copy.lib / "libbasswv.so");
    auto lib = sound_lib::startup(copy.dir.path());
    // A missing optional add-on keeps its key with handle 0; if the key were absent, at() would
    // throw.
    EXPECT_EQ(lib->plugin_results.at("basswv"), 0u);
    // bassape comes right after basswv in the order, so its handle shows that loading went on past
    // the gap.
    EXPECT_NE(lib->plugin_results.at("bassape"), 0u);
    auto expected = kFullOrder;
    expected.erase(std::find(expected.begin(), expected.end(), "basswv"));
    EXPECT_EQ(lib->load_order, expected);
}

TEST(SoundLibStartup, MissingBassHlsEndsStartupNamingItsPath) {
    ProgramCopy copy;
    fs::remove(copy.lib / "libbasshls.so");
    try {
        sound_lib::startup(copy.dir.path());
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "start-up went on";
    } catch (const kerv::IoError& e) {
        EXPECT_EQ(std::string(e.what()), "Missing BASS plugin: " + (copy.lib / "libbasshls.so").string());
    }
}

// Every library file of the first two steps must load; the error names the file.
TEST(SoundLibStartup, MissingOrBrokenRequiredLibraryEndsStartup) {
    struct Case {
        const char* file;
        bool broken;  // replaced by a file that is not a library (else removed)
    };
    for (const Case& c : {Case{"libbasswebm.so", false}, Case{"libbass.so", false},
                          Case{"libbasscd.so", false}, Case{"libbassopus.so", true}}) {
        SCOPED_TRACE(c.file);
        // Each case gets a fresh copy, so the damage of one case does not carry over into the
        // next.
        ProgramCopy copy;
        fs::remove(copy.lib / c.file);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before start-up tries to load the file.
        if (c.broken) std::ofstream(copy.lib / c.file) << "not a library";
        try {
            sound_lib::startup(copy.dir.path());
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "start-up went on";
        } catch (const kerv::OsError& e) {
            // Only the path is looked for, as the rest of the message is left open here.
            EXPECT_NE(std::string(e.what()).find((copy.lib / c.file).string()), std::string::npos) << e.what();
        }
    }
}

TEST(SoundLibPlugins, SecondLoadReturnsTheSameHandleWithoutCallingTheLibrary) {
    ProgramCopy copy;
    FakeBass fake;
    sound_lib::plugins::Registry reg(fake.bass, copy.dir.path());
    const HPLUGIN h = reg.load_plugin("basswv");
    EXPECT_NE(h, 0u);
    // Asking for the add-on as required makes no difference once it is loaded: the remembered
    // handle comes back.
    EXPECT_EQ(reg.load_plugin("basswv", true), h);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.files.at(0), (copy.lib / "libbasswv.so").string());
    reg.unload_plugins();
    EXPECT_TRUE(reg.handles().empty());
}

TEST(SoundLibPlugins, SystemWithoutAFileForThePlugin) {
    FakeBass fake;
    sound_lib::plugins::Registry reg(fake.bass, "/nonexistent", "Darwin");
    // Without the required flag, the lack of a file is reported as handle 0 and not as an
    // exception.
    EXPECT_EQ(reg.load_plugin("bass_ac3"), 0u);
    try {
        reg.load_plugin("bass_ac3", true);
        FAIL();
    } catch (const kerv::IoError& e) {
        // There is no path to name on this system, so the message carries the plug-in's name
        // instead.
        EXPECT_STREQ(e.what(), "Missing BASS plugin: bass_ac3");
    }
    EXPECT_EQ(fake.calls, 0);
}

TEST(SoundLibPlugins, RefusedPluginIsABassErrorOnlyWhenRequired) {
    ProgramCopy copy;
    FakeBass fake;
    fake.refuse_with = 41;
    sound_lib::plugins::Registry reg(fake.bass, copy.dir.path());
    EXPECT_EQ(reg.load_plugin("bassape"), 0u);
    try {
        reg.load_plugin("basshls", true);
        FAIL();
    } catch (const pybass::BassError& e) {
        // The file exists here and the audio library refuses it, hence a BassError with the
        // library's own code and not the IoError of a missing file.
        EXPECT_EQ(e.code(), 41);
        EXPECT_STREQ(e.what(), "41, file format not supported");
    }
    // A failed load is not remembered: the next call tries again.
    fake.refuse_with = 0;
    EXPECT_NE(reg.load_plugin("bassape"), 0u);
}

TEST(SoundLibPlugins, RequiredNamesOutsideTheTableAreIgnored) {
    ProgramCopy copy;
    FakeBass fake;
    sound_lib::plugins::Registry reg(fake.bass, copy.dir.path());
    auto results = reg.load_playback_plugins({"bassxyz"});
    EXPECT_EQ(results.size(), 7u);
    EXPECT_FALSE(results.contains("bassxyz"));
    // One call for each of the seven add-ons in the table shows that the unknown name never
    // reached the library.
    EXPECT_EQ(fake.calls, 7);
}

TEST(CdBindingSetup, MissingExportEndsSetupNamingIt) {
    FakeBass fake;
    try {
        pycda::setup(KERV_TEST_FAKE_BASSCD_DIR, *fake.bass);
        // The handler for OsError stands first so that a file that fails to load is reported as
        // that and is not mistaken for a missing export.
        FAIL() << "set-up went on";
    } catch (const kerv::OsError&) {
        FAIL() << "the fake add-on did not load";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("BASS_CD_Analog_Stop"), std::string::npos) << e.what();
    }
    // The file was registered with the audio library before the exports were bound.
    ASSERT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.files[0], (fs::path(KERV_TEST_FAKE_BASSCD_DIR) / "libbasscd.so").string());
}

TEST(CdBindingSetup, MissingFileEndsSetup) {
    TempDir empty;
    FakeBass fake;
    EXPECT_THROW(pycda::setup(empty.path(), *fake.bass), kerv::OsError);
    EXPECT_THROW(pybass_cda::setup(empty.path(), *fake.bass), kerv::OsError);
}

TEST(CdBindingSetup, RealAddOnOffersTheOperationsAndExtras) {
    auto& libs = cdtest::RealLibs::get();
    const pycda::Binding& cd = *libs.cd;
    EXPECT_TRUE(cd.GetInfo && cd.GetTOC && cd.StreamCreate && cd.Analog_Stop);
    EXPECT_TRUE(cd.StreamCreateEx);
    EXPECT_EQ(cd.BASS_CD_C2ERRORS_opt, 0x800u);
    EXPECT_EQ(cd.BASS_CD_DATA_C2_opt, 1u);
    EXPECT_EQ(cd.BASS_CD_TRACK_PREGAP_opt, 0xFFFFu);
    EXPECT_TRUE(cd.get_info && cd.get_id && cd.get_isrc && cd.get_cdtext);
    EXPECT_FALSE(cd.toc_entry_count);

    // The extras are switched on a copy, so the binding shared with the other tests keeps its own.
    pycda::Binding plain = cd;
    plain.set_extras(pycda::Extras::none());
    EXPECT_FALSE(plain.StreamCreateEx || plain.get_info || plain.get_id || plain.get_isrc || plain.get_cdtext);
    EXPECT_FALSE(plain.BASS_CD_C2ERRORS_opt || plain.BASS_CD_DATA_C2_opt || plain.BASS_CD_TRACK_PREGAP_opt);
    EXPECT_FALSE(plain.RWFLAG_READSUBCHANNEL);
    // Default extras bring the optional operations back, so clearing them is not final for a
    // binding.
    plain.set_extras({});
    EXPECT_TRUE(plain.StreamCreateEx && plain.get_cdtext);
}

TEST(CdBinding, FailuresPassThroughAsAllOnes) {
    // Called for its effect: it puts the real bindings in place before pycda::get() is used below.
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;  // no drive at all
    const pycda::Binding& cd = pycda::get();
    // All ones is -1 seen as an unsigned 32-bit value; the binding hands it on and does not throw.
    EXPECT_EQ(cd.GetTracks(0), 0xFFFFFFFFu);
    EXPECT_EQ(cd.GetTrackLength(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(cd.GetTrackPregap(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(cd.GetSpeed(0), 0xFFFFFFFFu);
    EXPECT_EQ(cd.GetID(0, pycda::UPC), std::nullopt);
}

TEST(CdBinding, ParsesCdTextBlocks) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero bytes; a plain literal would end at the first one and
    // leave only TITLE0=Album. Each entry is split at its first equals sign, so TITLE1 gets A=B,
    // and junk, which has none, is dropped.
    const auto t = pycda::parse_cdtext("TITLE0=Album\0PERFORMER0=Band\0TITLE1=A=B\0junk\0"s);
    EXPECT_EQ(t, (pycda::CdText{{"TITLE0", "Album"}, {"PERFORMER0", "Band"}, {"TITLE1", "A=B"}}));
    EXPECT_TRUE(pycda::parse_cdtext("").empty());
}

// The default device at 44100 Hz; without a sound device the library starts without one ("no
// sound", device 0), and only when that fails too does the output fail.
TEST(SoundLibOutput, OpensTheDefaultDeviceAt44100) {
    // Calls are logged as text in one list, so a single comparison checks their order and their
    // arguments together.
    pybass::Bass bass;
    std::vector<std::string> calls;
    std::set<int> refused;  // devices whose BASS_Init fails
    int code = 0;
    bass.BASS_SetConfig = [&](DWORD o, DWORD v) {
        calls.push_back("config " + std::to_string(o) + "=" + std::to_string(v));
        return BOOL{1};
    };
    bass.BASS_Init = [&](int dev, DWORD freq, DWORD flags, void* win, const void* clsid) {
        // The word window is added when either pointer is set, so the exact matches below also
        // prove that both are null.
        calls.push_back("init " + std::to_string(dev) + " " + std::to_string(freq) + " " + std::to_string(flags) +
                        (win || clsid ? " window" : ""));
        // Each device has its own code, 3 for device 0 and 23 for any other, so the tests can tell
        // whose failure is reported.
        code = dev == 0 ? 3 : 23;
        return BOOL{refused.count(dev) == 0};
    };
    bass.BASS_ErrorGetCode = [&] { return code; };
    auto opened = sound_lib::open_output(bass);
    EXPECT_TRUE(opened.sound);
    EXPECT_EQ(calls, (std::vector<std::string>{"config 36=1", "init -1 44100 0"}));

    calls.clear();
    refused = {-1};
    opened = sound_lib::open_output(bass);
    EXPECT_FALSE(opened.sound);
    // The code kept is that of the default device, 23, although starting device 0 succeeded
    // afterwards.
    EXPECT_EQ(opened.device_error, 23);
    EXPECT_EQ(calls, (std::vector<std::string>{"config 36=1", "init -1 44100 0", "init 0 44100 0"}));

    refused = {-1, 0};
    try {
        sound_lib::open_output(bass);
        ADD_FAILURE() << "no error when the library could not start at all";
    } catch (const pybass::BassError& error) {
        // When both attempts fail, the exception carries the code of the last one, device 0.
        EXPECT_EQ(error.code(), 3);
    }
}

TEST(SoundLibDatafiles, ListsTheSharedLibrariesOfThePackage) {
    TempDir pkg;
    fs::create_directories(pkg.path() / "lib" / "x64");
    // The unnamed streams only create empty files; the text file is there to be left out of the
    // result.
    for (const char* n : {"libbass.so", "libbasscd.so", "notes.txt"}) std::ofstream(pkg.path() / "lib/x64" / n);
    const auto files = sound_lib::find_datafiles(pkg.path());
    ASSERT_EQ(files.size(), 1u);
    // The folder is given relative to the package name, not as the temporary path it was found
    // under.
    EXPECT_EQ(files[0].first, fs::path("sound_lib/lib/x64"));
    // Directory iteration has no fixed order, so this exact comparison needs the names sorted; the
    // dot in libbass.so sorts before the c in libbasscd.so.
    EXPECT_EQ(files[0].second, (std::vector<std::string>{"libbass.so", "libbasscd.so"}));
}

TEST(SoundLibSetup, ProcessWideStartupRunsOnce) {
    sound_lib::AudioLibrary& a = sound_lib::setup(cdtest::program_dir());
    // Comparing addresses shows that the second call returns the same object and not an equal one
    // built anew.
    EXPECT_EQ(&sound_lib::setup(cdtest::program_dir()), &a);
    EXPECT_EQ(sound_lib::instance(), &a);
    EXPECT_EQ(a.load_order, kFullOrder);
    EXPECT_EQ(pybass::instance(), a.bass);
    // The free function works on the process-wide registry, so it returns the handle that start-up
    // already obtained.
    EXPECT_EQ(sound_lib::plugins::load_plugin("basshls"), a.plugin_results.at("basshls"));
    const pycda::Binding& cd = pycda::setup_process();
    EXPECT_EQ(&pycda::setup_process(), &cd);
    EXPECT_TRUE(cd.GetInfo);
    cdtest::RealLibs::get();  // back to the bindings the other tests use
}
