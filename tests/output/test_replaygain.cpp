// ReplayGain: the filter's figures, the tags written by a stream copy, the report file, and the
// track files that must never be lost or changed in their audio.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "ffmpeg_fixtures.h"
#include "output/encoder.h"
#include "output/flac_copy.h"
#include "output/replaygain.h"
#include "output/replaygain_internal.h"
#include "child_processes.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace ffmpeg_fixtures;
using replaygain::ReplayGainMeasurement;

namespace {

ordered_json result_for(const fs::path& p) {
    ordered_json r = ordered_json::object();
    r["track"] = 1;
    r["path"] = p.string();
    return r;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A folder with an "ffmpeg" script placed before the real one on PATH.
class FakeFfmpeg {
public:
    explicit FakeFfmpeg(const std::string& body)
        : env_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()) {
        const fs::path script = dir_.path() / "ffmpeg";
        std::ofstream(script) << "#!/bin/sh\n" << body;
        ::chmod(script.c_str(), 0755);
    }

    static std::string real() { return kerv_process::find_program("ffmpeg")->string(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

using child_processes::pids_in;

bool equal(const std::optional<ReplayGainMeasurement>& a, const std::optional<ReplayGainMeasurement>& b) {
    if (!a || !b) return !a && !b;
    return a->gain_db == b->gain_db && a->peak == b->peak;
}

// Within what the tags can tell apart from ffmpeg's figures: 0.01 dB and 1e-4 of full scale (a
// lossy file is measured here from its 16-bit decode, an album from its tracks' histograms).
bool close(const std::optional<ReplayGainMeasurement>& a, const std::optional<ReplayGainMeasurement>& b) {
    if (!a || !b) return !a && !b;
    return std::fabs(a->gain_db - b->gain_db) <= 0.01 + 1e-9 && std::fabs(a->peak - b->peak) <= 1e-4;
}

bool close(const ordered_json& report_value, const std::optional<ReplayGainMeasurement>& b) {
    if (report_value.is_null() || !b) return report_value.is_null() && !b;
    return close(ReplayGainMeasurement{report_value["gain_db"], report_value["peak"]}, b);
}

std::string text_of(const std::optional<ReplayGainMeasurement>& m) {
    return m ? std::to_string(m->gain_db) + " dB, " + std::to_string(m->peak) : std::string("none");
}

// What the album scan at the end of a rip measures: the concat list of `files`, in order.
std::optional<ReplayGainMeasurement> concat_scan(const std::vector<fs::path>& files, const fs::path& dir) {
    const fs::path list = dir / "reference-list.txt";
    std::ofstream(list) << *replaygain::_concat_list_text(files);
    auto album = replaygain::_scan_replaygain_input(replaygain::_album_scan_args(list));
    fs::remove(list);
    return album;
}

}  // namespace

TEST(ReplayGainParse, TakesTheLastValuesInAnyLetterCase) {
    struct Case {
        const char* output;
        std::optional<std::pair<double, double>> want;
    } cases[] = {
        {"[Parsed_replaygain_0 @ 0x1] track_gain = -7.53 dB\n[Parsed_replaygain_0 @ 0x1] track_peak = 0.987654\n",
         std::pair{-7.53, 0.987654}},
        {"track_gain = +1.00 dB\ntrack_peak = 0.5\nTRACK_GAIN=-2.50dB\nTrack_Peak =0.25\n", std::pair{-2.5, 0.25}},
        {"track_gain = 3.1 dB\n", std::nullopt},                            // no peak
        {"track_peak = 0.3\n", std::nullopt},                               // no gain
        {"track_gain = -1.0\ntrack_peak = 0.3\n", std::nullopt},            // gain without dB
        {"track_gain = 1.2.3 dB\ntrack_peak = 0.3\n", std::nullopt},        // not a number
        {"track_gain = 2 dB\ntrack_gain = oops dB\ntrack_peak = 0.3\n", std::pair{2.0, 0.3}},  // no match
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = replaygain::_parse_replaygain_output(c.output);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.output;
        if (got) {
            EXPECT_DOUBLE_EQ(got->gain_db, c.want->first) << c.output;
            EXPECT_DOUBLE_EQ(got->peak, c.want->second) << c.output;
        }
    }
}

TEST(ReplayGainTags, ValuesAndTheCopyCommand) {
    EXPECT_EQ(replaygain::_gain_text(-7.53), "-7.53 dB");
    EXPECT_EQ(replaygain::_gain_text(0.0), "+0.00 dB");
    EXPECT_EQ(replaygain::_gain_text(6.934), "+6.93 dB");
    EXPECT_EQ(replaygain::_peak_text(0.987654), "0.98765400");
    EXPECT_EQ(replaygain::_retag_temp_path("/m/07 - Song.flac", "flac"), fs::path("/m/07 - Song.flac.replaygain.flac"));

    const std::vector<std::string> want{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", "/m/a.flac",
                                        "-map", "0", "-c", "copy",
                                        "-metadata", "REPLAYGAIN_TRACK_GAIN=-7.53 dB",
                                        "-metadata", "REPLAYGAIN_TRACK_PEAK=0.98765400",
                                        "-metadata", "REPLAYGAIN_ALBUM_GAIN=+0.00 dB",
                                        "-metadata", "REPLAYGAIN_ALBUM_PEAK=1.00000000",
                                        "-f", "flac", "/m/a.flac.replaygain.flac"};
    EXPECT_EQ(replaygain::_retag_command("/m/a.flac", "/m/a.flac.replaygain.flac", {-7.53, 0.987654},
                                         ReplayGainMeasurement{0.0, 1.0}),
              want);
    const auto without_album = replaygain::_retag_command("/m/a.flac", "/m/t.flac", {1, 0.5}, std::nullopt);
    EXPECT_EQ(without_album.size(), want.size() - 4);
}

TEST(ReplayGainConcat, QuotesAreEscapedAndLineBreaksRefused) {
    EXPECT_EQ(replaygain::_concat_list_text({"/m/It's/01 - A.flac", "/m/02.flac"}),
              "file '/m/It'\\''s/01 - A.flac'\nfile '/m/02.flac'\n");
    EXPECT_EQ(replaygain::_concat_list_text({"/m/a\nfile '/etc/passwd.flac"}), std::nullopt);
    EXPECT_EQ(replaygain::_concat_list_text({"/m/a\r.flac"}), std::nullopt);
    EXPECT_EQ(replaygain::_album_scan_args("/m/.kerv_replaygain_concat.txt"),
              (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", "/m/.kerv_replaygain_concat.txt"}));
}

TEST(ReplayGain, NoExistingFileIsSkippedWithoutRunningAnything) {
    TempDir dir;
    FakeFfmpeg fake("exit 9\n");  // any run would be noticed by a failing measurement
    ordered_json no_path = ordered_json::object();
    ordered_json null_path = ordered_json::object();
    null_path["path"] = nullptr;
    const auto report = replaygain::calculate_and_apply_replaygain(
        {no_path, null_path, result_for(""), result_for(dir.path() / "gone.flac"), result_for(dir.path())},
        dir.path());
    EXPECT_EQ(report.dump(), R"({"status":"skipped","tracks":[],"album":null})");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Halving the amplitude raises the gain by 20·log10(2) = 6.02 dB; the tags read back with ffprobe;
// the audio of every file is the same before and after; the report file is the map without its
// path, and no concat list or copy is left.
TEST(ReplayGain, MeasuresTagsAndReportsAnAlbumOfTones) {
    TempDir dir;
    const fs::path album = dir.path() / "It's an Album";  // a quote in every concat entry
    const fs::path loud = album / "01 - Loud.flac";
    const fs::path soft = album / "02 - Soft.flac";
    make_tone(loud, 0.5, 1000, 3, {{"title", "Loud"}, {"kerv_pre_emphasis", "1"}});
    make_tone(soft, 0.25);
    const std::string md5_loud = audio_md5(loud), md5_soft = audio_md5(soft);

    const auto report = replaygain::calculate_and_apply_replaygain({result_for(loud), result_for(soft)}, album);

    ASSERT_EQ(report["status"], "measured");
    ASSERT_EQ(report["tracks"].size(), 2u);
    const auto& l = report["tracks"][0];
    const auto& s = report["tracks"][1];
    EXPECT_EQ(l["path"], loud.string());
    ASSERT_TRUE(l["measurement"].is_object());
    ASSERT_TRUE(s["measurement"].is_object());
    const double gl = l["measurement"]["gain_db"], gs = s["measurement"]["gain_db"];
    const double pl = l["measurement"]["peak"], ps = s["measurement"]["peak"];
    EXPECT_NEAR(gs - gl, 6.02, 0.02);
    EXPECT_NEAR(pl, 0.5, 0.001);
    EXPECT_NEAR(ps, 0.25, 0.001);
    ASSERT_TRUE(report["album"].is_object());
    EXPECT_NEAR(double(report["album"]["gain_db"]), gl, 0.02);  // the loud half sets the album's loudness
    EXPECT_NEAR(double(report["album"]["peak"]), 0.5, 0.001);
    EXPECT_EQ(l["tagged"], true);
    EXPECT_EQ(s["tagged"], true);
    EXPECT_EQ(report["tagged"], 2);
    EXPECT_EQ(report["path"], (album / "Kerv ReplayGain.json").string());

    const auto tags = probe_tags(loud);
    EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_GAIN"), replaygain::_gain_text(gl));
    EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_PEAK"), replaygain::_peak_text(pl));
    EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_GAIN"), replaygain::_gain_text(report["album"]["gain_db"]));
    EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_PEAK"), replaygain::_peak_text(report["album"]["peak"]));
    EXPECT_EQ(tag(tags, "title"), "Loud");  // the other tags stay
    EXPECT_EQ(tag(tags, "kerv_pre_emphasis"), "1");
    EXPECT_EQ(audio_md5(loud), md5_loud);
    EXPECT_EQ(audio_md5(soft), md5_soft);

    EXPECT_EQ(names_in(album), (std::vector<std::string>{"01 - Loud.flac", "02 - Soft.flac", "Kerv ReplayGain.json"}));
    const std::string text = kerv::fsutil::read_file(album / "Kerv ReplayGain.json");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(text.starts_with("{\n  \"status\": \"measured\",\n  \"tracks\": [\n")) << text;
    ordered_json without_path = report;
    without_path.erase("path");
    const auto stored = kerv::textutil::parse_stored_json(text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ordered_json::parse(text).dump(), without_path.dump());
}

// Each container the program writes keeps its audio packets and shows the tags (Ogg in its
// stream, the others in the file's tags); a WAV file is measured but never re-tagged.
TEST(ReplayGain, ContainersAndWav) {
    struct Case {
        const char* name;
        bool tagged;
    } cases[] = {{"t.flac", true}, {"t.mp3", true}, {"t.ogg", true}, {"t.wav", false}};
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.path() / c.name;
        make_tone(file, 0.5);
        const std::string before = audio_md5(file);
        const auto report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
        ASSERT_EQ(report["status"], "measured") << c.name;
        EXPECT_TRUE(report["tracks"][0]["measurement"].is_object()) << c.name;
        EXPECT_EQ(report["tracks"][0]["tagged"], c.tagged) << c.name;
        EXPECT_EQ(report["tagged"], c.tagged ? 1 : 0) << c.name;
        EXPECT_EQ(tag(probe_tags(file), "REPLAYGAIN_TRACK_GAIN").has_value(), c.tagged) << c.name;
        EXPECT_EQ(audio_md5(file), before) << c.name;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "Kerv ReplayGain.json")) << c.name;
        EXPECT_EQ(names_in(dir.path()).size(), 2u) << c.name;
    }
}

// A track file that ffmpeg cannot read: its measurement is null, it stays untouched and
// untagged, and the good track still gets its tags.
TEST(ReplayGain, AnUnscannableTrackIsRecordedAndLeftAlone) {
    TempDir dir;
    const fs::path bad = dir.path() / "01 - Bad.flac";
    const fs::path good = dir.path() / "02 - Good.flac";
    make_garbage(bad);
    make_tone(good, 0.5);
    const std::string bad_bytes = kerv::fsutil::read_file(bad);

    const auto report = replaygain::calculate_and_apply_replaygain({result_for(bad), result_for(good)}, dir.path());
    EXPECT_EQ(report["status"], "measured");
    EXPECT_TRUE(report["tracks"][0]["measurement"].is_null());
    EXPECT_EQ(report["tracks"][0]["tagged"], false);
    EXPECT_EQ(report["tracks"][1]["tagged"], true);
    EXPECT_EQ(report["tagged"], 1);
    EXPECT_EQ(kerv::fsutil::read_file(bad), bad_bytes);
    EXPECT_TRUE(tag(probe_tags(good), "REPLAYGAIN_TRACK_GAIN"));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"01 - Bad.flac", "02 - Good.flac", "Kerv ReplayGain.json"}));
}

// An ffmpeg that reports success but leaves a broken copy (of an MP3 or Ogg file; a FLAC copy is
// the program's own): the copy is checked before it may replace anything, so the track file keeps
// its content and the broken copy is removed.
TEST(ReplayGain, ABrokenCopyNeverReplacesTheTrack) {
    for (const char* name : {"01 - Song.mp3", "01 - Song.ogg"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path file = dir.path() / name;
        make_tone(file, 0.5);
        const std::string bytes = kerv::fsutil::read_file(file);
        FakeFfmpeg fake("for a in \"$@\"; do case \"$a\" in REPLAYGAIN_TRACK_GAIN=*) retag=1;; esac; last=\"$a\"; done\n"
                        "if [ -n \"$retag\" ]; then printf 'ID3 broken' > \"$last\"; exit 0; fi\n"
                        "exec '" + FakeFfmpeg::real() + "' \"$@\"\n");

        const auto report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
        EXPECT_TRUE(report["tracks"][0]["measurement"].is_object());
        EXPECT_EQ(report["tracks"][0]["tagged"], false);
        EXPECT_EQ(report["tagged"], 0);
        EXPECT_EQ(kerv::fsutil::read_file(file), bytes);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{name, "Kerv ReplayGain.json"}));
    }
}

// A copy left under the temporary name by a killed run, even a link to another file, is never
// written through: neither by the program (FLAC) nor by ffmpeg (MP3).
TEST(ReplayGain, ALeftoverCopyIsReplacedNotWrittenThrough) {
    for (const std::string ext : {"flac", "mp3"}) {
        SCOPED_TRACE(ext);
        TempDir dir;
        const fs::path file = dir.path() / ("01 - Song." + ext);
        const fs::path temp = dir.path() / ("01 - Song." + ext + ".replaygain." + ext);
        const fs::path victim = dir.path() / "victim.txt";
        make_tone(file, 0.5);
        std::ofstream(victim) << "keep me";
        fs::create_symlink(victim, temp);

        const auto report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
        EXPECT_EQ(report["tagged"], 1);
        EXPECT_EQ(kerv::fsutil::read_file(victim), "keep me");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        EXPECT_TRUE(tag(probe_tags(file), "REPLAYGAIN_TRACK_GAIN"));
    }
}

// A link put at the copy's name while ffmpeg makes the copy (of an MP3 file) is never written
// through: the file outside the folder and the track stay as they were, and the track is reported
// untagged.
TEST(ReplayGain, ALinkPutAtTheCopysNameWhileFfmpegRunsIsNeverWrittenThrough) {
    TempDir dir, elsewhere;
    const fs::path file = dir.path() / "01 - Song.mp3";
    const fs::path victim = elsewhere.path() / "victim.txt";
    make_tone(file, 0.5);
    const std::string bytes = kerv::fsutil::read_file(file);
    std::ofstream(victim) << "keep me";
    FakeFfmpeg fake("/bin/ln -sfn '" + victim.string() + "' '" + (dir.path() / "01 - Song.mp3.replaygain.mp3").string() +
                    "'\nexec '" + FakeFfmpeg::real() + "' \"$@\"\n");

    const auto report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
    EXPECT_EQ(report["tagged"], 0) << report.dump();
    EXPECT_TRUE(kerv::fsutil::read_file(victim) == "keep me");
    EXPECT_EQ(kerv::fsutil::read_file(file), bytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "01 - Song.mp3.replaygain.mp3")));
}

// Without ffmpeg an MP3 file can be neither measured nor copied: the call raises the operating
// system's error (the rip worker records "failed"), and neither the concat list nor a report is
// left. A FLAC file needs no ffmpeg at all: it is measured, copied and checked by the program.
TEST(ReplayGain, MissingFfmpegRaises) {
    {
        TempDir dir;
        const fs::path file = dir.path() / "01.mp3";
        make_tone(file, 0.5);
        TempDir empty;
        ScopedEnv path("PATH", empty.path().c_str());
        try {
            replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
            FAIL() << "no error";
        } catch (const kerv::OsError& e) {
            EXPECT_EQ(e.err(), ENOENT);
        }
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01.mp3"}));
    }
    TempDir dir;
    const fs::path file = dir.path() / "01.flac";
    make_tone(file, 0.5, 1000, 3, {{"TITLE", "Song"}});
    ordered_json report;
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path().c_str());
        report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
    }
    EXPECT_EQ(report["tagged"], 1);
    const auto tags = probe_tags(file);
    EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_GAIN"), replaygain::_gain_text(report["tracks"][0]["measurement"]["gain_db"]));
    EXPECT_EQ(tag(tags, "TITLE"), "Song");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01.flac", "Kerv ReplayGain.json"}));
}

// The album is every track: when one of them cannot be measured (here a FLAC file cut short), the
// album has no figures and the other tracks get their track tags only.
TEST(ReplayGain, AlbumScanFailureKeepsTrackTags) {
    TempDir dir;
    const fs::path file = dir.path() / "01.flac", cut = dir.path() / "02.flac";
    make_tone(file, 0.5);
    make_tone(cut, 0.3);
    const std::string bytes = kerv::fsutil::read_file(cut);
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    const auto report = replaygain::calculate_and_apply_replaygain({result_for(file), result_for(cut)}, dir.path());
    EXPECT_TRUE(report["album"].is_null());
    EXPECT_TRUE(report["tracks"][1]["measurement"].is_null());
    EXPECT_EQ(report["tagged"], 1);
    const auto tags = probe_tags(file);
    EXPECT_TRUE(tag(tags, "REPLAYGAIN_TRACK_PEAK"));
    EXPECT_FALSE(tag(tags, "REPLAYGAIN_ALBUM_PEAK"));
    EXPECT_FALSE(fs::exists(dir.path() / ".kerv_replaygain_concat.txt"));
}

// The runs of one album go on side by side; a track that fails at any stage (its measurement, its
// copy, the check of its copy: ffmpeg's, of an MP3 file, among FLAC files copied by the program) is
// recorded as such and keeps its file as it was, and every other track still gets its tags, in
// the order of the results. The album covers every track, so with
// one that cannot be measured it has no figures.
TEST(ReplayGain, OneFailingTrackAmongManyLeavesTheOthersTagged) {
    TempDir dir;
    std::vector<fs::path> files;
    for (const char* name : {"01 - A.flac", "02 - Scan fails.flac", "03 - Copy fails.mp3", "04 - Check fails.mp3",
                             "05 - B.flac", "06 - C.flac", "07 - D.flac", "08 - E.flac", "09 - F.flac"})
        files.push_back(dir.path() / name);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i == 1) make_garbage(files[i]);
        else make_tone(files[i], 0.1 + 0.05 * static_cast<double>(i), 300 + 100 * static_cast<int>(i), 2);
    }
    std::vector<std::string> bytes;
    for (const auto& f : files) bytes.push_back(kerv::fsutil::read_file(f));
    // A copy's run names the original (its output is a descriptor, "/proc/self/fd/N").
    FakeFfmpeg fake("case \"$*\" in\n"
                    "  *'Copy fails.mp3'*REPLAYGAIN_TRACK_GAIN=*) exit 1;;\n"
                    "  *'Check fails.mp3'*REPLAYGAIN_TRACK_GAIN=*)\n"
                    "    for a in \"$@\"; do last=\"$a\"; done\n"
                    "    '" + FakeFfmpeg::real() + "' \"$@\" && printf x >> \"$last\"; exit $?;;\n"
                    "esac\n"
                    "exec '" + FakeFfmpeg::real() + "' \"$@\"\n");

    std::vector<ordered_json> results;
    for (const auto& f : files) results.push_back(result_for(f));
    const auto report = replaygain::calculate_and_apply_replaygain(results, dir.path());

    ASSERT_EQ(report["tracks"].size(), files.size());
    EXPECT_TRUE(report["album"].is_null());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& t = report["tracks"][i];
        const bool tagged = i != 1 && i != 2 && i != 3;
        EXPECT_EQ(t["path"], files[i].string()) << i;
        EXPECT_EQ(t["measurement"].is_object(), i != 1) << i;
        EXPECT_EQ(t["tagged"], tagged) << i;
        if (tagged) {
            const auto tags = probe_tags(files[i]);
            EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_GAIN"), replaygain::_gain_text(t["measurement"]["gain_db"])) << i;
            EXPECT_FALSE(tag(tags, "REPLAYGAIN_ALBUM_PEAK")) << i;
        } else {
            EXPECT_TRUE(kerv::fsutil::read_file(files[i]) == bytes[i]) << i;
        }
    }
    EXPECT_EQ(report["tagged"], 6);
    std::vector<std::string> want;
    for (const auto& f : files) want.push_back(f.filename().string());
    want.push_back("Kerv ReplayGain.json");
    EXPECT_EQ(names_in(dir.path()), want);
}

// The copy check: only a copy proven to hold the original's recording and the new tags replaces
// the track. A FLAC copy is made and compared with the original byte for byte by the program
// itself (no ffmpeg or ffprobe needed; its refusals are the next test's); an Ogg copy is checked
// through the packet fingerprints of both and ffprobe's tags, so a copy or an original that cannot
// be fingerprinted is refused.
TEST(ReplayGain, OnlyACopyWithTheOriginalsPacketsReplacesTheTrack) {
    const std::string other_audio =
        "for a in \"$@\"; do case \"$a\" in REPLAYGAIN_TRACK_GAIN=*) retag=1;; esac; last=\"$a\"; done\n"
        "if [ -n \"$retag\" ]; then /bin/cp \"$OTHER\" \"$last\"; exit 0; fi\n";
    struct Case {
        const char* what;
        const char* ext;
        bool with_ffprobe;
        std::string fake;  // shell lines run before the real ffmpeg; empty for the real one alone
        bool tagged;
    } cases[] = {
        {"FLAC, no ffprobe, faithful copy", ".flac", false, "", true},
        {"Ogg, no ffprobe, faithful copy", ".ogg", false, "", true},
        {"Ogg, no ffprobe, other audio in the copy", ".ogg", false, other_audio, false},
        {"Ogg, original not fingerprinted", ".ogg", true,
         "case \"$*\" in *streamhash*) case \"$*\" in *.replaygain.*) ;; *) exit 1;; esac;; esac\n", false},
        {"Ogg, copy not fingerprinted", ".ogg", true, "case \"$*\" in *.replaygain.*streamhash*) exit 1;; esac\n",
         false},
        {"Ogg, fingerprint without a hash line", ".ogg", true, "case \"$*\" in *streamhash*) exit 0;; esac\n", false},
    };
    const std::string real_ffmpeg = FakeFfmpeg::real();
    const auto real_ffprobe = kerv_process::find_program("ffprobe");
    ASSERT_TRUE(real_ffprobe);
    for (const auto& c : cases) {
        TempDir dir;
        const std::string name = std::string("01 - Song") + c.ext;
        const fs::path file = dir.path() / name;
        const fs::path other = dir.path() / "other" / (std::string("other") + c.ext);
        make_tone(file, 0.5);
        make_tone(other, 0.5, 440);
        const std::string bytes = kerv::fsutil::read_file(file);
        const std::string md5 = audio_md5(file);

        // A PATH of our own and nothing else (/bin holds ffprobe too): the real or a scripted
        // ffmpeg, and ffprobe only when the case has it.
        TempDir bin;
        std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\n" << c.fake << "exec '" << real_ffmpeg << "' \"$@\"\n";
        ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
        if (c.with_ffprobe) fs::create_symlink(*real_ffprobe, bin.path() / "ffprobe");
        const std::string path_value = bin.path().string() + ":/usr/bin:/bin";
        ordered_json report;
        {
            ScopedEnv path("PATH", c.with_ffprobe ? path_value.c_str() : bin.path().c_str());
            ScopedEnv other_env("OTHER", other.c_str());
            report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path());
        }
        EXPECT_TRUE(report["tracks"][0]["measurement"].is_object()) << c.what;
        EXPECT_EQ(report["tracks"][0]["tagged"], c.tagged) << c.what;
        if (!c.tagged) {
            EXPECT_TRUE(kerv::fsutil::read_file(file) == bytes) << c.what;
        } else {
            EXPECT_EQ(audio_md5(file), md5) << c.what;
            EXPECT_TRUE(tag(probe_tags(file), "REPLAYGAIN_TRACK_GAIN")) << c.what;
        }
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{name, "Kerv ReplayGain.json", "other"})) << c.what;
    }
}

// The MP3 copies of an album are made by one ffmpeg run, each with its own tags and not those of the
// first file; when that run fails, each file is copied on its own and nothing is lost. A FLAC file
// of the same album is copied by the program: no ffmpeg run ever names it.
TEST(ReplayGain, AnAlbumIsRetaggedInOneRunWithEachFilesOwnTags) {
    struct Case {
        const char* what;
        std::string fake;  // shell lines before the real ffmpeg
        int retag_runs;
    } cases[] = {
        {"one run", "", 1},
        {"the group run fails", "n=0; for a in \"$@\"; do [ \"$a\" = -i ] && n=$((n+1)); done\n"
                                "case \"$*\" in *REPLAYGAIN_TRACK_GAIN=*) [ $n -gt 1 ] && exit 1;; esac\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<fs::path> files;
        std::vector<std::string> md5;
        for (int i = 0; i < 4; ++i) {
            files.push_back(dir.path() / ("0" + std::to_string(i + 1) + (i < 3 ? " - Song.mp3" : " - Song.flac")));
            make_tone(files.back(), 0.2 + 0.2 * i, 300 + 200 * i, 1,
                      {{"TITLE", "Title " + std::to_string(i + 1)}, {"ARTIST", "Band"}});
            md5.push_back(audio_md5(files.back()));
        }
        const fs::path log = dir.path() / "runs" / "ffmpeg.log";
        fs::create_directories(log.parent_path());
        std::vector<ordered_json> results;
        for (const auto& f : files) results.push_back(result_for(f));
        ordered_json report;
        {
            FakeFfmpeg fake("echo \"$*\" >> '" + log.string() + "'\n" + c.fake + "exec '" + FakeFfmpeg::real() +
                            "' \"$@\"\n");
            report = replaygain::calculate_and_apply_replaygain(results, dir.path());
        }

        EXPECT_EQ(report["tagged"], 4);
        for (int i = 0; i < 4; ++i) {
            const auto tags = probe_tags(files[i]);
            EXPECT_EQ(tag(tags, "TITLE"), "Title " + std::to_string(i + 1)) << i;
            EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_GAIN"),
                      replaygain::_gain_text(report["tracks"][i]["measurement"]["gain_db"])) << i;
            EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_GAIN"), replaygain::_gain_text(report["album"]["gain_db"])) << i;
            EXPECT_EQ(audio_md5(files[i]), md5[i]) << i;
        }
        int retags = 0;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.find("REPLAYGAIN_TRACK_GAIN=") != std::string::npos) ++retags;
            EXPECT_EQ(line.find("Song.flac"), std::string::npos) << line;
        }
        EXPECT_EQ(retags, c.retag_runs);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01 - Song.mp3", "02 - Song.mp3", "03 - Song.mp3",
                                                                  "04 - Song.flac", "Kerv ReplayGain.json", "runs"}));
    }
}

// A long album (of MP3 files: FLAC files are copied by the program) is re-tagged a group at a time,
// and never by more than RETAG_GROUP_RUNS runs at once (each input open in ffmpeg costs it
// memory). Every run holds until as many runs have started as may go on at once, and each notes
// how many were going on when it began and ended.
TEST(ReplayGain, ALongAlbumIsNeverRetaggedByMoreRunsAtOnceThanItsBound) {
    TempDir dir;
    const std::size_t count = 2 * replaygain::RETAG_GROUP + 2;  // two full groups and a pair
    std::vector<fs::path> files;
    const fs::path first = dir.path() / "001 - Song.mp3";
    make_tone(first, 0.3, 440, 0.2, {{"TITLE", "Song"}});
    files.push_back(first);
    for (std::size_t i = 2; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%03zu - Song.mp3", i);
        files.push_back(dir.path() / name);
        fs::copy_file(first, files.back());
    }
    // The files are alike: one measurement and one fingerprint stand for all of them, as if the rip
    // had taken them, so that only the re-tags and their checks run here.
    replaygain::PreScanResults measured;
    const auto loudness = replaygain::_measure_file(first);
    const auto packets = replaygain::_packet_fingerprint(first);
    ASSERT_TRUE(loudness && packets);
    for (const auto& f : files)
        measured.tracks.push_back({f.string(), replaygain::_file_stamp(f), std::nullopt, loudness, packets});
    const fs::path runs = dir.path() / "runs";
    fs::create_directories(runs / "started");
    fs::create_directories(runs / "going");
    const std::string r = "'" + runs.string() + "'";
    const std::string bound = std::to_string(replaygain::RETAG_GROUP_RUNS);
    FakeFfmpeg fake("case \"$*\" in *REPLAYGAIN_TRACK_GAIN=*)\n"
                    "  touch " + r + "/started/$$; mkdir " + r + "/going/$$\n"
                    "  ls " + r + "/going | wc -l >> " + r + "/at-once\n"
                    "  while [ $(ls " + r + "/started | wc -l) -lt " + bound + " ]; do sleep 0.01; done\n"
                    "  '" + FakeFfmpeg::real() + "' \"$@\"; rc=$?\n"
                    "  ls " + r + "/going | wc -l >> " + r + "/at-once\n"
                    "  rmdir " + r + "/going/$$; exit $rc;;\n"
                    "esac\n"
                    "exec '" + FakeFfmpeg::real() + "' \"$@\"\n");
    std::vector<ordered_json> results;
    for (const auto& f : files) results.push_back(result_for(f));
    const auto report = replaygain::calculate_and_apply_replaygain(results, dir.path(), measured);

    EXPECT_EQ(report["tagged"], static_cast<std::int64_t>(count));
    EXPECT_EQ(tag(probe_tags(files.back()), "REPLAYGAIN_TRACK_GAIN"),
              replaygain::_gain_text(report["tracks"][count - 1]["measurement"]["gain_db"]));
    std::size_t started = 0, most = 0;
    for (const auto& e : fs::directory_iterator(runs / "started")) started += e.is_regular_file() ? 1 : 0;
    std::ifstream in(runs / "at-once");
    for (std::size_t n; in >> n;) most = std::max(most, n);
    EXPECT_EQ(started, (count + replaygain::RETAG_GROUP - 1) / replaygain::RETAG_GROUP);
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, replaygain::RETAG_GROUP_RUNS);
}

// Many tracks and no ffmpeg (an MP3 file is decoded through it): the first error leaves the call
// once the runs under way have ended, and no copy or report is left.
TEST(ReplayGain, MissingFfmpegWithManyTracksRaisesOnce) {
    TempDir dir;
    std::vector<ordered_json> results;
    for (int i = 1; i <= 12; ++i) {
        const fs::path file = dir.path() / ("0" + std::to_string(i) + ".mp3");
        std::ofstream(file) << "x";
        results.push_back(result_for(file));
    }
    const auto before = names_in(dir.path());
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    try {
        replaygain::calculate_and_apply_replaygain(results, dir.path());
        FAIL() << "no error";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_EQ(names_in(dir.path()), before);
}

// The job runner behind the side-by-side runs.
TEST(ReplayGainJobs, EveryJobOnceAndNeverMoreAtATimeThanWorkers) {
    for (std::size_t workers : {1u, 2u, 5u}) {
        replaygain::JobRunner runner(workers);
        std::mutex m;
        std::vector<int> done;
        std::atomic<int> running{0}, most{0};
        auto job = [&](int id) {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            std::lock_guard<std::mutex> lock(m);
            done.push_back(id);
        };
        for (int i = 0; i < 20; ++i) {
            runner.add([&, i] {
                job(i);
                // Half of the jobs add a follow-up, which must run as well.
                if (i % 2 == 0) runner.add([&, i] { job(100 + i); });
            });
        }
        runner.run();
        std::sort(done.begin(), done.end());
        std::vector<int> want;
        for (int i = 0; i < 20; ++i) want.push_back(i);
        for (int i = 0; i < 20; i += 2) want.push_back(100 + i);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(done, want) << workers;
        EXPECT_LE(most.load(), static_cast<int>(workers)) << workers;
    }
}

// Three workers and three jobs that each wait for the other two: they only end when they truly
// run at the same time (the wait is bounded so that a failure cannot hang the test).
TEST(ReplayGainJobs, JobsRunSideBySide) {
    replaygain::JobRunner runner(3);
    std::atomic<int> started{0};
    std::atomic<int> met{0};
    for (int i = 0; i < 3; ++i) {
        runner.add([&] {
            ++started;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started.load() < 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (started.load() == 3) ++met;
        });
    }
    runner.run();
    EXPECT_EQ(met.load(), 3);
}

// After a job has thrown no other job starts; the earliest added job's error is the one that
// leaves, once the jobs under way have ended.
TEST(ReplayGainJobs, AnErrorStopsFurtherJobsAndTheEarliestIsRaised) {
    {
        replaygain::JobRunner runner(1);
        std::vector<int> ran;
        const std::thread::id caller = std::this_thread::get_id();
        bool same_thread = true;
        for (int i = 0; i < 4; ++i) {
            runner.add([&, i] {
                same_thread = same_thread && std::this_thread::get_id() == caller;
                ran.push_back(i);
                if (i == 1) throw std::runtime_error("one");
            });
        }
        EXPECT_THROW(runner.run(), std::runtime_error);
        EXPECT_EQ(ran, (std::vector<int>{0, 1}));
        EXPECT_TRUE(same_thread);
    }
    {
        // Job 0 ends with its error only after job 1 has thrown; jobs 2 and 3 never start.
        replaygain::JobRunner runner(2);
        std::atomic<bool> second_thrown{false};
        std::atomic<int> later{0};
        runner.add([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!second_thrown.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw std::runtime_error("first");
        });
        runner.add([&] {
            second_thrown = true;
            throw std::logic_error("second");
        });
        runner.add([&] { ++later; });
        runner.add([&] { ++later; });
        try {
            runner.run();
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first");
        }
        EXPECT_TRUE(second_thrown.load());
        EXPECT_EQ(later.load(), 0);
    }
}

// Measured while the rip goes on (files handed over without their loudness are decoded and
// measured in the background): every track's figures are ffmpeg's track scan's, exactly for FLAC
// and WAV, and the album's are those of the concat demuxer over the same files (tracks of odd
// lengths, so that the filter's windows straddle the joins) within 0.01 dB. The end of the rip
// then runs no scan and no fingerprint for what was measured and reports the same figures.
TEST(ReplayGainPreScan, FiguresEqualThoseOfTheScansAtTheEnd) {
    for (const char* ext : {".flac", ".wav", ".mp3"}) {
        SCOPED_TRACE(ext);
        const bool lossless = std::string(ext) != ".mp3";
        TempDir dir;
        std::vector<fs::path> files;
        const double amplitude[] = {0.3, 0.6, 0.15}, seconds[] = {1.37, 2.05, 0.93};
        for (int i = 0; i < 3; ++i) {
            files.push_back(dir.path() / ("0" + std::to_string(i + 1) + " - Song" + ext));
            make_tone(files.back(), amplitude[i], 300 + 250 * i, seconds[i]);
        }
        std::vector<std::optional<ReplayGainMeasurement>> tracks;
        for (const auto& f : files) tracks.push_back(replaygain::_scan_replaygain_input({"-i", f.string()}));
        const auto album = concat_scan(files, dir.path());
        ASSERT_TRUE(album);

        replaygain::PreScan scan;
        for (const auto& f : files) scan.add(f);
        const replaygain::PreScanResults measured = scan.finish();

        ASSERT_EQ(measured.tracks.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(measured.tracks[i].path, files[i].string());
            EXPECT_TRUE(tracks[i] && (lossless ? equal(measured.tracks[i].measurement, tracks[i])
                                               : close(measured.tracks[i].measurement, tracks[i])))
                << i << ": " << text_of(measured.tracks[i].measurement) << " vs " << text_of(tracks[i]);
            // The fingerprint only for the files that are re-tagged and checked through it: a FLAC
            // copy is compared with its original directly.
            if (std::string(ext) != ".mp3") EXPECT_FALSE(measured.tracks[i].packets) << i;
            else EXPECT_TRUE(measured.tracks[i].packets && measured.tracks[i].packets == replaygain::_packet_fingerprint(files[i])) << i;
        }
        EXPECT_TRUE(close(measured.album, album)) << text_of(measured.album) << " vs " << text_of(album);

        // The end of the rip, with every run of ffmpeg written down.
        const fs::path log = dir.path() / "runs" / "ffmpeg.log";
        fs::create_directories(log.parent_path());
        FakeFfmpeg fake("echo \"$*\" >> '" + log.string() + "'\nexec '" + FakeFfmpeg::real() + "' \"$@\"\n");
        std::vector<ordered_json> results;
        for (const auto& f : files) results.push_back(result_for(f));
        const auto report = replaygain::calculate_and_apply_replaygain(results, dir.path(), measured);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(report["tracks"][i]["measurement"], replaygain::to_json(*measured.tracks[i].measurement)) << i;
            EXPECT_EQ(report["tracks"][i]["tagged"], std::string(ext) != ".wav") << i;
        }
        EXPECT_EQ(report["album"], replaygain::to_json(*measured.album));
        std::vector<std::string> runs;
        {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) runs.push_back(line);
        }
        int scans = 0, album_scans = 0, original_hashes = 0;
        for (const auto& r : runs) {
            if (r.find("-af replaygain") != std::string::npos) ++scans;
            if (r.find("concat") != std::string::npos) ++album_scans;
            if (r.find("streamhash") != std::string::npos && r.find(".replaygain.") == std::string::npos) ++original_hashes;
        }
        EXPECT_EQ(scans, 0);
        EXPECT_EQ(album_scans, 0);
        EXPECT_EQ(original_hashes, 0);
    }
}

// A file changed after it was measured in the background (written anew, or another file renamed
// over it, here of the same size) is measured again at the end, and so is the album: the report
// and the tags hold the figures of the files as they are.
TEST(ReplayGainPreScan, AFileChangedSinceItsScanIsMeasuredAgain) {
    for (const bool rename_over : {false, true}) {
        SCOPED_TRACE(rename_over ? "renamed over" : "written anew");
        TempDir dir;
        const fs::path first = dir.path() / "01 - One.flac", second = dir.path() / "02 - Two.flac";
        make_tone(first, 0.4, 500, 1.5);
        make_tone(second, 0.2, 700, 1.5);
        replaygain::PreScan scan;
        scan.add(first);
        scan.add(second);
        const auto measured = scan.finish();
        ASSERT_TRUE(measured.tracks.at(1).measurement);
        ASSERT_TRUE(measured.album);

        if (rename_over) {
            const fs::path other = dir.path() / "other" / "other.flac";
            make_tone(other, 0.8, 700, 1.5);
            fs::rename(other, second);
        } else {
            make_tone(second, 0.8, 700, 1.5);
        }
        const auto now = replaygain::_scan_replaygain_input({"-i", second.string()});
        const auto album = concat_scan({first, second}, dir.path());
        ASSERT_TRUE(now && album);
        ASSERT_FALSE(equal(now, measured.tracks[1].measurement));

        const auto report =
            replaygain::calculate_and_apply_replaygain({result_for(first), result_for(second)}, dir.path(), measured);
        EXPECT_EQ(report["tracks"][1]["measurement"], replaygain::to_json(*now));
        EXPECT_TRUE(close(report["album"], album)) << report["album"].dump() << " vs " << text_of(album);
        EXPECT_FALSE(close(report["album"], measured.album));
        EXPECT_EQ(report["tagged"], 2);
        const auto tags = probe_tags(second);
        EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_PEAK"), replaygain::_peak_text(now->peak));
        EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_GAIN"), replaygain::_gain_text(report["album"]["gain_db"]));
    }
}

// A name with a line break (which no list of files read line by line can carry) is measured with
// its album like any other: the album's figures come from the tracks themselves.
TEST(ReplayGainPreScan, ANameWithALineBreakIsMeasuredWithTheAlbum) {
    TempDir dir;
    const fs::path file = dir.path() / "01 - Line\nbreak.flac";
    make_tone(file, 0.5);
    replaygain::PreScan scan;
    scan.add(file);
    const auto measured = scan.finish();
    ASSERT_TRUE(measured.album);
    const auto report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path(), measured);
    EXPECT_EQ(report["album"], replaygain::to_json(*measured.album));
    EXPECT_TRUE(report["tracks"][0]["measurement"].is_object());
    EXPECT_EQ(report["tagged"], 1);
}

// A file gone before it is handed over is not measured, nor is the album (it lacks that file), but
// each later FLAC file is still measured in the background, with the figures of the track scan.
TEST(ReplayGainPreScan, FilesAfterABrokenFeedAreStillMeasured) {
    TempDir dir;
    const fs::path gone = dir.path() / "01 - Gone.flac";
    std::vector<fs::path> files{dir.path() / "02 - Two.flac", dir.path() / "03 - Three.flac"};
    make_tone(files[0], 0.3, 400, 1.2);
    make_tone(files[1], 0.6, 900, 0.8);
    replaygain::PreScan scan;
    scan.add(gone);
    for (const auto& f : files) scan.add(f);
    const auto measured = scan.finish();
    ASSERT_EQ(measured.tracks.size(), 3u);
    EXPECT_FALSE(measured.tracks[0].measurement);
    for (int i = 0; i < 2; ++i) {
        const auto want = replaygain::_scan_replaygain_input({"-i", files[i].string()});
        EXPECT_TRUE(want && equal(measured.tracks[i + 1].measurement, want)) << i;
    }
    EXPECT_FALSE(measured.album);
    EXPECT_TRUE(child_processes::of_this_process().empty());
}

// The album pipe's folder that a killed run of an earlier version left behind is removed by the
// next rip's measurements; a folder of a process still running, one holding anything but the
// pipe, and a name not of that form are left alone.
TEST(ReplayGainPreScan, APipeFolderOfAKilledRunIsRemovedByTheNextRun) {
    TempDir dir, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    // A process number that has just ended.
    const auto ended = kerv_process::run({"/bin/sh", "-c", "echo $$"});
    const std::string dead = std::string(kerv::textutil::strip(ended.stdout_text));
    auto folder = [&tmp](const std::string& name, bool pipe, bool extra) {
        const fs::path d = tmp.path() / name;
        fs::create_directories(d);
        if (pipe) ::mkfifo((d / "album.pcm").c_str(), 0600);
        if (extra) std::ofstream(d / "notes.txt") << "mine";
        return d;
    };
    const fs::path stale = folder("kerv-replaygain-" + dead + "-a1b2c3", true, false);
    const fs::path empty_stale = folder("kerv-replaygain-" + dead + "-d4e5f6", false, false);
    const fs::path alive = folder("kerv-replaygain-1-g7h8i9", true, false);
    const fs::path with_more = folder("kerv-replaygain-" + dead + "-j0k1l2", true, true);
    const fs::path other_name = folder("kerv-replaygain-x" + dead + "-m3n4o5", true, false);

    const fs::path file = dir.path() / "01 - Song.flac";
    make_tone(file, 0.5, 500, 0.5);
    replaygain::PreScan scan;
    scan.add(file);
    const auto measured = scan.finish();
    EXPECT_TRUE(measured.album);

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(empty_stale));
    EXPECT_TRUE(fs::exists(alive / "album.pcm"));
    EXPECT_TRUE(fs::exists(with_more / "notes.txt"));
    EXPECT_TRUE(fs::exists(other_name / "album.pcm"));
    EXPECT_EQ(names_in(tmp.path()).size(), 3u);  // this run's own folder is gone too
}

// The end of the rip waits for whatever runs in the background, so nothing there runs below the
// program's own priority: the decode that measures an MP3 file and its fingerprint run at the
// nice value of the program.
TEST(ReplayGainPreScan, BackgroundRunsKeepTheProgramsPriority) {
    TempDir dir, runs;
    const fs::path file = dir.path() / "01 - Song.mp3";
    make_tone(file, 0.3, 500, 0.5);
    const fs::path seen = runs.path() / "nice";
    FakeFfmpeg fake("case \"$*\" in *f32le*|*streamhash*) nice >> '" + seen.string() + "';; esac\nexec '" +
                    FakeFfmpeg::real() + "' \"$@\"\n");
    replaygain::PreScan scan(2);
    scan.add(file);
    const auto measured = scan.finish();
    ASSERT_TRUE(measured.tracks.at(0).measurement);
    std::vector<std::string> values;
    {
        std::ifstream in(seen);
        for (std::string line; std::getline(in, line);) values.push_back(line);
    }
    EXPECT_EQ(values, std::vector<std::string>(2, std::to_string(::getpriority(PRIO_PROCESS, 0))));
}

// Stopped (or destroyed) while every kind of run hangs: each child is killed and reaped before
// stop() returns and the album folder holds only the tracks. The watchdog only ends a run that was
// not stopped, so that such a failure cannot hang the test. The children are those of MP3 files
// handed over without their loudness: the decode that measures each, and the fingerprints.
TEST(ReplayGainPreScan, StoppingEndsEveryRunAndLeavesNothing) {
    for (const auto& [destroy, ext] : {std::pair{false, ".mp3"}, std::pair{true, ".mp3"}}) {
        SCOPED_TRACE(std::string(destroy ? "destroyed " : "stopped ") + ext);
        TempDir dir, tmp, runs;
        std::vector<fs::path> files;
        for (int i = 1; i <= 3; ++i) {
            files.push_back(dir.path() / ("0" + std::to_string(i) + ext));
            make_tone(files.back(), 0.2 * i);
        }
        const fs::path pids = runs.path() / "pids";
        FakeFfmpeg fake("case \"$*\" in *f32le*|*streamhash*) echo $$ >> '" + pids.string() +
                        "'; exec sleep 600;; esac\nexec '" + FakeFfmpeg::real() + "' \"$@\"\n");
        ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());

        auto scan = std::make_unique<replaygain::PreScan>(2);
        for (const auto& f : files) scan->add(f);
        // Two runs on two workers.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pids_in(pids).size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // no further run starts
        ASSERT_EQ(pids_in(pids).size(), 2u);
        EXPECT_TRUE(names_in(tmp.path()).empty());

        std::mutex m;
        std::condition_variable cv;
        bool done = false, killed_by_watchdog = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                killed_by_watchdog = true;
                for (pid_t p : pids_in(pids)) ::kill(p, SIGKILL);
            }
        });
        if (destroy) scan.reset();
        else scan->stop();
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        watchdog.join();

        EXPECT_FALSE(killed_by_watchdog);
        for (pid_t p : pids_in(pids)) EXPECT_NE(::kill(p, 0), 0) << p;
        EXPECT_TRUE(child_processes::of_this_process().empty());
        EXPECT_TRUE(names_in(tmp.path()).empty());
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.filename().string());
        EXPECT_EQ(names_in(dir.path()), names);
        if (scan) {
            scan->add(files[0]);  // nothing runs any more
            EXPECT_TRUE(scan->finish().tracks.empty());
        }
        EXPECT_TRUE(pids_in(pids).size() == 2u);
    }
}

namespace {

// An Ogg Vorbis track as the encoder makes it: 16-bit PCM through the encoder's own command, its
// cover `artwork` in the METADATA_BLOCK_PICTURE comment (from the ffmetadata file).
void make_ogg_with_cover(const fs::path& path, const fs::path& artwork, const std::string& title, double amplitude) {
    const fs::path pcm_source = path.string() + ".src.wav";
    make_tone(pcm_source, amplitude, 440, 1);
    const std::string pcm = run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                    pcm_source.string(), "-f", "s16le", "-ac", "2", "-ar", "44100", "-"});
    fs::remove(pcm_source);
    const fs::path cover = path.string() + ".cover.txt";
    std::ofstream(cover, std::ios::binary) << encoder::ogg_cover_ffmetadata(artwork.string());
    nlohmann::json metadata = {{"title", title}, {"artist", "Band"}};
    kerv_process::RunOptions options;
    options.stdin_data = pcm;
    const auto r = kerv_process::run(
        encoder::build_ffmpeg_command(metadata, "ogg", path.string(), artwork.string(), cover.string()), options);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    fs::remove(cover);
}

// The bytes of the file's first picture stream, as stored.
std::string picture_of(const fs::path& file) {
    return kerv_process::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map",
                              "0:v:0", "-c", "copy", "-f", "image2pipe", "-"})
        .stdout_text;
}

}  // namespace

// Ogg Vorbis tracks with a cover, as the encoder writes them: ffmpeg reads the cover as a picture
// stream that a plain stream copy cannot put back into Ogg. Every track still gets its tags, keeps
// its other tags, its audio and its picture; nothing is listed as untagged.
TEST(ReplayGain, OggWithACoverIsTaggedAndKeepsItsPicture) {
    TempDir dir;
    const fs::path artwork = dir.path() / "art" / "cover.png";
    fs::create_directories(artwork.parent_path());
    run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=16x16",
            "-frames:v", "1", artwork.string()});
    const std::string image = kerv::fsutil::read_file(artwork);
    std::vector<fs::path> files;
    std::vector<ordered_json> results;
    std::vector<std::string> md5;
    for (int i = 0; i < 2; ++i) {
        files.push_back(dir.path() / ("0" + std::to_string(i + 1) + " - Song.ogg"));
        ASSERT_NO_FATAL_FAILURE(make_ogg_with_cover(files.back(), artwork, "Title " + std::to_string(i + 1), 0.3 + 0.3 * i));
        ASSERT_EQ(picture_of(files.back()), image);
        md5.push_back(audio_md5(files.back()));
        results.push_back(result_for(files.back()));
    }

    std::vector<replaygain::UntaggedFile> untagged;
    const auto report = replaygain::calculate_and_apply_replaygain(results, dir.path(), {}, &untagged);
    EXPECT_EQ(report["tagged"], 2);
    for (const auto& u : untagged) ADD_FAILURE() << u.path << ": " << u.reason;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].string());
        const auto tags = probe_tags(files[i]);
        EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_GAIN"), replaygain::_gain_text(report["tracks"][i]["measurement"]["gain_db"]));
        EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_GAIN"), replaygain::_gain_text(report["album"]["gain_db"]));
        EXPECT_EQ(tag(tags, "TITLE"), "Title " + std::to_string(i + 1));
        EXPECT_EQ(audio_md5(files[i]), md5[i]);
        EXPECT_TRUE(picture_of(files[i]) == image) << "the cover is lost or changed";
    }
    // The one-file re-tag does the same.
    std::string why;
    EXPECT_TRUE(replaygain::_write_replaygain_tags(files[0], {-1.5, 0.5}, std::nullopt, &why)) << why;
    EXPECT_EQ(tag(probe_tags(files[0]), "REPLAYGAIN_TRACK_GAIN"), "-1.50 dB");
    EXPECT_TRUE(picture_of(files[0]) == image);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01 - Song.ogg", "02 - Song.ogg", "Kerv ReplayGain.json", "art"}));
}

// Every FLAC, MP3 or Ogg file that ends untagged is listed with the reason: no measurement, an
// ffmpeg that cannot make the copy (its own words), a copy whose packets differ. A WAV file is
// never tagged and not listed.
TEST(ReplayGain, EveryUntaggedFileIsListedWithTheReason) {
    TempDir dir;
    const fs::path bad = dir.path() / "01 - Bad.flac";
    const fs::path refused = dir.path() / "02 - Refused.mp3";
    const fs::path changed = dir.path() / "03 - Changed.ogg";
    const fs::path good = dir.path() / "04 - Good.flac";
    const fs::path wav = dir.path() / "05 - Plain.wav";
    make_garbage(bad);
    make_tone(refused, 0.5);
    make_tone(changed, 0.5);
    make_tone(good, 0.5);
    make_tone(wav, 0.5);
    // The copy's run names the original and then its tags (its output is "/proc/self/fd/N").
    FakeFfmpeg fake("case \"$*\" in *Refused.mp3*REPLAYGAIN_TRACK_GAIN=*) echo '[mp3 @ 0x1] Unsupported codec id in stream 1' >&2; "
                    "echo 'Could not write header' >&2; exit 1;; esac\n"
                    "case \"$*\" in *Changed.ogg.replaygain.*streamhash*) echo '0,a,SHA256=00'; exit 0;; esac\n"
                    "exec '" + FakeFfmpeg::real() + "' \"$@\"\n");

    std::vector<replaygain::UntaggedFile> untagged;
    const auto report = replaygain::calculate_and_apply_replaygain(
        {result_for(bad), result_for(refused), result_for(changed), result_for(good), result_for(wav)}, dir.path(), {},
        &untagged);
    EXPECT_EQ(report["tagged"], 1);
    ASSERT_EQ(untagged.size(), 3u);
    EXPECT_EQ(untagged[0].path, bad.string());
    EXPECT_EQ(untagged[0].reason, "its loudness could not be measured");
    EXPECT_EQ(untagged[1].path, refused.string());
    EXPECT_EQ(untagged[1].reason, "ffmpeg could not copy it: [mp3 @ 0x1] Unsupported codec id in stream 1");
    EXPECT_EQ(untagged[2].path, changed.string());
    EXPECT_EQ(untagged[2].reason, "the re-tagged copy did not hold exactly the file's streams");
}

namespace {

// The decoded audio of `file`, 16-bit stereo samples as ffmpeg gives them.
std::string pcm_of(const fs::path& file) {
    return run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:a",
                   "-f", "s16le", "-"});
}

// Sets the hook called after a FLAC copy is written, for the life of the object.
class FlacCopyWrittenHook {
public:
    explicit FlacCopyWrittenHook(std::function<void(const fs::path&)> hook) {
        replaygain::_set_flac_copy_written_hook(std::move(hook));
    }
    ~FlacCopyWrittenHook() { replaygain::_set_flac_copy_written_hook(nullptr); }
    FlacCopyWrittenHook(const FlacCopyWrittenHook&) = delete;
    FlacCopyWrittenHook& operator=(const FlacCopyWrittenHook&) = delete;
};

}  // namespace

// A FLAC track as the encoder makes it (its tags, a cover, and an older ReplayGain value under a
// lower-case name) is re-tagged by the program, without any ffmpeg run: ffprobe then reads every
// tag it had and the new values, the older value is gone, and the cover and the decoded audio are
// the same.
TEST(ReplayGain, AFlacTrackFromTheEncoderIsRetaggedWithoutFfmpeg) {
    TempDir dir;
    const fs::path artwork = dir.path() / "art" / "cover.png";
    fs::create_directories(artwork.parent_path());
    run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=16x16",
            "-frames:v", "1", artwork.string()});
    const fs::path wav = dir.path() / "art" / "tone.wav";
    make_tone(wav, 0.4, 440, 2);
    const fs::path file = dir.path() / "01 - Song.flac";
    {
        kerv_process::RunOptions options;
        options.stdin_data = run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", wav.string(),
                                     "-f", "s16le", "-ac", "2", "-ar", "44100", "-"});
        nlohmann::json metadata = {{"title", "Song"}, {"artist", "Band"}, {"album", "Album"},
                                   {"track", "1"},    {"date", "1999"},   {"isrc", "USABC9900001"}};
        auto argv = encoder::build_ffmpeg_command(metadata, "flac", file.string(), artwork.string());
        argv.insert(argv.end() - 3, {"-metadata", "replaygain_track_gain=+1.23 dB"});
        const auto r = kerv_process::run(argv, options);
        ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    }
    const auto layout = flac_copy::read_layout(file);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->pictures.size(), 1u);
    ASSERT_NE(std::find(layout->comments.begin(), layout->comments.end(),
                        std::pair<std::string, std::string>{"replaygain_track_gain", "+1.23 dB"}),
              layout->comments.end());
    const auto tags_before = probe_tags(file);
    const std::string pcm = pcm_of(file), cover = picture_of(file);
    ASSERT_EQ(cover, kerv::fsutil::read_file(artwork));

    const fs::path log = dir.path() / "art" / "ffmpeg.log";
    std::vector<replaygain::UntaggedFile> untagged;
    std::map<std::string, replaygain::CopyDigests> digests;
    const std::string original_digest = kerv_archive::sha256_file(file);
    ordered_json report;
    {
        FakeFfmpeg fake("echo \"$*\" >> '" + log.string() + "'\nexec '" + FakeFfmpeg::real() + "' \"$@\"\n");
        report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path(), {}, &untagged, &digests);
    }
    EXPECT_EQ(report["tagged"], 1);
    // The copy's check gives the digests of the copy now in the track's place and of the original
    // it replaced, each as the check read it.
    ASSERT_EQ(digests.count(file.string()), 1u);
    EXPECT_EQ(digests[file.string()].copy, kerv_archive::sha256_file(file));
    EXPECT_EQ(digests[file.string()].original, original_digest);
    for (const auto& u : untagged) ADD_FAILURE() << u.path << ": " << u.reason;
    EXPECT_FALSE(fs::exists(log)) << kerv::fsutil::read_file(log);

    const auto tags = probe_tags(file);
    for (const auto& [key, value] : tags_before) {
        if (kerv::textutil::ascii_lower(key).starts_with("replaygain_")) continue;
        EXPECT_EQ(tag(tags, key), value) << key;
    }
    const auto& m = report["tracks"][0]["measurement"];
    EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_GAIN"), replaygain::_gain_text(m["gain_db"]));
    EXPECT_EQ(tag(tags, "REPLAYGAIN_TRACK_PEAK"), replaygain::_peak_text(m["peak"]));
    EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_GAIN"), replaygain::_gain_text(report["album"]["gain_db"]));
    EXPECT_EQ(tag(tags, "REPLAYGAIN_ALBUM_PEAK"), replaygain::_peak_text(report["album"]["peak"]));
    EXPECT_EQ(tags.size(), tags_before.size() + 3);  // the older track gain gave way to the new one
    const auto after = flac_copy::read_layout(file);
    ASSERT_TRUE(after);
    int gains = 0;
    for (const auto& [key, value] : after->comments)
        if (kerv::textutil::ascii_lower(key) == "replaygain_track_gain") ++gains;
    EXPECT_EQ(gains, 1);
    EXPECT_TRUE(pcm_of(file) == pcm) << "the audio changed";
    EXPECT_TRUE(picture_of(file) == cover) << "the cover is lost or changed";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01 - Song.flac", "Kerv ReplayGain.json", "art"}));
}

// What the program writes as a FLAC copy is checked as written, under its name: a link put in its
// place, or any change of its audio or of a tag just written, and the copy never replaces the
// track. The track stays as it was, is named with the reason, and nothing is left behind.
TEST(ReplayGain, AFlacCopyReplacedOrChangedAfterItIsWrittenNeverReplacesTheTrack) {
    TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim.txt";
    const fs::path other = elsewhere.path() / "other.flac";
    make_tone(other, 0.5, 440);
    auto rewrite = [](const fs::path& p, const std::function<void(std::string&)>& change) {
        std::string bytes = kerv::fsutil::read_file(p);
        change(bytes);
        std::fstream(p, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
        const char* reason;
    } cases[] = {
        {"a link put at the copy's name",
         [&victim](const fs::path& temp) {
             fs::remove(temp);
             fs::create_symlink(victim, temp);
         },
         "its copy was moved or replaced while it was written"},
        {"other audio in the copy",
         [&other](const fs::path& temp) { std::ofstream(temp, std::ios::binary) << kerv::fsutil::read_file(other); },
         replaygain::AUDIO_DIFFERS},
        {"a byte of the copy's audio changed",
         [&rewrite](const fs::path& temp) { rewrite(temp, [](std::string& b) { b[b.size() - 100] ^= 0x01; }); },
         replaygain::AUDIO_DIFFERS},
        {"another value in a tag just written",
         [&rewrite](const fs::path& temp) {
             rewrite(temp, [](std::string& b) {
                 const auto at = b.find("REPLAYGAIN_TRACK_PEAK=0.");
                 ASSERT_NE(at, std::string::npos);
                 b[at + 24] = b[at + 24] == '9' ? '8' : '9';
             });
         },
         replaygain::AUDIO_DIFFERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(victim, std::ios::trunc) << "keep me";
        TempDir dir;
        const fs::path file = dir.path() / "01 - Song.flac";
        make_tone(file, 0.5, 1000, 1, {{"TITLE", "Song"}});
        const std::string bytes = kerv::fsutil::read_file(file);
        std::vector<replaygain::UntaggedFile> untagged;
        ordered_json report;
        {
            FlacCopyWrittenHook hook(c.change);
            report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path(), {}, &untagged);
        }
        EXPECT_EQ(report["tagged"], 0);
        ASSERT_EQ(untagged.size(), 1u);
        EXPECT_EQ(untagged[0].reason, c.reason);
        EXPECT_TRUE(kerv::fsutil::read_file(file) == bytes);
        EXPECT_EQ(kerv::fsutil::read_file(victim), "keep me");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01 - Song.flac", "Kerv ReplayGain.json"}));
    }
}

// FLAC files that cannot be copied faithfully stay as they were and are named with the reason;
// nothing is left behind. A file cut short in its metadata or of another format cannot even be
// measured; one whose comment is broken is measured (the decoder skips the comment) but not copied.
// The one-file re-tag refuses each of them with the copy's own reason.
TEST(ReplayGain, AFlacFileThatCannotBeCopiedStaysAsItWas) {
    TempDir source;
    const fs::path good = source.path() / "good.flac";
    make_tone(good, 0.5, 1000, 1, {{"TITLE", "Song"}});
    const std::string bytes = kerv::fsutil::read_file(good);
    std::string broken_comment = bytes;
    const auto at = broken_comment.find("TITLE=Song");
    ASSERT_NE(at, std::string::npos);
    broken_comment[at + 5] = '_';  // a field without "="
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;  // in the album step
    } cases[] = {
        {"cut short in its metadata", bytes.substr(0, 60), replaygain::NOT_MEASURED},
        {"another format", "OggS" + bytes.substr(4), replaygain::NOT_MEASURED},
        {"a comment field without \"=\"", broken_comment, "it could not be read as a FLAC file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir.path() / "01 - Song.flac";
        std::ofstream(file, std::ios::binary) << c.bytes;
        std::vector<replaygain::UntaggedFile> untagged;
        const auto report = replaygain::calculate_and_apply_replaygain({result_for(file)}, dir.path(), {}, &untagged);
        EXPECT_EQ(report["tagged"], 0);
        ASSERT_EQ(untagged.size(), 1u);
        EXPECT_EQ(untagged[0].reason, c.reason);
        std::string why;
        EXPECT_FALSE(replaygain::_write_replaygain_tags(file, {-1.5, 0.5}, std::nullopt, &why));
        EXPECT_EQ(why, "it could not be read as a FLAC file");
        EXPECT_TRUE(kerv::fsutil::read_file(file) == c.bytes);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"01 - Song.flac", "Kerv ReplayGain.json"}));
    }
}
