#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "output/leftovers.h"
#include "test_util.h"

namespace fs = std::filesystem;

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

TEST(Leftovers, OnlyOwnRegularFilesAreRemoved) {
    TempDir dir, elsewhere;
    const fs::path victim = elsewhere.path() / "victim.flac.part";
    std::ofstream(victim) << "keep me";
    for (const char* name : {"01 - Song.flac.part", "Kerv Archive Manifest.json.Ab3dE6gH9jK1.tmp",
                             "01 - Song.flac.replaygain.flac", "mix.part", "notes.tmp", "01 - Song.flac"})
        std::ofstream(dir.path() / name) << "x";
    fs::create_symlink(victim, dir.path() / "02 - Linked.flac.part");
    fs::create_directory(dir.path() / "03 - Folder.flac.part");
    fs::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / "04 - Deeper.flac.part") << "x";

    EXPECT_EQ(leftovers::remove_own_temporary_files(dir.path()),
              (std::vector<std::string>{"01 - Song.flac.part", "01 - Song.flac.replaygain.flac",
                                        "Kerv Archive Manifest.json.Ab3dE6gH9jK1.tmp"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"01 - Song.flac", "02 - Linked.flac.part", "03 - Folder.flac.part",
                                              "mix.part", "notes.tmp", "sub"}));
    EXPECT_EQ(kerv::fsutil::read_file(victim), "keep me");
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "04 - Deeper.flac.part"));

    // With a prefix only those names go; a folder that is a link is not entered.
    std::ofstream(dir.path() / "a.json.Ab3dE6gH9jK1.tmp") << "x";
    std::ofstream(dir.path() / "b.json.Ab3dE6gH9jK1.tmp") << "x";
    EXPECT_EQ(leftovers::remove_own_temporary_files(dir.path(), "a.json."),
              (std::vector<std::string>{"a.json.Ab3dE6gH9jK1.tmp"}));
    fs::create_directory_symlink(dir.path(), elsewhere.path() / "linked");
    EXPECT_TRUE(leftovers::remove_own_temporary_files(elsewhere.path() / "linked").empty());
    EXPECT_TRUE(fs::exists(dir.path() / "b.json.Ab3dE6gH9jK1.tmp"));
}
