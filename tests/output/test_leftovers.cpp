/*
 * Tests how leftover temporary files are recognised by name, traced back to the file they were
 * made for, and removed from a folder. The first and last tests work on names alone. The middle
 * one fills a temporary folder with matching and look-alike entries, runs the removal, then
 * compares the returned list, the entries still present and a file outside the folder. A file goes
 * only when its name has a known form, its final name is in the planned set and it is a regular
 * file directly in that folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "output/leftovers.h"
#include "test_util.h"

namespace fs = std::filesystem;

// The random part must be exactly 12 letters or digits with a name before it, so
// ".Ab3dE6gH9jK1.tmp" is refused. A ReplayGain copy must repeat its own extension.
TEST(Leftovers, OwnTemporaryNames) {
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {"Kerv Archive Manifest.json.Ab3dE6gH9jK1.tmp", true},
        {".Kerv Rip Checkpoint.json.000000000000.tmp", true},
        {"01 - Song.flac.part", true},
        {"01 - Song.wav.part", true},
        {"01 - Song.flac.replaygain.flac", true},
        {"01 - Song.mp3.replaygain.mp3", true},
        {".kerv_replaygain_concat.txt", true},
        // a user's names that only look alike
        {"notes.tmp", false},
        {"draft.Ab3dE6gH9jK.tmp", false},    // 11 characters
        {"draft.Ab3dE6gH9jK1x.tmp", false},  // 13
        {"draft.Ab3dE6gH9-K1.tmp", false},
        {".Ab3dE6gH9jK1.tmp", false},
        {"mix.part", false},
        {"01 - Song.aac.part", false},
        {".flac.part", false},
        {"01 - Song.flac.replaygain.mp3", false},
        {"01 - Song.wav.replaygain.wav", false},
        {"kerv_replaygain_concat.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(leftovers::is_own_temporary_name(c.name), c.own) << c.name;
}

// Only the temporary names of the files the rip plans go, and only regular files: another
// program's "Some Song.mp3.part" or "x.<12 letters>.tmp" in the same folder (the output folder
// itself, with a template without a folder part) stays.
TEST(Leftovers, OnlyTheTemporaryFilesOfPlannedNamesAreRemoved) {
    TempDir dir, elsewhere;
    const fs::path victim = elsewhere.path() / "victim.flac.part";
    std::ofstream(victim) << "keep me";
    for (const char* name : {"01 - Song.flac.part", "Kerv Archive Manifest.json.Ab3dE6gH9jK1.tmp",
                             "01 - Song.flac.replaygain.flac", "mix.part", "notes.tmp", "01 - Song.flac",
                             "Some Song.mp3.part", "Some Song.mp3.Ab3dE6gH9jK1.tmp", "Other.flac.replaygain.flac"})
        std::ofstream(dir.path() / name) << "x";
    // The link carries a planned name, so only its being a link can spare it.
    fs::create_symlink(victim, dir.path() / "02 - Linked.flac.part");
    fs::create_directory(dir.path() / "03 - Folder.flac.part");
    fs::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / "04 - Deeper.flac.part") << "x";
    // The names of the link, the folder and the deeper file are planned on purpose: their survival
    // then proves the checks of type and depth, not a missing plan entry.
    const std::set<std::string> planned = {"01 - Song.flac", "02 - Linked.flac", "03 - Folder.flac",
                                           "04 - Deeper.flac", "Kerv Archive Manifest.json"};

    // The vectors are compared in order, so the result must be sorted bare file names, not the
    // order of creation.
    EXPECT_EQ(leftovers::remove_own_temporary_files(dir.path(), planned),
              (std::vector<std::string>{"01 - Song.flac.part", "01 - Song.flac.replaygain.flac",
                                        "Kerv Archive Manifest.json.Ab3dE6gH9jK1.tmp"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; the byte-wise sort puts capitals before "mix.part".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"01 - Song.flac", "02 - Linked.flac.part", "03 - Folder.flac.part",
                                              "Other.flac.replaygain.flac", "Some Song.mp3.Ab3dE6gH9jK1.tmp",
                                              "Some Song.mp3.part", "mix.part", "notes.tmp", "sub"}));
    EXPECT_EQ(kerv::fsutil::read_file(victim), "keep me");
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "04 - Deeper.flac.part"));

    // A folder that is a link is not entered.
    std::ofstream(dir.path() / "01 - Song.flac.part") << "x";
    // The target holds a fresh planned leftover, so an empty result means the link was refused,
    // not that nothing was there to find.
    fs::create_directory_symlink(dir.path(), elsewhere.path() / "linked");
    EXPECT_TRUE(leftovers::remove_own_temporary_files(elsewhere.path() / "linked", planned).empty());
    EXPECT_TRUE(fs::exists(dir.path() / "01 - Song.flac.part"));
}

// A ".part" name without an audio extension is accepted for a de-emphasized track and maps to
// ".flac"; a name of no known form gives nullopt, as with the 11-character part in the last line.
TEST(Leftovers, TheFileATemporaryNameBelongsTo) {
    EXPECT_EQ(leftovers::temporary_file_of("01 - A.flac.part"), "01 - A.flac");
    EXPECT_EQ(leftovers::temporary_file_of("Kerv CD Rip.log.Ab3dE6gH9jK1.tmp"), "Kerv CD Rip.log");
    EXPECT_EQ(leftovers::temporary_file_of("01 - A.ogg.replaygain.ogg"), "01 - A.ogg");
    EXPECT_EQ(leftovers::temporary_file_of("01 - A - de-emphasized.part"), "01 - A - de-emphasized.flac");
    EXPECT_EQ(leftovers::temporary_file_of("01 - A.flac"), std::nullopt);
    EXPECT_EQ(leftovers::temporary_file_of("x.Ab3dE6gH9jK.tmp"), std::nullopt);
}
