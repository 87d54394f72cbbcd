/*
 * Checks how the program's settings are saved, loaded, located and rescued, by writing real files
 * into a private folder tree and comparing bytes, parsed JSON and returned paths. The fixture
 * points APPDATA, the working folder and the program folder into that tree, so calls without a
 * path resolve inside it. Expected values come from two sources kept apart from the store: the
 * literal file text, and defaults(), which defaults_with() varies per case. The tests go from
 * plain saving and loading, through the choice of path and failing saves, to
 * set_aside_unreadable(), which moves a bad file away before a save can replace it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_config.h"
#include "core/kerv_paths.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file that saving the defaults must produce, byte for byte.
const std::string kDefaultsFile =
    "{\n"
    "  \"_schema\": 2,\n"
    "  \"accuraterip_enabled\": true,\n"
    "  \"batch_archive\": false,\n"
    "  \"drive\": 0,\n"
    "  \"drive_offsets\": {},\n"
    "  \"outputdir\": \"\",\n"
    "  \"outputformat\": \"flac\",\n"
    "  \"outputname\": \"%albumartist\\\\%album\\\\%discdir%tracknum - %name\",\n"
    "  \"secure_rip\": true\n"
    "}";

// The loaded defaults, written out independently of the store.
json defaults() {
    // In a raw string the doubled backslashes reach the parser as they stand, and JSON reads each
    // pair as one. The loaded name template therefore holds single backslashes, while
    // kDefaultsFile shows the escaped form found on disk.
    return json::parse(R"({"_schema": 2, "accuraterip_enabled": true, "batch_archive": false,
        "drive": 0, "drive_offsets": {}, "outputdir": "", "outputformat": "flac",
        "outputname": "%albumartist\\%album\\%discdir%tracknum - %name", "secure_rip": true})");
}

// Replaces whole top-level values and does not merge: an object given for "drive_offsets" takes
// the place of the empty one, and a key the defaults lack, such as "theme", is added. Callers
// write double braces because the JSON library makes an object of a brace list only when each
// element is a pair starting with a string; {"drive", 2} alone would become an array.
json defaults_with(const json& changes) {
    json out = defaults();
    for (auto it = changes.begin(); it != changes.end(); ++it) out[it.key()] = it.value();
    return out;
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the next
// call finds the whole content. Earlier content is dropped, and binary mode rules out any
// translation of line ends.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) { return kerv::fsutil::read_file(p); }

// Installed mode with a private program folder, application-data folder and working folder.
class SettingsStore : public ::testing::Test {
protected:
    // The comma expression creates the work folder before cwd_ receives its path. The roaming
    // folder is only named here, not made, which lets a test observe load() creating it.
    SettingsStore()
        : appdata_env_("APPDATA", (root_.path() / "roaming").c_str()),
          cwd_((fs::create_directory(root_.path() / "work"), root_.path() / "work")) {
        fs::create_directory(program_dir());
        kerv_paths::set_executable_dir_override(program_dir());
    }
    // The override is set through a free function and so lives outside the fixture object. Left in
    // place, it would point later tests in the same process at this test's program folder.
    ~SettingsStore() override { kerv_paths::set_executable_dir_override(std::nullopt); }

    fs::path program_dir() const { return root_.path() / "program"; }
    fs::path work_dir() const { return root_.path() / "work"; }
    fs::path data_root() const { return root_.path() / "roaming" / "Dravell"; }
    // Where calls without a path end up in installed mode, as long as the working folder holds no
    // settings.dat.
    fs::path installed_file() const { return data_root() / "Kerv CD Vizoro.dat"; }

    // Has to stay the first member: the two below are initialised from its path, and since members
    // are destroyed in reverse order they are gone before it.
    TempDir root_;
    ScopedEnv appdata_env_;
    ScopedCwd cwd_;
};

}  // namespace

TEST_F(SettingsStore, SavingTheDefaultsWritesTheExactFile) {
    // Guards the expected text itself, so a slip in the literal shows here and is not blamed on
    // save(). The count is 2 for the opening line, 243 for the nine settings lines and 1 for the
    // last brace, with no line end after it.
    EXPECT_EQ(kDefaultsFile.size(), 246u);
    // An empty object changes no setting, so all nine keys are written from the defaults. No path
    // is given, and the returned one tells where the file went.
    fs::path written = kerv_config::save(json::object());
    EXPECT_EQ(written, installed_file());
    EXPECT_EQ(read_bytes(written), kDefaultsFile);
    EXPECT_FALSE(fs::exists(written.string() + ".tmp"));

    // A value that is not a map writes the defaults as well.
    for (const json& not_a_map : {json(nullptr), json::array({1, 2}), json("text"), json(3)}) {
        // The file exists by now, so these rounds also cover replacing an earlier one.
        kerv_config::save(not_a_map, written);
        EXPECT_EQ(read_bytes(written), kDefaultsFile) << not_a_map.dump();
    }
}

// Pins the layout: sorted keys, two spaces per level, one array element per line, non-ASCII text
// left as UTF-8, and the tab, quotes and backslash escaped. The offsets go in as plextor, asus and
// come out as asus, plextor.
TEST_F(SettingsStore, FileFormatOfNestedValuesTextAndUnknownKeys) {
    json data = defaults();
    data["outputdir"] = "/home/zoë/Música/日本\t\"live\"\\x";
    data["drive_offsets"] = {{"plextor|px-716a", 30}, {"asus|drw", -1164}};
    // Sorts last among the ASCII keys. The key added next starts with byte C3 in UTF-8, which is
    // above "z" at 7A, so it still comes after this one.
    data["zz_extra"] = json::array({1, "é"});
    data["Écrit"] = false;  // non-ASCII key sorts after every ASCII key
    fs::path p = work_dir() / "out" / "s.json";
    EXPECT_EQ(kerv_config::save(data, p), p);  // missing folders are created
    EXPECT_EQ(read_bytes(p),
              "{\n"
              "  \"_schema\": 2,\n"
              "  \"accuraterip_enabled\": true,\n"
              "  \"batch_archive\": false,\n"
              "  \"drive\": 0,\n"
              "  \"drive_offsets\": {\n"
              "    \"asus|drw\": -1164,\n"
              "    \"plextor|px-716a\": 30\n"
              "  },\n"
              "  \"outputdir\": \"/home/zoë/Música/日本\\t\\\"live\\\"\\\\x\",\n"
              "  \"outputformat\": \"flac\",\n"
              "  \"outputname\": \"%albumartist\\\\%album\\\\%discdir%tracknum - %name\",\n"
              "  \"secure_rip\": true,\n"
              "  \"zz_extra\": [\n"
              "    1,\n"
              "    \"é\"\n"
              "  ],\n"
              "  \"Écrit\": false\n"
              "}");
}

// load() does not raise for bad content. A file refused in this table gives the plain defaults, so
// the "drive": 2 in such rows must not come through. An accepted file is laid over the defaults,
// and its schema number is not kept: schema 7 with drive 1 gives _schema 2 and drive 1.
TEST_F(SettingsStore, LoadTable) {
    // Well-formed JSON, 100000 arrays deep: code that recursed once per level could run out of
    // stack on it.
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        json expected;
    };
    // For _schema, null, false and empty text pass, as do whole numbers, also written as 2.0 or as
    // text with blanks around (" 7 "), while "x", 1.5 and [1] refuse the file. For outputformat, "
    // MP3 (392) " is matched without regard to case or outer spaces and becomes "mp3 (320)", but
    // "MP3 (320)" keeps its capitals. Values of the wrong type, such as drive "two", come through
    // unconverted.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, defaults()},
        {"empty file", "", defaults()},
        {"empty array", "[]", defaults()},
        {"a number", "42", defaults()},
        {"byte-order mark", "\xEF\xBB\xBF{\"drive\": 2}", defaults()},
        {"truncated", "{\"drive\": 2, \"outputdir\": \"/mu", defaults()},
        {"invalid UTF-8", "{\"outputdir\": \"/m\xFFsic\"}", defaults()},
        {"schema text not a number", R"({"_schema": "x", "drive": 2})", defaults()},
        {"schema fraction", R"({"_schema": 1.5, "drive": 2})", defaults()},
        {"schema array", R"({"_schema": [1], "drive": 2})", defaults()},
        {"nesting too deep", deep, defaults()},
        {"only drive", R"({"drive": 2})", defaults_with({{"drive", 2}})},
        {"mp3 (392) corrected", R"j({"outputformat": " MP3 (392) "})j",
         defaults_with({{"outputformat", "mp3 (320)"}})},
        {"mp3 (392) with Unicode spaces", "{\"outputformat\": \"\xC2\xA0mp3 (392)\xE3\x80\x80\"}",
         defaults_with({{"outputformat", "mp3 (320)"}})},
        {"mp3 (320) kept as written", R"j({"outputformat": "MP3 (320)"})j",
         defaults_with({{"outputformat", "MP3 (320)"}})},
        {"schema 1", R"({"_schema": 1, "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema 2", R"({"_schema": 2, "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema 7", R"({"_schema": 7, "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema as text", R"({"_schema": " 7 ", "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema whole float", R"({"_schema": 2.0, "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema null", R"({"_schema": null, "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema false", R"({"_schema": false, "drive": 1})", defaults_with({{"drive", 1}})},
        {"schema empty text", R"({"_schema": "", "drive": 1})", defaults_with({{"drive", 1}})},
        {"wrong types kept", R"({"drive": "two", "secure_rip": 0, "outputformat": 5})",
         defaults_with({{"drive", "two"}, {"secure_rip", 0}, {"outputformat", 5}})},
        {"unknown key and offsets kept", R"({"theme": {"dark": [1, null]}, "drive_offsets": {"a|b": 6}})",
         defaults_with({{"theme", {{"dark", {1, nullptr}}}}, {"drive_offsets", {{"a|b", 6}}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = work_dir() / "case.dat";
        // All rows share one path, so the previous row's file has to go first; a row without
        // content then really meets a missing file.
        fs::remove(p);
        if (c.content) write_bytes(p, *c.content);
        auto [settings, used] = kerv_config::load(p);
        // The given path is handed back even when nothing was there or the content was refused.
        EXPECT_EQ(used, p);
        EXPECT_EQ(settings, c.expected) << settings.dump();
    }
}

TEST_F(SettingsStore, FolderInPlaceOfTheFileLoadsDefaults) {
    // The path exists but cannot be read as a file. load() answers this like bad content, with
    // defaults and no exception.
    fs::create_directories(work_dir() / "dir.dat");
    EXPECT_EQ(kerv_config::load(work_dir() / "dir.dat").first, defaults());
}

TEST_F(SettingsStore, LoadOfMissingFileCreatesTheDataFoldersButNoFile) {
    // Makes sure that the folder seen further down is the work of load(), since the fixture
    // creates only the program and work folders.
    ASSERT_FALSE(fs::exists(data_root()));
    auto [settings, used] = kerv_config::load();
    EXPECT_EQ(settings, defaults());
    EXPECT_EQ(used, installed_file());
    EXPECT_TRUE(fs::is_directory(data_root()));
    EXPECT_FALSE(fs::exists(installed_file()));
    // An empty path means the same as none.
    EXPECT_EQ(kerv_config::load(fs::path()).second, installed_file());
}

TEST_F(SettingsStore, UnknownKeysSurviveLoadAndSave) {
    fs::create_directories(data_root());
    write_bytes(installed_file(), R"({"drive": 3, "window": {"x": 10}, "_schema": 1})");
    auto [settings, used] = kerv_config::load();
    kerv_config::save(settings);
    auto reloaded = kerv_config::load().first;
    // The file on disk said _schema 1 and the expected value says 2, because defaults_with() is
    // not given that key. The unknown "window" object has to pass through load, save and load
    // again.
    EXPECT_EQ(reloaded, defaults_with({{"drive", 3}, {"window", {{"x", 10}}}}));
}

TEST_F(SettingsStore, SavedValuesLoadBackUnchanged) {
    json data = defaults_with({{"outputdir", "/srv/música"}, {"outputformat", "mp3 (128)"},
                               {"secure_rip", false}, {"drive_offsets", {{"tsstcorp|cddvdw", 6}}}});
    data.erase("_schema");  // callers pass the eight settings only
    kerv_config::save(data);
    // data has lost _schema by now, so the expected value takes 2 from defaults(): a caller may
    // leave the key out and still find it after loading.
    EXPECT_EQ(kerv_config::load().first, defaults_with(data));
}

TEST_F(SettingsStore, WorkingFolderSettingsFileWinsInInstalledMode) {
    fs::create_directories(data_root());
    write_bytes(installed_file(), R"({"drive": 1})");
    fs::path legacy = work_dir() / "settings.dat";
    write_bytes(legacy, R"({"drive": 5})");

    // Both files are valid, and the one in the working folder is chosen for loading and saving
    // alike, so a save goes back to the file that was loaded. The installed file must keep its
    // bytes, with drive 1, even after drive 6 is saved.
    EXPECT_EQ(kerv_config::settings_path(), legacy);
    auto [settings, used] = kerv_config::load();
    EXPECT_EQ(used, legacy);
    EXPECT_EQ(settings["drive"], 5);

    EXPECT_EQ(kerv_config::save(defaults_with({{"drive", 6}})), legacy);
    EXPECT_EQ(json::parse(read_bytes(legacy))["drive"], 6);
    EXPECT_EQ(read_bytes(installed_file()), R"({"drive": 1})");
}

TEST_F(SettingsStore, PortableModeIgnoresTheWorkingFolderFile) {
    // An empty portable.ini beside the program is enough to switch the mode. The test does not
    // make the data folder either, so that is left to the calls below.
    write_bytes(program_dir() / "portable.ini", "");
    write_bytes(work_dir() / "settings.dat", R"({"drive": 5})");
    fs::path portable_file = program_dir() / "data" / "settings.dat";
    EXPECT_EQ(kerv_config::settings_path(), portable_file);
    EXPECT_EQ(kerv_config::save(defaults_with({{"drive", 4}})), portable_file);
    // Drive 4 and not 5 shows that loading, too, goes to the portable file.
    EXPECT_EQ(kerv_config::load(), std::make_pair(defaults_with({{"drive", 4}}), portable_file));
    EXPECT_EQ(read_bytes(work_dir() / "settings.dat"), R"({"drive": 5})");
}

TEST_F(SettingsStore, BlockedTemporaryFileRaisesAndKeepsTheOldFile) {
    // The temporary file has a fresh name of its own, so nothing planted beside the file can
    // block it; a name with no room left for the temporary file's longer one does.
    const fs::path file = work_dir() / (std::string(250, 's') + ".dat");
    // The name has 250 + 4 = 254 bytes, one below the limit of 255 usual on Linux file systems.
    // The file itself can therefore be written here, while a temporary name at least two bytes
    // longer cannot.
    write_bytes(file, R"({"drive": 1})");
    const std::string before = read_bytes(file);
    try {
        kerv_config::save(defaults_with({{"drive", 2}}), file);
        ADD_FAILURE() << "the save did not fail";
    } catch (const kerv::OsError& e) {
        // Checks the error number and not just the type, so a save that fails for another reason
        // does not pass.
        EXPECT_EQ(e.err(), ENAMETOOLONG);
    }
    EXPECT_EQ(read_bytes(file), before);
    // The work folder started out empty, so a count of one means that no part-written temporary
    // file stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_dir()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, UnwritableValuesRaiseAndKeepTheOldFile) {
    fs::path file = kerv_config::save(json::object());
    // A lone FF byte is not valid UTF-8, and the JSON library raises type_error when it has to
    // write such text.
    EXPECT_THROW(kerv_config::save(defaults_with({{"outputdir", "/m\xFFsic"}})), json::type_error);
    // Text like this makes load() fall back to the defaults, but on saving it is an error for the
    // caller: a silent fallback would replace the stored settings with defaults.
    EXPECT_THROW(kerv_config::save(defaults_with({{"_schema", "two"}})), std::invalid_argument);
    EXPECT_EQ(read_bytes(file), kDefaultsFile);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SettingsStore, DataFolderThatCannotBeCreatedReachesTheCaller) {
    write_bytes(root_.path() / "plain-file", "x");
    // Hides the fixture's APPDATA until the end of the test. No folder can be made below a regular
    // file, so creating the data folder fails, and that error is passed on, unlike bad file
    // content.
    ScopedEnv env("APPDATA", (root_.path() / "plain-file").c_str());
    EXPECT_THROW(kerv_config::load(), kerv::OsError);
    EXPECT_THROW(kerv_config::save(json::object()), kerv::OsError);
    // With a path of its own the store does not need the data folder.
    fs::path own = work_dir() / "own.dat";
    EXPECT_EQ(kerv_config::load(own).first, defaults());
    EXPECT_EQ(kerv_config::save(json::object(), own), own);
}

TEST(SettingsMigrate, MergesOverDefaultsAndChecksTheSchema) {
    EXPECT_EQ(kerv_config::_migrate(json()), defaults());
    EXPECT_EQ(kerv_config::_migrate(json::array()), defaults());
    // A schema of true is accepted, as false is in LoadTable, and the result carries 2 all the
    // same.
    EXPECT_EQ(kerv_config::_migrate({{"_schema", true}, {"batch_archive", true}}),
              defaults_with({{"batch_archive", true}}));
    EXPECT_EQ(kerv_config::_migrate({{"_schema", "-3"}}), defaults());
    // Schema text has to be a whole decimal number: "-3" passes above, "1.0" and "0x2" do not. A
    // single blank is refused although empty text is accepted. load() turns these refusals into
    // defaults, whereas _migrate() itself raises.
    for (const json& bad : {json("1.0"), json("0x2"), json(" "), json(2.5), json::object(), json::array()}) {
        EXPECT_THROW(kerv_config::_migrate({{"_schema", bad}}), std::invalid_argument) << bad.dump();
    }
}

// A settings file that cannot be read as settings is moved aside, under a name that says why,
// before anything could be saved over it: by start-up (set_aside_unreadable) or, when it went bad
// while the program ran, by the save itself. The user's bytes survive whole; the new file holds
// the saved settings.
TEST_F(SettingsStore, AnUnreadableFileIsSetAsideBeforeAnySave) {
    using namespace std::chrono;
    // A fixed moment makes the set-aside name predictable: hours, minutes and seconds 4, 5 and 6
    // become 040506, each padded to two digits, between the "T" and the "Z".
    const auto when = sys_days{year{2026} / 12 / 18} + hours{4} + minutes{5} + seconds{6};
    struct Case {
        const char* name;
        std::string content;
        const char* reason;  // the word in the set-aside name
    };
    // Lacks its closing brace on purpose, which makes it the cut-off sample. The byte-order-mark
    // row adds the brace, so that there the mark is the only defect.
    const std::string user = R"({"drive": 2, "drive_offsets": {"plextor|px-716a": 30}, "outputdir": "/music")";
    // An empty file counts as malformed, not as missing. The last row is valid JSON but 11 bytes
    // longer than MAX_FILE_BYTES (9 before the padding, 2 after it), which gives it the other
    // reason word.
    const std::vector<Case> cases = {
        {"cut off", user, "malformed"},
        {"one brace missing", R"({"drive": 2, "drive_offsets": {"plextor|px-716a": 30})", "malformed"},
        {"not JSON", "drive=2\noutputdir=/music\n", "malformed"},
        {"empty", "", "malformed"},
        {"byte-order mark", "\xEF\xBB\xBF" + user + "}", "malformed"},
        {"schema not a number", R"({"_schema": "three", "drive": 2})", "malformed"},
        {"not an object", R"([{"drive": 2}])", "malformed"},
        {"over the size limit", "{\"pad\": \"" + std::string(kerv_config::MAX_FILE_BYTES, 'x') + "\"}", "unreadable"},
    };
    // The passes differ in the clock: start-up is handed the fixed moment, so the full name can be
    // compared, while the save takes no moment, so only the name up to the time stamp is.
    for (const bool at_start : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (at_start ? " (start-up)" : " (save)"));
            // A fresh folder for each row keeps the set-aside names free and lets the final count
            // be exactly two.
            fs::remove_all(data_root());
            fs::create_directories(data_root());
            write_bytes(installed_file(), c.content);
            const fs::path aside = installed_file().string() + "." + c.reason + "-20261218T040506Z";
            std::optional<kerv_config::SetAside> moved;
            if (at_start) {
                moved = kerv_config::set_aside_unreadable(installed_file(), when);
                // The bad file has left this path, so load() meets a missing file and the save
                // after it has nothing more to move.
                EXPECT_EQ(kerv_config::load().first, defaults());
                EXPECT_EQ(kerv_config::save(defaults_with({{"secure_rip", false}})), installed_file());
                ASSERT_TRUE(moved && moved->now);
                EXPECT_EQ(*moved->now, aside);
            } else {
                std::optional<kerv_config::SetAside> by_save;
                // nullopt selects the usual path, and the last argument receives the record of
                // what the save moved.
                kerv_config::save(defaults_with({{"secure_rip", false}}), std::nullopt, &by_save);
                ASSERT_TRUE(by_save && by_save->now);
                EXPECT_TRUE(by_save->now->string().starts_with(installed_file().string() + "." + c.reason + "-"))
                    << by_save->now->string();
                moved = by_save;
            }
            EXPECT_EQ(moved->file, installed_file());
            EXPECT_FALSE(moved->why.empty());
            // Compared inside EXPECT_TRUE so that a failure prints just this message and not the
            // content, which in one row exceeds MAX_FILE_BYTES.
            EXPECT_TRUE(read_bytes(*moved->now) == c.content) << "the user's file was not kept whole";
            EXPECT_EQ(json::parse(read_bytes(installed_file())), defaults_with({{"secure_rip", false}}));
            // The sentences name the failure, the defaults and where the old file now is.
            const std::string message = kerv_config::set_aside_message(*moved);
            EXPECT_EQ(message, "Kerv could not read its settings file (" + moved->why +
                                   "), so it is using the default settings. The old file was kept as \"" +
                                   moved->now->string() + "\".");
            EXPECT_NE(kerv_config::set_aside_log_line(*moved).find(moved->now->string()), std::string::npos);
            // Only the new file and the one set aside are left.
            EXPECT_EQ(std::distance(fs::directory_iterator(data_root()), fs::directory_iterator()), 2);
        }
    }
}

// A settings "file" that is a named pipe or a link to a device is set aside with a reason the
// user can act on, not the system's "Invalid argument", and start-up does not wait on the pipe.
TEST_F(SettingsStore, APipeOrADeviceIsSetAsideAsNoRegularFile) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 12 / 18} + hours{4} + minutes{5} + seconds{6};
    for (const char* kind : {"pipe", "link to /dev/zero"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(data_root());
        fs::create_directories(data_root());
        // An ordinary open of a pipe for reading waits for a writer, and there is none here;
        // /dev/zero never comes to an end. The kind of file has to be known before any attempt to
        // read it whole.
        if (std::string(kind) == "pipe") ASSERT_EQ(::mkfifo(installed_file().c_str(), 0600), 0);
        else fs::create_symlink("/dev/zero", installed_file());
        const std::optional<kerv_config::SetAside> moved = kerv_config::set_aside_unreadable(installed_file(), when);
        ASSERT_TRUE(moved && moved->now);
        // The link is judged by what it points to, a device, and so gets the same reason as the
        // pipe.
        EXPECT_EQ(moved->why, "it is not a regular file");
        EXPECT_EQ(kerv_config::load().first, defaults());
    }
}

// What is not an unreadable settings file is left alone: no file (a first run), a link to
// nothing, a folder, and settings that read.
TEST_F(SettingsStore, OnlyUnreadableFilesAreSetAside) {
    fs::create_directories(data_root());
    // nullopt means that there was nothing to move. A file that should have moved but could not
    // gives a result whose "now" is empty instead.
    EXPECT_EQ(kerv_config::set_aside_unreadable(installed_file()), std::nullopt);
    EXPECT_FALSE(fs::exists(installed_file()));
    fs::create_symlink(work_dir() / "nothing", installed_file());
    EXPECT_EQ(kerv_config::set_aside_unreadable(installed_file()), std::nullopt);
    // Removes the link itself, which frees the path for the folder made next.
    fs::remove(installed_file());
    fs::create_directory(installed_file());
    EXPECT_EQ(kerv_config::set_aside_unreadable(installed_file()), std::nullopt);
    fs::remove(installed_file());
    // Neither an unknown key nor a higher schema number makes a file unreadable.
    for (const char* readable : {"{}", R"({"drive": 2})", R"({"_schema": 7, "theme": "dark"})"}) {
        write_bytes(installed_file(), readable);
        EXPECT_EQ(kerv_config::set_aside_unreadable(installed_file()), std::nullopt) << readable;
        EXPECT_EQ(read_bytes(installed_file()), readable);
    }
    // Only the last readable file is there, so none of the calls left a set-aside copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_root()), fs::directory_iterator()), 1);
}

// Two set-asides within one second take the next free name, never one another's; when every name
// is taken the file stays where it is, and a save then writes nothing and says why.
TEST_F(SettingsStore, ASetAsideNeverReplacesAnotherFile) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 12 / 18} + hours{4} + minutes{5} + seconds{6};
    const std::string base = installed_file().string() + ".malformed-20261218T040506Z";
    fs::create_directories(data_root());
    write_bytes(installed_file(), "{ first");
    // The first name has no number; counting starts at "-2", as the next set-aside shows.
    ASSERT_EQ(kerv_config::set_aside_unreadable(installed_file(), when)->now, fs::path(base));
    write_bytes(installed_file(), "{ second");
    ASSERT_EQ(kerv_config::set_aside_unreadable(installed_file(), when)->now, fs::path(base + "-2"));
    EXPECT_EQ(read_bytes(base), "{ first");
    EXPECT_EQ(read_bytes(base + "-2"), "{ second");

    // The plain name and "-2" are in use already, so 3 to 100 brings the taken names to 100. A
    // search that went on to "-101" would succeed and fail the check on "now" below.
    for (int n = 3; n <= 100; ++n) write_bytes(base + "-" + std::to_string(n), "taken");
    write_bytes(installed_file(), "{ third");
    const auto stuck = kerv_config::set_aside_unreadable(installed_file(), when);
    // There is a result although nothing moved, because the file is still unreadable; not_moved
    // then carries the reason.
    ASSERT_TRUE(stuck);
    EXPECT_EQ(stuck->now, std::nullopt);
    EXPECT_EQ(stuck->not_moved, "every set-aside name is taken");
    EXPECT_EQ(read_bytes(installed_file()), "{ third");
    EXPECT_NE(kerv_config::set_aside_message(*stuck).find("could not be moved aside"), std::string::npos);
}
