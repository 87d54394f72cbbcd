// The program's own re-tagged FLAC copy and its check. The copy: every block and frame byte for
// byte, the comment rebuilt with the new tags, whatever blocks the file holds; files that are no
// FLAC, a broken comment or one that would outgrow its block are refused. The check: the real
// ffmpeg's stream copy passes, with or without a cover picture; any change of the recording or
// the cover, a missing or different tag, and files that are no FLAC at all are refused, never
// waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "ffmpeg_fixtures.h"
#include "core/kerv_archive.h"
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

// A metadata block as a FLAC file holds it.
std::string block(int type, bool last, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>((last ? 0x80 : 0) | type), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           body;
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A Vorbis comment body: the vendor string and the fields ("NAME=value") as given.
std::string comment(const std::string& vendor, const std::vector<std::string>& fields) {
    std::string body = le32(static_cast<std::uint32_t>(vendor.size())) + vendor +
                       le32(static_cast<std::uint32_t>(fields.size()));
    for (const std::string& f : fields) body += le32(static_cast<std::uint32_t>(f.size())) + f;
    return body;
}

// Bodies that the copy never looks into: only their bytes count.
const std::string kStreaminfo = std::string("\x10\x00\x10\x00", 4) + std::string(30, '\x5a');
const std::string kSeektable(18, '\x01');
const std::string kPicture = std::string(8, '\0') + "image/png" + std::string(20, '\x7f');
const std::string kApplication = "kerv" + std::string(6, '\x02');
const std::string kFrames = std::string("\xff\xf8\x69\x18", 4) + std::string(5000, '\x33') + "end";

// The re-tagged copy of `original` as write_retagged_copy writes it into a new file; nullopt with
// `why` when it refuses.
std::optional<std::string> copy_of(const fs::path& original, const fs::path& copy,
                                   const std::vector<std::pair<std::string, std::string>>& tags, std::string& why) {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const bool ok = flac_copy::write_retagged_copy(original, fd, tags, why);
    ::close(fd);
    if (!ok) return std::nullopt;
    return kerv::fsutil::read_file(copy);
}

}  // namespace

// The copy holds every block of the original in its order and byte for byte, but the comment:
// its vendor and every field but the four REPLAYGAIN values (any letter case; other REPLAYGAIN_
// fields stay), then the new values. A file without a comment gets one after its last block.
// Only the last block is marked last. The frames follow unchanged.
TEST(FlacCopy, TheCopyRebuildsOnlyTheComment) {
    const std::vector<std::pair<std::string, std::string>> tags{{"REPLAYGAIN_TRACK_GAIN", "-3.21 dB"},
                                                                {"REPLAYGAIN_TRACK_PEAK", "0.50000000"},
                                                                {"REPLAYGAIN_ALBUM_GAIN", "-2.00 dB"},
                                                                {"REPLAYGAIN_ALBUM_PEAK", "0.70000000"}};
    const std::vector<std::string> new_fields{"REPLAYGAIN_TRACK_GAIN=-3.21 dB", "REPLAYGAIN_TRACK_PEAK=0.50000000",
                                              "REPLAYGAIN_ALBUM_GAIN=-2.00 dB", "REPLAYGAIN_ALBUM_PEAK=0.70000000"};
    const std::vector<std::string> old_fields{"TITLE=Song", "replaygain_track_gain=+1.00 dB", "ARTIST=A=B",
                                              "Replaygain_Album_Peak=0.9", "REPLAYGAIN_REFERENCE_LOUDNESS=89.0 dB",
                                              "REPLAYGAIN_TRACK_PEAK=1.0", "EMPTY=", "title=Zweiter Titel \xc3\xa4"};
    std::vector<std::string> kept{"TITLE=Song", "ARTIST=A=B", "REPLAYGAIN_REFERENCE_LOUDNESS=89.0 dB", "EMPTY=",
                                  "title=Zweiter Titel \xc3\xa4"};
    kept.insert(kept.end(), new_fields.begin(), new_fields.end());
    const std::string old_comment = comment("reference libFLAC 1.4.3", old_fields);
    const std::string new_comment = comment("reference libFLAC 1.4.3", kept);
    const std::string added_comment = comment("", new_fields);

    const struct {
        const char* what;
        std::string original, copy;
    } cases[] = {
        {"a comment among every kind of block",
         block(0, false, kStreaminfo) + block(3, false, kSeektable) + block(4, false, old_comment) +
             block(6, false, kPicture) + block(2, false, kApplication) + block(100, false, "unknown") +
             block(1, true, std::string(64, '\0')),
         block(0, false, kStreaminfo) + block(3, false, kSeektable) + block(4, false, new_comment) +
             block(6, false, kPicture) + block(2, false, kApplication) + block(100, false, "unknown") +
             block(1, true, std::string(64, '\0'))},
        {"the comment last", block(0, false, kStreaminfo) + block(4, true, old_comment),
         block(0, false, kStreaminfo) + block(4, true, new_comment)},
        {"no comment", block(0, false, kStreaminfo) + block(6, false, kPicture) + block(1, true, std::string(8, '\0')),
         block(0, false, kStreaminfo) + block(6, false, kPicture) + block(1, false, std::string(8, '\0')) +
             block(4, true, added_comment)},
        {"STREAMINFO alone", block(0, true, kStreaminfo), block(0, false, kStreaminfo) + block(4, true, added_comment)},
        {"an empty comment", block(0, false, kStreaminfo) + block(4, true, comment("v", {})),
         block(0, false, kStreaminfo) + block(4, true, comment("v", new_fields))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path original = dir.path() / "original.flac";
        std::ofstream(original, std::ios::binary) << "fLaC" << c.original << kFrames;
        std::string why;
        const auto copy = copy_of(original, dir.path() / "copy.flac", tags, why);
        ASSERT_TRUE(copy) << why;
        EXPECT_TRUE(*copy == "fLaC" + c.copy + kFrames);
        EXPECT_TRUE(flac_copy::is_faithful_copy(original, dir.path() / "copy.flac", tags));
        // The check digests the copy as it reads it, every block (skipped ones too) and frame.
        std::string digest, original_digest;
        EXPECT_TRUE(flac_copy::is_faithful_copy(original, dir.path() / "copy.flac", tags, &digest, &original_digest));
        EXPECT_EQ(digest, kerv_archive::sha256_file(dir.path() / "copy.flac"));
        EXPECT_EQ(original_digest, kerv_archive::sha256_file(original));
    }
}

// What the copy refuses, with the reason, and writes nothing more: no FLAC file, a broken layout
// or comment, and a comment that the new tags would make longer than a block may be (24 bits).
TEST(FlacCopy, TheCopyRefusesWhatItCannotCopyFaithfully) {
    const std::string head = "fLaC" + block(0, false, kStreaminfo);
    // One field that fills the comment block up to its largest length: four bytes more do not fit.
    const std::string full_vendor = "v";
    const std::size_t room = 0xFFFFFF - (4 + full_vendor.size() + 4 + 4);
    const std::string full = comment(full_vendor, {"FILLER=" + std::string(room - 7, 'x')});
    ASSERT_EQ(full.size(), 0xFFFFFFu);
    const char* unreadable = "it could not be read as a FLAC file";
    const struct {
        const char* what;
        std::optional<std::string> bytes;  // nullopt: no file
        const char* why;
    } cases[] = {
        {"missing", std::nullopt, unreadable},
        {"no fLaC", "OggS" + block(0, true, kStreaminfo) + kFrames, unreadable},
        {"cut in its metadata", (head + block(4, true, comment("v", {"TITLE=Song"}))).substr(0, 60), unreadable},
        {"a field without \"=\"", head + block(4, true, comment("v", {"TITLE=Song", "NOVALUE"})) + kFrames,
         unreadable},
        {"a field longer than the comment",
         head + block(4, true, le32(1) + "v" + le32(1) + le32(200) + "TITLE=Song") + kFrames, unreadable},
        {"two comments", head + block(4, false, comment("v", {})) + block(4, true, comment("v", {})) + kFrames,
         unreadable},
        {"a comment that cannot grow", head + block(4, true, full) + kFrames,
         "its tags would not fit in a FLAC comment block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path original = dir.path() / "original.flac";
        if (c.bytes) std::ofstream(original, std::ios::binary) << *c.bytes;
        std::string why;
        EXPECT_FALSE(copy_of(original, dir.path() / "copy.flac", kTags, why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(fs::file_size(dir.path() / "copy.flac"), 0u);
    }
    // A comment that the new tag fills up to the largest length still fits.
    TempDir dir;
    const fs::path original = dir.path() / "original.flac";
    const std::string field = "REPLAYGAIN_TRACK_GAIN=-3.21 dB";
    const std::string fits = comment(full_vendor, {"FILLER=" + std::string(room - 7 - 4 - field.size(), 'x')});
    ASSERT_EQ(fits.size() + 4 + field.size(), 0xFFFFFFu);
    std::ofstream(original, std::ios::binary) << head << block(4, true, fits) << kFrames;
    std::string why;
    const auto copy = copy_of(original, dir.path() / "copy.flac", {{"REPLAYGAIN_TRACK_GAIN", "-3.21 dB"}}, why);
    ASSERT_TRUE(copy) << why;
    EXPECT_EQ(copy->size(), 4 + 4 + kStreaminfo.size() + 4 + 0xFFFFFFu + kFrames.size());
}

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
