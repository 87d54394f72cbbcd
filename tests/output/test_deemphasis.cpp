// De-emphasised playback copies: which tracks are converted, the copy's name, tags and curve, and
// failures that leave no partial file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "encode_test_util.h"
#include "ffmpeg_fixtures.h"
#include "g_state.h"
#include "output/deemphasis.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace ffmpeg_fixtures;

namespace {

ordered_json result_for(const fs::path& p) {
    ordered_json r = ordered_json::object();
    r["path"] = p.string();
    return r;
}

ordered_json features(const std::vector<int>& pre) {
    ordered_json f = ordered_json::object();
    f["pre_emphasis_tracks"] = pre;
    return f;
}

void set_physical_indexes(const std::vector<int>& indexes) {
    g.tracks.clear();
    for (int i : indexes) {
        wxg::TrackRecord t = wxg::TrackRecord::object();
        t["track_index"] = i;
        g.tracks.push_back(t);
    }
}

// The mean level in dB of the file's audio, as ffmpeg's volumedetect reports it.
double mean_volume(const fs::path& file) {
    const auto r = kerv_process::run({"ffmpeg", "-hide_banner", "-nostdin", "-i", file.string(), "-af",
                                      "volumedetect", "-f", "null", "/dev/null"});
    std::smatch m;
    static const std::regex re("mean_volume: (-?[0-9.]+) dB");
    if (!std::regex_search(r.stderr_text, m, re)) {
        ADD_FAILURE() << r.stderr_text;
        return 0;
    }
    return std::stod(m[1]);
}

class Deemphasis : public GStateTest {
protected:
    TempDir dir;
    fs::path album() const { return dir.path() / "Album"; }
    fs::path copies() const { return album() / "Playback - de-emphasized"; }
};

}  // namespace

TEST(DeemphasisNames, CopyNameAndCommand) {
    EXPECT_EQ(deemphasis::_copy_name("/m/01 - Intro.flac"), "01 - Intro - de-emphasized.flac");
    EXPECT_EQ(deemphasis::_copy_name("/m/01 - A.B.wav"), "01 - A.B - de-emphasized.flac");
    EXPECT_EQ(deemphasis::_copy_name("/m/NoDot"), "NoDot - de-emphasized.flac");

    const std::vector<std::string> want{
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", "/m/01 - Intro.flac", "-map", "0:a:0",
        "-af", "aemphasis=type=cd:mode=reproduction", "-ar", "44100", "-c:a", "flac", "-sample_fmt", "s32",
        "-metadata", "KERV_DERIVATIVE=de-emphasized playback copy", "-metadata", "KERV_SOURCE_FILE=01 - Intro.flac",
        "-metadata", "kerv_pre_emphasis=", "-metadata:s:a:0", "kerv_pre_emphasis=", "-f", "flac",
        "/m/P/01 - Intro - de-emphasized.flac"};
    EXPECT_EQ(deemphasis::_deemphasis_command("/m/01 - Intro.flac", "/m/P/01 - Intro - de-emphasized.flac"), want);
}

TEST_F(Deemphasis, NothingPreEmphasisedIsNotNeeded) {
    ordered_json no_key = ordered_json::object();
    for (const auto& f : {std::optional<ordered_json>(), std::optional<ordered_json>(no_key),
                          std::optional<ordered_json>(features({}))}) {
        const auto report = deemphasis::generate_deemphasis_derivatives({result_for(album() / "x.flac")}, f, album());
        EXPECT_EQ(report.dump(), R"({"status":"not-needed","files":[]})");
    }
    EXPECT_FALSE(fs::exists(album()));
}

// The result at list position i belongs to the physical track g.tracks[i].track_index + 1: with
// physical index 1 left out of the list, pre-emphasised track 3 is the second result.
TEST_F(Deemphasis, SelectsByPhysicalTrackNumber) {
    set_physical_indexes({0, 2, 3});
    std::vector<ordered_json> results;
    for (int i = 1; i <= 3; ++i) {
        const fs::path p = album() / ("0" + std::to_string(i) + ".flac");
        make_tone(p, 0.25, 1000, 0.5);
        results.push_back(result_for(p));
    }
    auto report = deemphasis::generate_deemphasis_derivatives(results, features({3}), album());
    EXPECT_EQ(report["status"], "created");
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0]["track"], 2);
    EXPECT_EQ(report["files"][0]["path"], (copies() / "02 - de-emphasized.flac").string());
    EXPECT_TRUE(report["failures"].empty());

    fs::remove_all(copies());
    report = deemphasis::generate_deemphasis_derivatives(results, features({2}), album());
    EXPECT_EQ(report.dump(), R"({"status":"failed","files":[],"failures":[]})");
    EXPECT_TRUE(fs::is_directory(copies()));
    EXPECT_TRUE(fs::is_empty(copies()));

    g.tracks[1]["track_index"] = "two";
    EXPECT_THROW(deemphasis::generate_deemphasis_derivatives(results, features({2}), album()), std::invalid_argument);
}

// The copy is FLAC at 44100 Hz with its two tags and its hash, it no longer claims pre-emphasis,
// and the archival file is unchanged.
TEST_F(Deemphasis, TheCopyDropsThePreEmphasisTag) {
    set_physical_indexes({0});
    const fs::path src = album() / "01 - Intro.flac";
    make_tone(src, 0.25, 1000, 1, {{"title", "Intro"}, {"kerv_pre_emphasis", "1"}});
    const std::string src_md5 = audio_md5(src);

    const auto report = deemphasis::generate_deemphasis_derivatives({result_for(src)}, features({1}), album());
    ASSERT_EQ(report["status"], "created") << report.dump();
    const fs::path copy = copies() / "01 - Intro - de-emphasized.flac";
    ASSERT_EQ(report["files"][0]["path"], copy.string());
    EXPECT_EQ(report["files"][0]["track"], 1);
    EXPECT_EQ(report["files"][0]["sha256"], kerv_archive::sha256_file(copy));

    const auto tags = probe_tags(copy);
    EXPECT_EQ(tag(tags, "KERV_DERIVATIVE"), "de-emphasized playback copy");
    EXPECT_EQ(tag(tags, "KERV_SOURCE_FILE"), "01 - Intro.flac");
    EXPECT_EQ(tag(tags, "title"), "Intro");
    EXPECT_EQ(tag(tags, "kerv_pre_emphasis"), std::nullopt);
    EXPECT_EQ(tag(probe_tags(src), "kerv_pre_emphasis"), "1");
    EXPECT_EQ(audio_md5(src), src_md5);
    const std::string stream = run_ok({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate",
                                       "-of", "csv=p=0", copy.string()});
    EXPECT_EQ(stream, "flac,44100\n");
}

// The CD de-emphasis curve (50/15 µs): a 10 kHz tone loses about 8 dB more than a 1 kHz tone.
TEST_F(Deemphasis, TonesShowTheDeemphasisCurve) {
    set_physical_indexes({0, 1});
    const fs::path low = album() / "01 - 1k.flac";
    const fs::path high = album() / "02 - 10k.flac";
    make_tone(low, 0.25, 1000, 2);
    make_tone(high, 0.25, 10000, 2);
    const auto report =
        deemphasis::generate_deemphasis_derivatives({result_for(low), result_for(high)}, features({1, 2}), album());
    ASSERT_EQ(report["files"].size(), 2u);
    const double low_change = mean_volume(report["files"][0]["path"].get<std::string>()) - mean_volume(low);
    const double high_change = mean_volume(report["files"][1]["path"].get<std::string>()) - mean_volume(high);
    EXPECT_NEAR(high_change - low_change, -8.0, 1.0);
    EXPECT_NEAR(low_change, -0.4, 0.5);
}

// A track file that ffmpeg cannot read fails with ffmpeg's own error text and leaves no file; the
// next track is still converted; a track without a file gets no entry; an older copy is
// overwritten.
TEST_F(Deemphasis, FailuresAndOlderCopies) {
    set_physical_indexes({0, 1, 2});
    const fs::path bad = album() / "01 - Bad.flac";
    const fs::path good = album() / "02 - Good.flac";
    make_garbage(bad);
    make_tone(good, 0.25, 1000, 0.5);
    fs::create_directories(copies());
    std::ofstream(copies() / "01 - Bad - de-emphasized.flac") << "old";
    std::ofstream(copies() / "02 - Good - de-emphasized.flac") << "old";

    const auto report = deemphasis::generate_deemphasis_derivatives(
        {result_for(bad), result_for(good), result_for(album() / "03 - Gone.flac")}, features({1, 2, 3}), album());
    EXPECT_EQ(report["status"], "created");
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0]["track"], 2);
    ASSERT_EQ(report["failures"].size(), 1u);
    EXPECT_EQ(report["failures"][0]["track"], 1);
    EXPECT_FALSE(report["failures"][0]["error"].get<std::string>().empty());
    EXPECT_FALSE(fs::exists(copies() / "01 - Bad - de-emphasized.flac"));
    EXPECT_NE(kerv::fsutil::read_file(copies() / "02 - Good - de-emphasized.flac"), "old");

    const auto all_bad = deemphasis::generate_deemphasis_derivatives({result_for(bad)}, features({1}), album());
    EXPECT_EQ(all_bad["status"], "failed");
    EXPECT_EQ(all_bad["failures"].size(), 1u);
}

// A link at the copy's name, there before or put there while ffmpeg runs, is never written
// through: the file outside the folder stays as it was, and the checked copy replaces the link.
TEST_F(Deemphasis, ALinkAtTheCopysNameIsNeverWrittenThrough) {
    set_physical_indexes({0});
    const fs::path src = album() / "01 - Song.flac";
    make_tone(src, 0.25, 1000, 0.5);
    const fs::path copy = copies() / "01 - Song - de-emphasized.flac";
    for (const bool during_the_run : {false, true}) {
        SCOPED_TRACE(during_the_run ? "put there while ffmpeg runs" : "there before");
        TempDir elsewhere;
        enctest::ProgramDir prog;
        const fs::path victim = elsewhere.path() / "victim";
        std::ofstream(victim) << "keep me";
        fs::create_directories(copies());
        fs::remove(copy);
        if (during_the_run) enctest::planting_ffmpeg(prog, copy, victim);
        else fs::create_symlink(victim, copy);

        const auto report = deemphasis::generate_deemphasis_derivatives({result_for(src)}, features({1}), album());
        EXPECT_TRUE(kerv::fsutil::read_file(victim) == "keep me");
        EXPECT_EQ(report["status"], "created") << report.dump();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
        EXPECT_EQ(report["files"][0]["sha256"], kerv_archive::sha256_file(copy));
    }
}

// The program's own folder is never entered through a link put at its name: the user's files
// where the link points stay as they are, and the step fails with a sentence that says why.
TEST_F(Deemphasis, ALinkAtTheFoldersNameIsNeverFollowed) {
    set_physical_indexes({0});
    const fs::path src = album() / "01 - Song.flac";
    make_tone(src, 0.25, 1000, 0.5);
    TempDir elsewhere;
    const fs::path theirs = elsewhere.path() / "01 - Song - de-emphasized.flac";
    std::ofstream(theirs) << "the user's";
    fs::create_directory_symlink(elsewhere.path(), copies());
    try {
        deemphasis::generate_deemphasis_derivatives({result_for(src)}, features({1}), album());
        ADD_FAILURE() << "the copies were made through the link";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(std::string(e.what()), "Kerv does not write its files through the link \"" + copies().string() +
                                             "\". Move or remove that link, then rip again.");
    }
    EXPECT_EQ(kerv::fsutil::read_file(theirs), "the user's");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

// A copy is called made only when it is whole: ffmpeg's error line with exit status 0 (as when the
// disk filled up), or a copy cut short, is a failure with no file left at the copy's name or its
// temporary name; and while ffmpeg writes, nothing is at the copy's name.
TEST_F(Deemphasis, OnlyACheckedCopyIsMade) {
    set_physical_indexes({0});
    const fs::path src = album() / "01 - Song.flac";
    make_tone(src, 0.5, 1000, 0.5);
    const fs::path copy = copies() / "01 - Song - de-emphasized.flac";
    const fs::path seen = dir.path() / "seen";
    struct Case {
        const char* name;
        std::string after;  // shell lines run after the real ffmpeg; $out is the file it wrote
        bool made;
    } cases[] = {
        {"a clean copy", "", true},
        {"an error line with status 0", "echo 'No space left on device' >&2\n", false},
        {"a copy cut short", "/usr/bin/truncate -s 2000 \"$out\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enctest::ProgramDir prog;
        fs::remove(seen);
        fs::remove(copy);
        prog.script("ffmpeg", "for out; do :; done\n"
                              "[ -e '" + copy.string() + "' ] && echo there >> '" + seen.string() + "'\n"
                              "/usr/bin/ffmpeg \"$@\" || exit $?\n" + c.after + "exit 0\n");
        const auto report = deemphasis::generate_deemphasis_derivatives({result_for(src)}, features({1}), album());
        EXPECT_FALSE(fs::exists(seen)) << "a file was at the copy's name while ffmpeg wrote";
        EXPECT_EQ(report["status"], c.made ? "created" : "failed") << report.dump();
        EXPECT_EQ(fs::exists(copy), c.made);
        EXPECT_FALSE(fs::exists(copies() / "01 - Song - de-emphasized.part"));
        if (!c.made) {
            EXPECT_FALSE(report["failures"][0]["error"].get<std::string>().empty());
        }
    }
}

TEST_F(Deemphasis, MissingFfmpegRaises) {
    set_physical_indexes({0});
    const fs::path src = album() / "01.flac";
    make_tone(src, 0.25, 1000, 0.5);
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_THROW(deemphasis::generate_deemphasis_derivatives({result_for(src)}, features({1}), album()), kerv::OsError);
}

// A track name as long as the naming allows (a 234-byte stem) still gets its copy: the copy's
// name takes all of the 255 bytes, and its temporary name no more.
TEST_F(Deemphasis, TheLongestTrackNameGetsItsCopy) {
    set_physical_indexes({0});
    const fs::path src = album() / (std::string(234, 'a') + ".flac");
    make_tone(src, 0.25, 1000, 0.5);
    const auto report = deemphasis::generate_deemphasis_derivatives({result_for(src)}, features({1}), album());
    ASSERT_EQ(report["status"], "created") << report.dump();
    EXPECT_EQ(fs::path(report["files"][0]["path"].get<std::string>()).filename().string().size(), 255u);
}
