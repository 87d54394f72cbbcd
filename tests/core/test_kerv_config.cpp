#include <gtest/gtest.h>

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
    return json::parse(R"({"_schema": 2, "accuraterip_enabled": true, "batch_archive": false,
        "drive": 0, "drive_offsets": {}, "outputdir": "", "outputformat": "flac",
        "outputname": "%albumartist\\%album\\%discdir%tracknum - %name", "secure_rip": true})");
}

json defaults_with(const json& changes) {
    json out = defaults();
    for (auto it = changes.begin(); it != changes.end(); ++it) out[it.key()] = it.value();
    return out;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) { return kerv::fsutil::read_file(p); }

// Installed mode with a private program folder, application-data folder and working folder.
class SettingsStore : public ::testing::Test {
protected:
    SettingsStore()
        : appdata_env_("APPDATA", (root_.path() / "roaming").c_str()),
          cwd_((fs::create_directory(root_.path() / "work"), root_.path() / "work")) {
        fs::create_directory(program_dir());
        kerv_paths::set_executable_dir_override(program_dir());
    }
    ~SettingsStore() override { kerv_paths::set_executable_dir_override(std::nullopt); }

    fs::path program_dir() const { return root_.path() / "program"; }
    fs::path work_dir() const { return root_.path() / "work"; }
    fs::path data_root() const { return root_.path() / "roaming" / "Dravell"; }
    fs::path installed_file() const { return data_root() / "Kerv CD Vizoro.dat"; }

    TempDir root_;
    ScopedEnv appdata_env_;
    ScopedCwd cwd_;
};

}  // namespace

TEST_F(SettingsStore, SavingTheDefaultsWritesTheExactFile) {
    EXPECT_EQ(kDefaultsFile.size(), 246u);
    fs::path written = kerv_config::save(json::object());
    EXPECT_EQ(written, installed_file());
    EXPECT_EQ(read_bytes(written), kDefaultsFile);
    EXPECT_FALSE(fs::exists(written.string() + ".tmp"));

    // A value that is not a map writes the defaults as well.
    for (const json& not_a_map : {json(nullptr), json::array({1, 2}), json("text"), json(3)}) {
        kerv_config::save(not_a_map, written);
        EXPECT_EQ(read_bytes(written), kDefaultsFile) << not_a_map.dump();
    }
}

TEST_F(SettingsStore, FileFormatOfNestedValuesTextAndUnknownKeys) {
    json data = defaults();
    data["outputdir"] = "/home/zoë/Música/日本\t\"live\"\\x";
    data["drive_offsets"] = {{"plextor|px-716a", 30}, {"asus|drw", -1164}};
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

TEST_F(SettingsStore, LoadTable) {
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        json expected;
    };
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
        fs::remove(p);
        if (c.content) write_bytes(p, *c.content);
        auto [settings, used] = kerv_config::load(p);
        EXPECT_EQ(used, p);
        EXPECT_EQ(settings, c.expected) << settings.dump();
    }
}

TEST_F(SettingsStore, FolderInPlaceOfTheFileLoadsDefaults) {
    fs::create_directories(work_dir() / "dir.dat");
    EXPECT_EQ(kerv_config::load(work_dir() / "dir.dat").first, defaults());
}

TEST_F(SettingsStore, LoadOfMissingFileCreatesTheDataFoldersButNoFile) {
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
    EXPECT_EQ(reloaded, defaults_with({{"drive", 3}, {"window", {{"x", 10}}}}));
}

TEST_F(SettingsStore, SavedValuesLoadBackUnchanged) {
    json data = defaults_with({{"outputdir", "/srv/música"}, {"outputformat", "mp3 (128)"},
                               {"secure_rip", false}, {"drive_offsets", {{"tsstcorp|cddvdw", 6}}}});
    data.erase("_schema");  // callers pass the eight settings only
    kerv_config::save(data);
    EXPECT_EQ(kerv_config::load().first, defaults_with(data));
}

TEST_F(SettingsStore, WorkingFolderSettingsFileWinsInInstalledMode) {
    fs::create_directories(data_root());
    write_bytes(installed_file(), R"({"drive": 1})");
    fs::path legacy = work_dir() / "settings.dat";
    write_bytes(legacy, R"({"drive": 5})");

    EXPECT_EQ(kerv_config::settings_path(), legacy);
    auto [settings, used] = kerv_config::load();
    EXPECT_EQ(used, legacy);
    EXPECT_EQ(settings["drive"], 5);

    EXPECT_EQ(kerv_config::save(defaults_with({{"drive", 6}})), legacy);
    EXPECT_EQ(json::parse(read_bytes(legacy))["drive"], 6);
    EXPECT_EQ(read_bytes(installed_file()), R"({"drive": 1})");
}

TEST_F(SettingsStore, PortableModeIgnoresTheWorkingFolderFile) {
    write_bytes(program_dir() / "portable.ini", "");
    write_bytes(work_dir() / "settings.dat", R"({"drive": 5})");
    fs::path portable_file = program_dir() / "data" / "settings.dat";
    EXPECT_EQ(kerv_config::settings_path(), portable_file);
    EXPECT_EQ(kerv_config::save(defaults_with({{"drive", 4}})), portable_file);
    EXPECT_EQ(kerv_config::load(), std::make_pair(defaults_with({{"drive", 4}}), portable_file));
    EXPECT_EQ(read_bytes(work_dir() / "settings.dat"), R"({"drive": 5})");
}

TEST_F(SettingsStore, BlockedTemporaryFileRaisesAndKeepsTheOldFile) {
    // The temporary file has a fresh name of its own, so nothing planted beside the file can
    // block it; a name with no room left for the temporary file's longer one does.
    const fs::path file = work_dir() / (std::string(250, 's') + ".dat");
    write_bytes(file, R"({"drive": 1})");
    const std::string before = read_bytes(file);
    try {
        kerv_config::save(defaults_with({{"drive", 2}}), file);
        ADD_FAILURE() << "the save did not fail";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), ENAMETOOLONG);
    }
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(work_dir()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, UnwritableValuesRaiseAndKeepTheOldFile) {
    fs::path file = kerv_config::save(json::object());
    EXPECT_THROW(kerv_config::save(defaults_with({{"outputdir", "/m\xFFsic"}})), json::type_error);
    EXPECT_THROW(kerv_config::save(defaults_with({{"_schema", "two"}})), std::invalid_argument);
    EXPECT_EQ(read_bytes(file), kDefaultsFile);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SettingsStore, DataFolderThatCannotBeCreatedReachesTheCaller) {
    write_bytes(root_.path() / "plain-file", "x");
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
    EXPECT_EQ(kerv_config::_migrate({{"_schema", true}, {"batch_archive", true}}),
              defaults_with({{"batch_archive", true}}));
    EXPECT_EQ(kerv_config::_migrate({{"_schema", "-3"}}), defaults());
    for (const json& bad : {json("1.0"), json("0x2"), json(" "), json(2.5), json::object(), json::array()}) {
        EXPECT_THROW(kerv_config::_migrate({{"_schema", bad}}), std::invalid_argument) << bad.dump();
    }
}
