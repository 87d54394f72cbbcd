// A re-rip's swap cut short by a kill, settled by the next run: at every point where a kill can
// fall, either the old archive comes back whole (the new files back in the staging folder, where
// the checkpoint looks for them) or, once the new manifest is written, the new archive stays and
// the old files go. No file of either is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/fsutil.h"
#include "rip/rerip.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

Files files_in(const fs::path& folder) {
    Files out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) out[e.path().filename().string()] = kerv::fsutil::read_file(e.path());
    return out;
}

void write(const fs::path& p, const std::string& text) { kerv::fsutil::atomic_write(p, text, false); }

fs::path aside_of(const fs::path& album) {
    for (const auto& e : fs::directory_iterator(album))
        if (e.path().filename().string().starts_with(".Kerv re-rip aside.")) return e.path();
    return {};
}

TEST(ReRipSwap, AKilledSwapIsSettledByTheNextRun) {
    const Files old_archive = {{"Kerv Archive Manifest.json",
                                R"({"tracks": [{"file_name": "01 - One.flac"}, {"file_name": "02 - Two.flac"}]})"},
                               {"Kerv CD Rip.cue", "old cue"},
                               {"01 - One.flac", "old one"},
                               {"02 - Two.flac", "old two"}};
    const Files staged = {{"01 - One.flac", "new one"}, {"02 - Deux.flac", "new two"}};

    struct Case {
        const char* when;
        // Puts the folders back to how a kill at that moment leaves them, from the state after
        // every move of the swap.
        std::function<void(const fs::path& album, const fs::path& staging, const fs::path& aside)> back_to;
        bool new_archive_kept;
    } cases[] = {
        {"while the old files were set aside",
         [](const fs::path& album, const fs::path& staging, const fs::path& aside) {
             for (const char* n : {"01 - One.flac", "02 - Deux.flac"}) fs::rename(album / n, staging / n);
             for (const char* n : {"Kerv Archive Manifest.json", "02 - Two.flac"}) fs::rename(aside / n, album / n);
         },
         false},
        {"while the new files were moved in",
         [](const fs::path& album, const fs::path& staging, const fs::path&) {
             fs::rename(album / "02 - Deux.flac", staging / "02 - Deux.flac");
         },
         false},
        {"after every move, before the documents", [](const fs::path&, const fs::path&, const fs::path&) {}, false},
        {"after the new manifest, before the old files went",
         [](const fs::path& album, const fs::path&, const fs::path&) {
             write(album / "Kerv Archive Manifest.json", "{\"new\": true}");
             write(album / "Kerv CD Rip.cue", "new cue");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        TempDir root;
        const fs::path album = root.path() / "Album";
        const fs::path staging = rip_worker::staging_folder(album, root.path());
        fs::create_directories(album);
        fs::create_directories(staging);
        for (const auto& [name, text] : old_archive) write(album / name, text);
        for (const auto& [name, text] : staged) write(staging / name, text);

        // The swap made and never finished nor undone: the program died there.
        auto* swap = new rip_worker::ArchiveSwap(album, staging, rip_worker::archive_file_names(album));
        swap->swap();
        const fs::path aside = aside_of(album);
        ASSERT_FALSE(aside.empty());
        c.back_to(album, staging, aside);

        const auto lines = rip_worker::recover_interrupted_swap(album, staging);
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_TRUE(aside_of(album).empty());
        if (c.new_archive_kept) {
            Files expected = staged;
            expected["Kerv Archive Manifest.json"] = "{\"new\": true}";
            expected["Kerv CD Rip.cue"] = "new cue";
            EXPECT_EQ(files_in(album), expected);
            EXPECT_FALSE(fs::exists(staging));
        } else {
            EXPECT_EQ(files_in(album), old_archive);
            EXPECT_EQ(files_in(staging), staged);
        }
        // Settled once: the next run finds nothing to do.
        EXPECT_TRUE(rip_worker::recover_interrupted_swap(album, staging).empty());
    }
}

// A folder of the user's that merely starts like the aside folder's name, or a link there, is
// never touched; an album with no aside folder gives nothing to do.
TEST(ReRipSwap, NothingElseIsTouched) {
    TempDir root, elsewhere;
    const fs::path album = root.path() / "Album";
    fs::create_directories(album);
    write(album / "01 - One.flac", "one");
    write(elsewhere.path() / "keep", "keep");
    fs::create_directory_symlink(elsewhere.path(), album / ".Kerv re-rip aside.link00");
    EXPECT_TRUE(rip_worker::recover_interrupted_swap(album, root.path() / "Album (Kerv re-rip)").empty());
    EXPECT_EQ(files_in(album), (Files{{"01 - One.flac", "one"}}));
    EXPECT_EQ(files_in(elsewhere.path()), (Files{{"keep", "keep"}}));
    EXPECT_TRUE(fs::is_symlink(album / ".Kerv re-rip aside.link00"));
}

}  // namespace
