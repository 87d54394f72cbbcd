// Start-up: the settings as main() copies them into `g`, the process-wide identities, and the
// real program started as a process (a good start shows the window and ends with 0; a failed
// step ends with 1 before any window).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "core/kerv_process.h"
#include "core/wxg.h"
#include "discmaker/discmaker.h"
#include "fake_speechd.h"
#include "metadata/cddb.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Checks three things: how stored settings are converted into `g`, what the title and service
// identities say, and how the built program behaves when run as a child process. The settings
// cases are table rows fed to apply_settings one after another, and since `g` is shared by the
// process, that test puts the defaults back at its end. Each process test that runs the program
// sets up a DemoDrive and an APPDATA folder of its own before calling run_program, then judges the
// start by exit code, by the probe line on stdout and by text on stderr.
struct SettingsCase {
    const char* name;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // {{"drive", 2}} is a map with one member and not an array.
    json stored;  // the loaded map (members absent from it take their defaults)
    int drive;
    std::string outputdir;
    std::string outputformat;
    std::string outputname;
    bool secure_rip;
    bool accuraterip_enabled;
    bool batch_archive;
    // The entries expected to survive conversion. An empty map here still requires the optional in
    // `g` to hold a value.
    std::map<std::string, int> drive_offsets;
};

// The doubled backslashes are C++ escapes; the stored pattern has single ones. Every row that
// stores no outputname expects this text.
const std::string kDefaultName = "%albumartist\\%album\\%discdir%tracknum - %name";

}  // namespace

TEST(StartupSettings, CopiedIntoTheSharedRecordWithTheirConversions) {
    // Each row stores only what it tests. "  MP3 (392) " is trimmed and lower-cased to "mp3 (392)"
    // and then mapped to "mp3 (320)", while " AIFF " has no such mapping and stays "aiff". Flags
    // follow truthiness: the text "false" is not empty and so counts as true, whereas "", 0 and
    // null count as false. Offsets are judged one by one: "x" is dropped, 667.0 becomes 667, and
    // the good entries beside them stay.
    const std::vector<SettingsCase> cases = {
        {"no file: the defaults", json::object(), 0, "", "flac", kDefaultName, true, true, false, {}},
        {"stored values",
         {{"drive", 2}, {"outputdir", "/music"}, {"outputformat", "ogg"}, {"outputname", "%name"},
          {"secure_rip", false}, {"accuraterip_enabled", false}, {"batch_archive", true},
          {"drive_offsets", {{"kerv|virtual cd", 6}}}},
         2, "/music", "ogg", "%name", false, false, true, {{"kerv|virtual cd", 6}}},
        {"capitals and blanks around mp3 (392)", {{"outputformat", "  MP3 (392) "}}, 0, "", "mp3 (320)",
         kDefaultName, true, true, false, {}},
        {"an empty format", {{"outputformat", ""}}, 0, "", "flac", kDefaultName, true, true, false, {}},
        {"an unknown format, trimmed and lower-cased", {{"outputformat", " AIFF "}}, 0, "", "aiff", kDefaultName,
         true, true, false, {}},
        {"drive null", {{"drive", nullptr}}, 0, "", "flac", kDefaultName, true, true, false, {}},
        {"drive false", {{"drive", false}}, 0, "", "flac", kDefaultName, true, true, false, {}},
        {"drive as text", {{"drive", "2"}}, 2, "", "flac", kDefaultName, true, true, false, {}},
        {"drive that is no number", {{"drive", "D:"}}, 0, "", "flac", kDefaultName, true, true, false, {}},
        {"secure_rip as the text false is true", {{"secure_rip", "false"}}, 0, "", "flac", kDefaultName, true, true,
         false, {}},
        {"falsy values", {{"secure_rip", ""}, {"accuraterip_enabled", 0}, {"batch_archive", nullptr}}, 0, "", "flac",
         kDefaultName, false, false, false, {}},
        {"truthy numbers", {{"batch_archive", 2}}, 0, "", "flac", kDefaultName, true, true, true, {}},
        {"drive_offsets null", {{"drive_offsets", nullptr}}, 0, "", "flac", kDefaultName, true, true, false, {}},
        {"drive_offsets not a map", {{"drive_offsets", "six"}}, 0, "", "flac", kDefaultName, true, true, false, {}},
        {"drive_offsets with a value that is not a number",
         {{"drive_offsets", {{"a|b", 6}, {"c|d", "x"}, {"e|f", 667.0}}}}, 0, "", "flac", kDefaultName, true, true,
         false, {{"a|b", 6}, {"e|f", 667}}},
        {"outputdir null", {{"outputdir", nullptr}}, 0, "", "flac", kDefaultName, true, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects 99 or "stale", so a field that apply_settings skips shows up as a
        // mismatch. Fields not reset here enter with the previous row's result: after "stored
        // values" the next row finds outputname at "%name" and has to bring back the default.
        g.drive = 99;
        g.outputdir = "stale";
        g.secure_rip.reset();
        g.drive_offsets.reset();
        startup::apply_settings(c.stored);
        EXPECT_EQ(g.drive, c.drive);
        EXPECT_EQ(g.outputdir, c.outputdir);
        EXPECT_EQ(g.outputformat, c.outputformat);
        EXPECT_EQ(g.outputname, c.outputname);
        // An empty optional compares unequal to both true and false, so this also fails if the
        // reset value was never filled in.
        EXPECT_EQ(g.secure_rip, c.secure_rip);
        EXPECT_EQ(g.accuraterip_enabled, c.accuraterip_enabled);
        EXPECT_EQ(g.batch_archive, c.batch_archive);
        // Stops the test before the dereference below. Null or text stored as drive_offsets must
        // still give an empty map, not an empty optional.
        ASSERT_TRUE(g.drive_offsets.has_value());
        EXPECT_EQ(*g.drive_offsets, c.drive_offsets);
    }
    // Later tests in the same process read the same `g`, so the last row's values must not linger
    // in it.
    startup::apply_settings(json::object());
}

TEST(StartupServices, TitleVersionAndIdentities) {
    EXPECT_STREQ(KERV_VERSION, "1.0");
    // The three escaped bytes are an em dash in UTF-8. The space after \x94 also ends the escape;
    // a hex digit placed directly there would be taken as part of it.
    EXPECT_EQ(startup::window_title(), "Kerv CD Vizoro 1.0 \xE2\x80\x94 Dravell");

    startup::create_network_services();
    // An assertion rather than an expectation, as for `server` below, so that a null pointer ends
    // the test instead of being used.
    ASSERT_TRUE(_HTTP_SESSION);
    const MusicBrainzIdentity& mb = musicbrainz_identity();
    EXPECT_EQ(mb.app, "KervCDVizoro");
    EXPECT_EQ(mb.version, "1.0");
    EXPECT_EQ(mb.contact, KERV_CONTACT);
    // The blanks just inside the parentheses are part of the expected text. The name is written
    // without spaces because a blank would end the product token of a user agent.
    EXPECT_EQ(mb.user_agent(), std::string("KervCDVizoro/1.0 ( ") + KERV_CONTACT + " )");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->host, KERV_CDDB_HOST);
    EXPECT_EQ(server->app, "KervCDVizoro");
    EXPECT_EQ(server->user, "support");
    EXPECT_EQ(server->version, "1.0");
}

// ---- The real program as a process ----

namespace {

// Must match the program's own text exactly. If the two drift apart, tests that expect a window
// fail, but those that expect none would pass without proving anything.
const char* kProbeLine = "kerv-startup-probe: main window mapped";

// A copy of the program with its audio-library folder, `left_out` files missing from it.
fs::path program_copy(const fs::path& into, const std::vector<std::string>& left_out) {
    const fs::path built = KERV_TEST_PROGRAM;
    // copy_file does not create folders, so the tree has to exist first. It also refuses to
    // overwrite, so `into` must be a fresh folder on each call.
    fs::create_directories(into / "sound_lib" / "lib" / "x64");
    fs::copy_file(built, into / built.filename());
    for (const auto& entry : fs::directory_iterator(fs::path(KERV_TEST_PROGRAM_DIR) / "sound_lib" / "lib" / "x64")) {
        const std::string name = entry.path().filename().string();
        // Whole file names are compared: leaving out "libbass.so" still copies "libbassflac.so".
        if (std::find(left_out.begin(), left_out.end(), name) == left_out.end())
            fs::copy_file(entry.path(), into / "sound_lib" / "lib" / "x64" / name);
    }
    return into / built.filename();
}

// Runs the program with the start-up probe on, from `cwd` (the test's own folder). Its speech
// address is a socket in that folder: nothing listens there unless the test puts a stand-in
// service on `speech_socket`, and no service is started, so the user's own speech-dispatcher is
// never reached and none outlives the test.
// `audio_driver` is SDL's audio driver: the silent "dummy" unless a test names another.
kerv_process::RunResult run_program(const fs::path& program, const fs::path& cwd,
                                    const fs::path& speech_socket = {}, const char* audio_driver = "dummy") {
    const fs::path socket = speech_socket.empty() ? cwd / "no-speech-service.sock" : speech_socket;
    const std::string address = "unix_socket:" + socket.string();
    // The ScopedEnv objects live until this function returns, so the variables are in place for
    // the whole run of the child. With this one set, a good start ends by itself instead of
    // waiting for a user.
    ScopedEnv probe("KERV_STARTUP_PROBE", "exit");
    ScopedEnv audio("SDL_AUDIODRIVER", audio_driver);
    ScopedEnv speech("KERV_SPEECH_LOG", nullptr);
    ScopedEnv speech_address("SPEECHD_ADDRESS", address.c_str());
    ScopedEnv no_autospawn("KERV_SPEECH_AUTOSPAWN", "0");
    kerv_process::RunOptions options;
    options.timeout = std::chrono::milliseconds(60000);
    options.working_dir = cwd;
    // A run that exceeds the 60 seconds comes back as a result with timed_out set, which the hung
    // speech service test checks, instead of as an exception.
    options.throw_on_timeout = false;
    return kerv_process::run({program.string()}, options);
}

// A virtual drive holding a small disc, named by KERV_VIRTUAL_CD while the object lives.
struct DemoDrive {
    // Declared before `env` so that it is destroyed after it: the variable stops naming the drives
    // file before the folder is deleted.
    TempDir dir;
    // Optional because the variable can only be set at the end of the constructor, once the disc
    // and the drives file have been written.
    std::optional<ScopedEnv> env;
    DemoDrive() {
        discmaker::make_disc(discmaker::simple_disc(2, 150), dir.path() / "disc");
        discmaker::DriveSpec drive;
        // A relative path, matching the "disc" folder that make_disc fills beside drives.json.
        drive.disc = fs::path("disc") / "disc.cue";
        discmaker::write_drives_file(dir.path() / "drives.json", {drive});
        env.emplace("KERV_VIRTUAL_CD", (dir.path() / "drives.json").c_str());
    }
};

}  // namespace

TEST(StartupProcess, ShowsTheMainWindowAndEndsWithZero) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    DemoDrive drive;
    TempDir home;
    ScopedEnv appdata("APPDATA", home.path().c_str());
    const auto result = run_program(KERV_TEST_PROGRAM, home.path());
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(kProbeLine), std::string::npos) << result.stdout_text;
    // Nothing is saved at exit: the data folder holds no settings file. A first run (no settings
    // file) is silent about it.
    EXPECT_FALSE(fs::exists(home.path() / "Dravell" / "Kerv CD Vizoro.dat"));
    // Looks for the bare word, so any message on stderr that mentions settings fails the test.
    EXPECT_EQ(result.stderr_text.find("settings"), std::string::npos) << result.stderr_text;
    // A distance of 0 means the folder is empty. The iterator throws if the folder is missing, so
    // this also requires the start to have created it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "Dravell"), fs::directory_iterator()), 0);
}

// A machine without a sound device (an audio driver that cannot open) runs the program: the
// window comes up, and the error output says what is unavailable.
TEST(StartupProcess, WithoutASoundDeviceTheProgramStartsAndSaysSo) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    DemoDrive drive;
    TempDir home;
    ScopedEnv appdata("APPDATA", home.path().c_str());
    const auto result = run_program(KERV_TEST_PROGRAM, home.path(), {}, "kerv-no-such-audio-driver");
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(kProbeLine), std::string::npos) << result.stdout_text;
    // The text stops before the error number, which is therefore not pinned down.
    EXPECT_NE(result.stderr_text.find("Kerv: no sound device could be opened (audio library error "),
              std::string::npos)
        << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("track previews and the notification sound are unavailable."),
              std::string::npos)
        << result.stderr_text;
}

// A settings file that cannot be read is moved aside at start, its bytes whole, and the error
// output says where; nothing is saved in its place until an option is changed.
TEST(StartupProcess, AnUnreadableSettingsFileIsMovedAsideAtStart) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    DemoDrive drive;
    TempDir home;
    ScopedEnv appdata("APPDATA", home.path().c_str());
    const fs::path data = home.path() / "Dravell";
    fs::create_directories(data);
    // Ends in the middle of a key, with the string and both objects still open, so no JSON parser
    // can accept it.
    const std::string cut_off = "{\n  \"_schema\": 2,\n  \"drive\": 1,\n  \"drive_offsets\": {\n    \"plextor|px";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the program starts. Binary mode keeps them exact for the comparison below.
    std::ofstream(data / "Kerv CD Vizoro.dat", std::ios::binary) << cut_off;
    const auto result = run_program(KERV_TEST_PROGRAM, home.path());
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(kProbeLine), std::string::npos) << result.stdout_text;
    EXPECT_FALSE(fs::exists(data / "Kerv CD Vizoro.dat"));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data)) kept.push_back(entry.path());
    // One entry means that the old file was kept and that no new settings file was written beside
    // it. It also guards the uses of kept[0].
    ASSERT_EQ(kept.size(), 1u);
    // Only the prefix is compared; the rest of the name is left open.
    EXPECT_TRUE(kept[0].filename().string().starts_with("Kerv CD Vizoro.dat.malformed-")) << kept[0];
    std::ifstream in(kept[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cut_off);
    EXPECT_NE(result.stderr_text.find("Kerv: the settings file " + (data / "Kerv CD Vizoro.dat").string() +
                                      " could not be read ("),
              std::string::npos)
        << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("the default settings are in use; the old file was moved to " +
                                      kept[0].string()),
              std::string::npos)
        << result.stderr_text;
}

// Needs no display, because the program has to fail before it opens a window.
TEST(StartupProcess, AMissingAudioLibraryFileEndsWithOneAndNoWindow) {
    struct Case {
        std::string left_out;
        std::string in_trace;
    };
    // The missing plugin is reported in the program's own words, and its full path is checked
    // further down. For the other three it is enough that the error names the file.
    const std::vector<Case> cases = {
        {"libbasshls.so", "Missing BASS plugin: "},
        {"libbassflac.so", "libbassflac.so"},
        {"libbasscd.so", "libbasscd.so"},
        {"libbass.so", "libbass.so"},
    };
    DemoDrive drive;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left_out);
        // A new folder for each case, since program_copy cannot copy over the previous one.
        TempDir dir;
        const fs::path program = program_copy(dir.path() / "program", {c.left_out});
        // This folder is deliberately not created. If it exists after the run, the program got as
        // far as the settings before it failed.
        ScopedEnv appdata("APPDATA", (dir.path() / "data").c_str());
        const auto result = run_program(program, dir.path());
        EXPECT_EQ(result.exit_code, 1) << result.stderr_text;
        EXPECT_EQ(result.stdout_text.find(kProbeLine), std::string::npos) << "a window was shown";
        EXPECT_NE(result.stderr_text.find(c.in_trace), std::string::npos) << result.stderr_text;
        if (c.left_out == "libbasshls.so") {
            const fs::path missing = dir.path() / "program" / "sound_lib" / "lib" / "x64" / "libbasshls.so";
            EXPECT_NE(result.stderr_text.find(missing.string()), std::string::npos) << result.stderr_text;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "data")) << "the settings were not reached";
    }
}

TEST(StartupProcess, ADataFolderThatCannotBeCreatedEndsWithOneAndNoWindow) {
    DemoDrive drive;
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creating "file/data" fails
    // whatever the user's permissions are, even for root.
    std::ofstream(dir.path() / "file") << "not a folder";
    ScopedEnv appdata("APPDATA", (dir.path() / "file" / "data").c_str());
    const auto result = run_program(KERV_TEST_PROGRAM, dir.path());
    EXPECT_EQ(result.exit_code, 1) << result.stderr_text;
    EXPECT_EQ(result.stdout_text.find(kProbeLine), std::string::npos) << "a window was shown";
    EXPECT_NE(result.stderr_text.find("settings"), std::string::npos) << result.stderr_text;
}

// A speech service that accepts and never answers does not keep the window away: the program
// connects to it in the background.
TEST(StartupProcess, AHungSpeechServiceDoesNotHoldTheWindowBack) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    DemoDrive drive;
    TempDir home;
    ScopedEnv appdata("APPDATA", home.path().c_str());
    const fs::path socket = home.path() / "hung-speech-service.sock";
    // Has to be listening before the program starts and to stay alive until accepted() is read.
    fake_speechd::FakeDispatcher service(socket, fake_speechd::Mode::silent);
    const auto result = run_program(KERV_TEST_PROGRAM, home.path(), socket);
    EXPECT_FALSE(result.timed_out) << "the window waited for the speech service";
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(kProbeLine), std::string::npos) << result.stdout_text;
    // Without this check the test would also pass if the program never connected at all.
    EXPECT_EQ(service.accepted(), 1) << "the program never tried the speech service";
}

// The speech library is loaded at run time, not linked: without it the program starts normally
// and runs silent.
TEST(StartupProcess, WithoutTheSpeechLibraryTheProgramStartsSilent) {
    kerv_process::RunOptions readelf_options;
    readelf_options.timeout = std::chrono::milliseconds(30000);
    kerv_process::RunResult needed;
    try {
        // `readelf -d` lists the libraries the loader must find before the program can run. A
        // linked speech library would appear there as a NEEDED entry.
        needed = kerv_process::run({"readelf", "-d", KERV_TEST_PROGRAM}, readelf_options);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "readelf cannot be run: " << error.what();
    }
    ASSERT_EQ(needed.exit_code, 0) << needed.stderr_text;
    // Proves that the listing has the expected form; otherwise the absence of libspeechd below
    // would mean nothing.
    ASSERT_NE(needed.stdout_text.find("(NEEDED)"), std::string::npos) << needed.stdout_text;
    EXPECT_EQ(needed.stdout_text.find("libspeechd"), std::string::npos) << needed.stdout_text;

    // Checked only here, so that the linking check above also runs on machines without a display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    DemoDrive drive;
    TempDir home;
    ScopedEnv appdata("APPDATA", home.path().c_str());
    ScopedEnv missing("KERV_SPEECH_LIBRARY", "libkerv-no-such-speech-library.so.2");
    const auto result = run_program(KERV_TEST_PROGRAM, home.path());
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(kProbeLine), std::string::npos) << result.stdout_text;
    // This message is expected on stdout, unlike the one about the missing sound device, which
    // goes to stderr.
    EXPECT_NE(result.stdout_text.find("libkerv-no-such-speech-library.so.2 could not be loaded"), std::string::npos)
        << result.stdout_text;
}
