// The stores against files that are not what they should be: named pipes, links to devices,
// folders, huge files, numbers no double holds, deep nesting and plain garbage. A store must
// answer each at once with its "nothing usable here" result: never hang, crash, fill memory or
// let the JSON library's own error out.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/kerv_config.h"
#include "core/kerv_metadata_cache.h"
#include "core/kerv_paths.h"
#include "core/textutil.h"
#include "hostile_files.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Installed mode with private program, data and working folders.
class HostileFiles : public ::testing::Test {
protected:
    HostileFiles()
        : appdata_("APPDATA", (root_.path() / "roaming").c_str()),
          cwd_((fs::create_directory(root_.path() / "work"), root_.path() / "work")) {
        fs::create_directory(root_.path() / "program");
        kerv_paths::set_executable_dir_override(root_.path() / "program");
    }
    ~HostileFiles() override { kerv_paths::set_executable_dir_override(std::nullopt); }

    fs::path work_dir() const { return root_.path() / "work"; }
    fs::path installed_file() const { return root_.path() / "roaming" / "Dravell" / "Kerv CD Vizoro.dat"; }
    // A fresh place for one case's file.
    fs::path slot(const std::string& name) {
        fs::path dir = root_.path() / "cases" / std::to_string(++count_);
        fs::create_directories(dir);
        return dir / name;
    }

    TempDir root_;
    ScopedEnv appdata_;
    ScopedCwd cwd_;
    int count_ = 0;
};

json default_settings() { return kerv_config::_migrate(json::object()); }

// What stands at `p` now, for "left untouched" checks.
std::string fingerprint(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    std::string out = std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::symlink) out += " -> " + fs::read_symlink(p, ec).string();
    if (st.type() == fs::file_type::regular) out += " " + std::to_string(fs::file_size(p, ec)) + " " +
                                                  kerv::fsutil::try_read_file(p, 1024).value_or("?");
    return out;
}

}  // namespace

TEST_F(HostileFiles, SettingsLoadGivesTheDefaults) {
    for (const auto& c : hostile::cases()) {
        SCOPED_TRACE(c.name);
        const fs::path p = slot("settings.dat");
        c.make(p);
        hostile::without_blocking(c, p, [&] {
            auto [settings, used] = kerv_config::load(p);
            EXPECT_EQ(settings, default_settings()) << settings.dump();
            EXPECT_EQ(used, p);
        });
    }
}

// A "settings.dat" in the working folder is adopted only when it is a regular file holding a
// JSON object; anything else is left alone and the per-user file is used.
TEST_F(HostileFiles, WorkingFolderSettingsFileThatIsNotOursIsLeftAlone) {
    const fs::path legacy = work_dir() / "settings.dat";
    for (const auto& c : hostile::cases()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(legacy);
        fs::remove_all(installed_file());
        c.make(legacy);
        const std::string before = fingerprint(legacy);
        hostile::without_blocking(c, legacy, [&] {
            EXPECT_EQ(kerv_config::settings_path(), installed_file());
            EXPECT_EQ(kerv_config::load().second, installed_file());
            json data = default_settings();
            data["drive"] = 3;
            EXPECT_EQ(kerv_config::save(data), installed_file());
            EXPECT_EQ(kerv_config::load().first["drive"], 3);
        });
        EXPECT_EQ(fingerprint(legacy), before);
    }
    // A regular file holding an object is ours, whatever else it holds.
    fs::remove_all(legacy);
    hostile::write_text(legacy, R"({"drive": 5, "_schema": "x"})");
    EXPECT_EQ(kerv_config::settings_path(), legacy);
}

TEST_F(HostileFiles, CacheLoadGivesNothing) {
    namespace mc = kerv_metadata_cache;
    for (const auto& c : hostile::cases()) {
        SCOPED_TRACE(c.name);
        const fs::path p = mc::metadata_path("disc");
        fs::remove_all(p);
        c.make(p);
        hostile::without_blocking(c, p, [&] { EXPECT_EQ(mc::load("disc"), std::nullopt); });
    }
}

TEST_F(HostileFiles, ArtworkThatIsNoImageFileGivesNothing) {
    namespace mc = kerv_metadata_cache;
    for (const auto& c : hostile::cases()) {
        if (std::string(c.name).find("pipe") == std::string::npos &&
            std::string(c.name).find("link") == std::string::npos && !c.folder &&
            std::string(c.name).find("sparse") == std::string::npos)
            continue;  // the rest are images as far as the store can tell
        SCOPED_TRACE(c.name);
        const fs::path p = *mc::artwork_path("release", "jpg");
        fs::remove_all(p);
        c.make(p);
        hostile::without_blocking(c, p, [&] { EXPECT_EQ(mc::load_artwork("release"), std::nullopt); });
    }
}

// A manifest that cannot be used gives one error row in the program's own words.
TEST_F(HostileFiles, ManifestGivesOneErrorRowInOurOwnWords) {
    for (const auto& c : hostile::cases()) {
        SCOPED_TRACE(c.name);
        const fs::path manifest = slot(kerv_archive::MANIFEST_NAME);
        c.make(manifest);
        hostile::without_blocking(c, manifest, [&] {
            const auto report = kerv_archive::scan_library(manifest.parent_path());
            if (c.folder) {  // a folder of that name is walked, not read
                EXPECT_EQ(report.manifests, 0);
                EXPECT_TRUE(report.rows.empty());
                return;
            }
            EXPECT_EQ(report.manifests, 1);
            EXPECT_EQ(report.invalid, 1);
            ASSERT_EQ(report.rows.size(), 1u);
            const std::string status = report.rows[0]["status"].get<std::string>();
            EXPECT_EQ(status.rfind("MANIFEST ERROR: ", 0), 0u) << status;
            EXPECT_EQ(status.find("json.exception"), std::string::npos) << status;
        });
    }
}

TEST_F(HostileFiles, ManifestReasons) {
    struct Case {
        const char* name;
        std::string reason;
    };
    const std::vector<Case> expected = {
        {"named pipe", "Not a regular file: '"},
        {"link to /dev/zero", "Not a regular file: '"},
        {"sparse file of 100 MiB", "File too large (more than 67108864 bytes): '"},
        {"number too large for a double", "the manifest is not valid JSON: it holds a number too large to read"},
        {"negative number too large", "the manifest is not valid JSON: it holds a number too large to read"},
        {"nesting too deep", "the manifest is nested more than 512 levels deep"},
        {"not an object", "the top level is not a JSON object"},
    };
    for (const auto& c : hostile::cases()) {
        for (const auto& e : expected) {
            if (e.name != std::string(c.name)) continue;
            SCOPED_TRACE(c.name);
            const fs::path manifest = slot(kerv_archive::MANIFEST_NAME);
            c.make(manifest);
            hostile::without_blocking(c, manifest, [&] {
                try {
                    kerv_archive::revalidate_manifest(manifest);
                    ADD_FAILURE() << "no failure";
                } catch (const std::exception& error) {
                    EXPECT_EQ(std::string(error.what()).rfind(e.reason, 0), 0u) << error.what();
                }
            });
        }
    }
}

// The one strict reader turns every fault of the JSON library into "malformed".
TEST(StoredJson, NumbersOutOfRangeAreMalformed) {
    for (const char* text : {R"({"drive_offsets": {"x|y": 1e400}})", "[-1e400]", "1e400", "{\"a\": 1E+999}"}) {
        std::string why;
        EXPECT_EQ(kerv::textutil::parse_stored_json(text, &why), std::nullopt) << text;
        EXPECT_EQ(why, "not valid JSON: it holds a number too large to read") << text;
    }
    // Large but finite numbers, and integers beyond 64 bits (read as doubles), are fine.
    EXPECT_TRUE(kerv::textutil::parse_stored_json("[1e308, -1e308, 18446744073709551616]").has_value());
}

TEST(HostileText, ControlCharactersFromOutsideAreStripped) {
    using kerv::textutil::strip_controls;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("Evil") + '\0' + "Title\a", "EvilTitle"},
        {"Two\tWords\r\nand more", "Two Words  and more"},
        {"\x1b[31mRed\x7f", "[31mRed"},
        {"C1 \xC2\x81\xC2\x9F gone, \xC2\xA0 and \xC3\x81 stay", "C1  gone, \xC2\xA0 and \xC3\x81 stay"},
        {"invalid \xFF\xC2 kept", "invalid \xFF\xC2 kept"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_controls(in), out) << in;

    nlohmann::json value = {{"title", "A\x01"}, {"list", {"B\x02", 3}}, {"nested", {{"k\x03", "C\x04"}}}};
    kerv::textutil::strip_controls_in(value);
    EXPECT_EQ(value, (nlohmann::json{{"title", "A"}, {"list", {"B", 3}}, {"nested", {{"k\x03", "C"}}}}));
}
