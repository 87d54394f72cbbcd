// The program's own check of a re-tagged FLAC copy: the real ffmpeg's stream copy passes, with or
// without a cover picture; any change of the recording or the cover, a missing or different tag,
// and files that are no FLAC at all are refused, never waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "ffmpeg_fixtures.h"
#include "output/flac_copy.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace ffmpeg_fixtures;

namespace {

const std::vector<std::pair<std::string, std::string>> kTags{{"REPLAYGAIN_TRACK_GAIN", "-3.21 dB"},
                                                             {"REPLAYGAIN_TRACK_PEAK", "0.50000000"}};

// A small PNG made by ffmpeg, of one colour.
fs::path make_picture(const fs::path& dir, const std::string& colour) {
    const fs::path png = dir / (colour + ".png");
    run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "color=c=" + colour + ":s=16x16:d=1", "-frames:v", "1", png.string()});
    return png;
}

// A FLAC track with the program's usual tags, with a cover when `picture` is given.
fs::path make_track(const fs::path& dir, const std::optional<fs::path>& picture) {
    const fs::path plain = dir / "plain.flac";
    make_tone(plain, 0.5, 700, 2, {{"TITLE", "Song"}, {"ARTIST", "Band"}});
    if (!picture) return plain;
    const fs::path track = dir / "track.flac";
    run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", plain.string(), "-i",
            picture->string(), "-map", "0:a", "-map", "1:v", "-c:a", "copy", "-c:v", "png", "-disposition:v",
            "attached_pic", track.string()});
    return track;
}

// The re-tag as the program runs it: every stream copied, the tags added; `extra` goes before the output.
fs::path retag(const fs::path& track, const fs::path& copy, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                  "-i", track.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (extra.empty()) argv.insert(argv.end(), {"-map", "0", "-c", "copy"});
    for (const auto& [k, v] : kTags) argv.insert(argv.end(), {"-metadata", k + "=" + v});
    argv.push_back(copy.string());
    run_ok(argv);
    return copy;
}

}  // namespace

TEST(FlacCopy, TheRealStreamCopyIsFaithfulWithAndWithoutACover) {
    for (const bool cover : {false, true}) {
        SCOPED_TRACE(cover ? "cover" : "no cover");
        TempDir dir;
        const fs::path track = make_track(dir.path(), cover ? std::optional(make_picture(dir.path(), "red"))
                                                            : std::nullopt);
        const fs::path copy = retag(track, dir.path() / "copy.flac");
        const auto layout = flac_copy::read_layout(copy);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->streaminfo.size(), 34u);
        EXPECT_EQ(layout->pictures.size(), cover ? 1u : 0u);
        EXPECT_TRUE(flac_copy::is_faithful_copy(track, copy, kTags));
        // Key names in any letter case; a tag the copy lacks, or holds with another value, fails.
        EXPECT_TRUE(flac_copy::is_faithful_copy(track, copy, {{"replaygain_track_gain", "-3.21 dB"}}));
        EXPECT_FALSE(flac_copy::is_faithful_copy(track, copy, {{"REPLAYGAIN_ALBUM_GAIN", "-3.21 dB"}}));
        EXPECT_FALSE(flac_copy::is_faithful_copy(track, copy, {{"REPLAYGAIN_TRACK_GAIN", "-3.2 dB"}}));
        // The original itself carries no such tag.
        EXPECT_FALSE(flac_copy::is_faithful_copy(copy, track, kTags));
    }
}

TEST(FlacCopy, AnyChangeOfTheRecordingOrTheCoverIsRefused) {
    TempDir dir;
    const fs::path red = make_picture(dir.path(), "red");
    const fs::path track = make_track(dir.path(), red);
    const std::string original = kerv::fsutil::read_file(track);

    // The cover replaced by another picture.
    const fs::path blue = make_picture(dir.path(), "blue");
    const fs::path other_cover = retag(track, dir.path() / "other-cover.flac",
                                       {"-i", blue.string(), "-map", "0:a", "-map", "1:v", "-c:a", "copy", "-c:v",
                                        "png", "-disposition:v", "attached_pic"});
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, other_cover, kTags));
    // Another value of one of the track's own tags, or a tag lost.
    const fs::path other_title =
        retag(track, dir.path() / "other-title.flac", {"-map", "0", "-c", "copy", "-metadata", "TITLE=Other"});
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, other_title, kTags));
    const fs::path no_artist =
        retag(track, dir.path() / "no-artist.flac", {"-map", "0", "-c", "copy", "-metadata", "ARTIST="});
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, no_artist, kTags));
    // The cover dropped.
    const fs::path no_cover = retag(track, dir.path() / "no-cover.flac", {"-map", "0:a", "-c", "copy"});
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, no_cover, kTags));

    // The audio re-encoded (same samples, other frames), one byte of a frame flipped, a frame cut off.
    const fs::path reencoded =
        retag(track, dir.path() / "reencoded.flac", {"-map", "0", "-c:v", "copy", "-c:a", "flac", "-compression_level", "0"});
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, reencoded, kTags));
    const fs::path good = retag(track, dir.path() / "good.flac");
    ASSERT_TRUE(flac_copy::is_faithful_copy(track, good, kTags));
    std::string bytes = kerv::fsutil::read_file(good);
    bytes[bytes.size() - 50] ^= 0x01;
    std::ofstream(dir.path() / "flipped.flac", std::ios::binary) << bytes;
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, dir.path() / "flipped.flac", kTags));
    bytes = kerv::fsutil::read_file(good);
    std::ofstream(dir.path() / "short.flac", std::ios::binary) << bytes.substr(0, bytes.size() - 10);
    EXPECT_FALSE(flac_copy::is_faithful_copy(track, dir.path() / "short.flac", kTags));
    EXPECT_EQ(kerv::fsutil::read_file(track), original);
}

// Files that are no FLAC stream: refused at once (a named pipe with no writer would block a
// plain open and read), the original too.
TEST(FlacCopy, WhatIsNoFlacFileIsRefused) {
    TempDir dir;
    const fs::path track = make_track(dir.path(), std::nullopt);
    const fs::path good = retag(track, dir.path() / "good.flac");
    const std::string bytes = kerv::fsutil::read_file(good);

    const fs::path pipe = dir.path() / "pipe.flac";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.flac";
    fs::create_symlink("/dev/zero", zero);
    auto write = [&dir](const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
        return dir.path() / name;
    };
    // The first metadata block's header sits at byte 4: its length claims more than the file holds.
    std::string overlong = bytes;
    overlong[5] = '\x7f';
    // STREAMINFO not first: its type changed to PADDING.
    std::string no_streaminfo = bytes;
    no_streaminfo[4] = static_cast<char>((no_streaminfo[4] & 0x80) | 1);

    const struct {
        const char* what;
        fs::path file;
    } cases[] = {
        {"missing", dir.path() / "missing.flac"},
        {"folder", dir.path()},
        {"named pipe", pipe},
        {"link to /dev/zero", zero},
        {"empty", write("empty.flac", "")},
        {"no fLaC", write("ogg.flac", "OggS" + bytes.substr(4))},
        {"metadata cut off", write("cut.flac", bytes.substr(0, 20))},
        {"block longer than the file", write("overlong.flac", overlong)},
        {"no STREAMINFO first", write("nostreaminfo.flac", no_streaminfo)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(flac_copy::read_layout(c.file)) << c.what;
        EXPECT_FALSE(flac_copy::is_faithful_copy(track, c.file, kTags)) << c.what;
        EXPECT_FALSE(flac_copy::is_faithful_copy(c.file, good, kTags)) << c.what;
    }
}
