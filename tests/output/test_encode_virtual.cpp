// A track of a virtual disc, read through the real CD layer, encoded to every output format with
// every tag and a cover, checked and committed: what the worker does for each track. FLAC and
// WAV must decode back to exactly the disc's audio.
#include <gtest/gtest.h>

#include <filesystem>

#include "cd/cd_stream.h"
#include "cd/cd_test_util.h"
#include "core/fsutil.h"
#include "core/kerv_metadata_cache.h"
#include "core/wxg.h"
#include "encode_test_util.h"
#include "output/encoder.h"
#include "output/file_header.h"
#include "output/stream_encode.h"
#include "output/verify_output.h"
#include "reading/secure_read.h"

using cdtest::RealLibs;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kTrackSectors = 1200;  // 16 s
// One track in bytes: 1200 sectors of 2352 bytes are 2,822,400, which is also 16 s of 44,100
// frames of 4 bytes. Disc::track_bytes uses it both as the size of a track and as the distance
// between two tracks.
constexpr int64_t kTrackBytes = int64_t{kTrackSectors} * 2352;

// Every tag the encoder writes, with values that a shell or ffmpeg's metadata syntax would
// misread: quotes, "=", ";", "#", backslashes, a line break, 300 characters, invalid UTF-8.
json every_tag() {
    // The map has 19 keys. The tests below compare against literal tag counts (18, and 5 for WAV),
    // so a key added or removed here can make those numbers wrong.
    return {
        {"title", "Don't \"Stop\" = Now; #1 \\ live"},
        {"artist", "AC/DC & Friends"},
        {"album", "Songs\nfor Two Lines"},
        {"album_artist", std::string(300, 'A')},
        {"track", "2/3"},
        {"disc", "1/2"},
        {"genre", std::string("Rock \xff bytes")},
        {"date", "1999"},
        {"isrc", "USRC17607839"},
        {"barcode", "0123456789012"},
        {"label", "Label = Records"},
        {"catalog_number", "CAT#001"},
        {"musicbrainz_releaseid", "11111111-1111-1111-1111-111111111111"},
        {"musicbrainz_releasegroupid", "22222222-2222-2222-2222-222222222222"},
        {"musicbrainz_recordingid", "33333333-3333-3333-3333-333333333333"},
        {"musicbrainz_artistid", "44444444-4444-4444-4444-444444444444"},
        {"musicbrainz_albumartistid", "55555555-5555-5555-5555-555555555555"},
        {"musicbrainz_discid", "abcdEFGH_ijklmnop.qrstu-"},
        {"kerv_pre_emphasis", "1"},
    };
}

// Keeps the virtual drives alive for as long as a test reads from them, so a test declares it
// before opening any stream. The constructor loads the real libraries first and then puts a disc
// with tracks of kTrackSectors each into one drive.
struct Disc {
    VirtualDrives v;
    fs::path cue;
    Disc() {
        RealLibs::get();
        cue = cdtest::one_drive(v, discmaker::simple_disc(3, kTrackSectors));
    }
    // Cuts a track straight out of the .bin beside the cue sheet, without going through the drive.
    // The index is zero-based and the tracks must be equally long: index 1 starts at byte
    // 2,822,400. The extension is replaced on a copy, so cue keeps its value.
    std::string track_bytes(int physical) const {
        return cdtest::file_bytes(fs::path(cue).replace_extension(".bin"), int64_t{physical} * kTrackBytes,
                                  kTrackBytes);
    }
};

}  // namespace

// The track is first read once for its checksums. Each format then opens its own stream, encodes
// to a temporary file, has that file checked, renames it and inspects the result again with
// ffprobe and, where it can, the in-process reader.
TEST(EncodeVirtualDisc, EveryFormatEncodesVerifiesAndCommits) {
    Disc d;
    TempDir out;
    const fs::path album = out.path() / "AC_DC" / "100%d Album";  // "%d" is no image pattern
    fs::create_directories(album);
    const std::string cover = (album / "cover.png").string();
    enctest::small_png(cover);
    const std::string audio = d.track_bytes(1);
    const int64_t length = pycda::get().GetTrackLength(0, 1);
    // Everything below relies on this length: if the drive reported another one, the comparison
    // with the bytes cut from the .bin would fail for a reason unrelated to the encoder.
    ASSERT_EQ(length, kTrackBytes);
    // Index 1 is the second track, hence the closing pair 2, 3. The encode call below must pass
    // the same pair for its sums to be comparable with these.
    const secure_read::PassRecord read_pass = secure_read::read_track_checksum(0, 1, length, {}, true, {}, 2, 3);

    // Both MP3 rates give the extension mp3 and so the same output name; the second rename
    // replaces the file of the first.
    for (const char* format : {"flac", "mp3 (128)", "mp3 (320)", "ogg", "wav"}) {
        SCOPED_TRACE(format);
        const std::string ext = encoder::get_format_settings(format).first;
        const std::string output = (album / ("02 - Song." + ext)).string();
        // WAV is given no cover here, which is why its artwork result is "not expected". The
        // fallback test below does pass one for WAV and gets a different text.
        const std::optional<std::string> artwork = ext == "wav" ? std::nullopt : std::optional<std::string>(cover);

        // A decoding stream is used up by one encode, so each format needs a new one. The stream
        // object also owns the monitor whose raw pointer goes to the encoder, so it must outlive
        // that call.
        const cd_stream::StreamOpen stream = cd_stream::open_cd_decode_stream(0, 1, true, length);
        const secure_read::PassRecord pass =
            stream_encode::encode_track_stream(1, stream.handle, length, every_tag(), format, output, artwork, {},
                                               [] { return false; }, stream.monitor.get(), false, 2, 3);
        RealLibs::get().bass().BASS_StreamFree(stream.handle);

        // The same sums as the verification read of the same track.
        EXPECT_EQ(pass.crc32, read_pass.crc32);
        EXPECT_EQ(pass.block_crc32, read_pass.block_crc32);
        EXPECT_EQ(pass.arv1, read_pass.arv1);
        EXPECT_EQ(pass.arv2, read_pass.arv2);
        // Has to be an ASSERT, because the lines below dereference the path.
        ASSERT_TRUE(pass.temp_path);
        // The temporary file lies in the same folder as the final one, so the commit is a plain
        // rename within one file system.
        EXPECT_EQ(*pass.temp_path, output + ".part");

        const verify_output::OutputCheck check =
            verify_output::verify_output_file(*pass.temp_path, every_tag(), format, length, artwork);
        EXPECT_EQ(check.method, ext == "flac"  ? "in-process FLAC reader"
                                : ext == "wav" ? "in-process WAV reader"
                                               : "ffprobe");
        // Literal counts rather than values computed from the expected tags, so a tag that
        // silently drops out of the per-format selection also fails the test.
        const int64_t tags = ext == "wav" ? 5 : 18;
        EXPECT_EQ(check.tags_checked, tags);
        EXPECT_EQ(check.tags_verified, tags);
        EXPECT_EQ(check.status, "VERIFIED: codec, audio format, duration and " + std::to_string(tags) + " tag(s)");
        EXPECT_EQ(check.artwork, ext == "wav" ? "not expected" : "embedded + sidecar verified");
        EXPECT_EQ(check.sample_rate, std::optional<int64_t>(44100));
        EXPECT_EQ(check.channels, std::optional<int64_t>(2));

        // The commit comes only after the check of the .part file. From here on the final name is
        // what gets read.
        fs::rename(*pass.temp_path, output);
        if (ext == "flac" || ext == "wav") {
            // Only the lossless formats can be compared with the disc's bytes; MP3 and Vorbis do
            // not decode to the same samples.
            EXPECT_EQ(enctest::decoded_md5(output), enctest::md5_hex(audio));
        }

        // ffprobe shows the tags: Ogg Vorbis with its audio stream, the others in the container.
        const json probed = enctest::probe(output);
        const json& shown = ext == "ogg" ? probed["streams"][0]["tags"] : probed["format"]["tags"];
        std::map<std::string, std::string> found;
        // Keys are normalised on both sides, since containers and ffprobe may spell the same tag
        // differently from the encoder's own name.
        for (auto it = shown.begin(); it != shown.end(); ++it)
            found[verify_output::_normal_tag_key(it.key())] = it.value().get<std::string>();
        for (const auto& [key, value] : verify_output::_expected_tags_for_format(every_tag(), format)) {
            SCOPED_TRACE(key);
            // Checked before the lookup, because operator[] would insert an empty string for a
            // missing tag and hide that it was absent.
            ASSERT_TRUE(found.count(verify_output::_normal_tag_key(key)));
            EXPECT_EQ(found[verify_output::_normal_tag_key(key)], value);
        }
        if (ext != "wav") {
            // Guards the index below: reading past the end of a const JSON array is undefined.
            // Stream 0 is the audio and stream 1 the picture, for Ogg too, where ffprobe presents
            // the picture comment as a stream.
            ASSERT_GE(probed["streams"].size(), 2u);
            EXPECT_EQ(probed["streams"][1]["disposition"]["attached_pic"], 1);
        }

        // The in-process reader sees what ffprobe sees: codec, rate, channels, length, every tag.
        if (!file_header::reads_in_process(ext)) continue;
        const file_header::HeaderFacts facts = file_header::read_header(output, ext);
        EXPECT_EQ(facts.codec, probed["streams"][0]["codec_name"]);
        // ffprobe prints the sample rate as a string but the channel count as a number, so only
        // the rate is converted.
        EXPECT_EQ(std::to_string(facts.sample_rate), probed["streams"][0]["sample_rate"]);
        EXPECT_EQ(facts.channels, probed["streams"][0]["channels"]);
        ASSERT_TRUE(facts.duration);
        // ffprobe gives the duration as text with six decimals, so the two values can differ by
        // rounding.
        EXPECT_NEAR(*facts.duration, std::stod(probed["format"]["duration"].get<std::string>()), 1e-6);
        std::map<std::string, std::string> read;
        for (const auto& [name, value] : facts.tags) read[verify_output::_normal_tag_key(name)] = value;
        // Whole maps are compared, so a tag that only one of the two readers reports fails as
        // well.
        EXPECT_EQ(read, found);
        EXPECT_EQ(facts.pictures.size(), ext == "flac" ? 1u : 0u);
    }
}

// The disc's first track, read from the virtual drive and encoded with every tag into `output`.
secure_read::PassRecord encode_first_track(const char* format, const std::string& output, const std::string& cover,
                                           int64_t length) {
    // Index 0 with the pair 1, 3 below: the first of three tracks. The result stays in its .part
    // file, which the callers check and never rename.
    const cd_stream::StreamOpen stream = cd_stream::open_cd_decode_stream(0, 0, true, length);
    auto pass = stream_encode::encode_track_stream(0, stream.handle, length, every_tag(), format, output, cover, {},
                                                   {}, stream.monitor.get(), false, 1, 3);
    RealLibs::get().bass().BASS_StreamFree(stream.handle);
    return pass;
}

TEST(EncodeVirtualDisc, FallbackWithoutFfprobeVerifiesEveryFormat) {
    Disc d;
    TempDir out;
    const std::string cover = (out.path() / "cover.png").string();
    enctest::small_png(cover);
    const int64_t length = pycda::get().GetTrackLength(0, 0);
    enctest::ProgramDir programs(true);  // ffmpeg beside the program, no ffprobe anywhere
    programs.system("ffmpeg");
    // If an ffprobe were still found, MP3 and Ogg would take the normal route and the fallback
    // would go untested.
    ASSERT_FALSE(verify_output::_find_ffprobe());

    for (const char* format : {"flac", "mp3 (320)", "ogg", "wav"}) {
        SCOPED_TRACE(format);
        const std::string ext = encoder::get_format_settings(format).first;
        const auto pass = encode_first_track(format, (out.path() / ("01." + ext)).string(), cover, length);
        const auto check = verify_output::verify_output_file(*pass.temp_path, every_tag(), format, length, cover);
        const int64_t tags = ext == "wav" ? 5 : 18;
        EXPECT_EQ(check.tags_verified, tags);
        EXPECT_TRUE(check.warnings.empty());
        // These formats get the same status text as with ffprobe present; only the others depend
        // on an external program.
        if (file_header::reads_in_process(ext)) {
            // FLAC and WAV need no ffprobe: the whole check, the embedded cover included.
            EXPECT_EQ(check.method, ext == "flac" ? "in-process FLAC reader" : "in-process WAV reader");
            EXPECT_EQ(check.status, "VERIFIED: codec, audio format, duration and " + std::to_string(tags) + " tag(s)");
            EXPECT_EQ(check.artwork, ext == "wav" ? "sidecar verified" : "embedded + sidecar verified");
            EXPECT_TRUE(check.duration.has_value());
            EXPECT_EQ(check.codec, ext == "wav" ? "pcm_s16le" : "flac");
            continue;
        }
        // MP3 and Ogg are decoded in full by ffmpeg instead. That proves the audio readable but
        // yields neither a codec name nor a duration, so both fields stay empty.
        EXPECT_EQ(check.method, "ffmpeg fallback");
        EXPECT_EQ(check.status, "VERIFIED: full decode and " + std::to_string(tags) + " tag(s)");
        EXPECT_EQ(check.artwork, "sidecar verified; embedded picture not independently inspected");
        EXPECT_FALSE(check.duration.has_value());
        EXPECT_TRUE(check.codec.empty());
    }
}

// A cover whose image ffmpeg cannot decode (a corrupt download, cached) is dropped: every format
// encodes and verifies without a picture, the track's check says why, and neither the album nor
// the artwork store nor the folder keeps the image.
TEST(EncodeVirtualDisc, ACoverThatCannotBeEmbeddedIsDroppedAndTheTrackGoesOn) {
    Disc d;
    TempDir out, data;
    // APPDATA points to a temporary folder before the artwork is saved.
    ScopedEnv appdata("APPDATA", data.path().c_str());
    const std::string release = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
    std::string image = enctest::small_png((out.path() / "good.png").string());
    ASSERT_GT(image.size(), 60u);
    // A PNG's signature and IHDR chunk take 33 bytes, and the next chunk's length and type 8 more,
    // so damage starts at 41. The last 12 bytes, the IEND chunk, stay. In a 100-byte file bytes 41
    // to 87 are overwritten: it still looks like a PNG but cannot be decoded.
    for (std::size_t i = 41; i + 12 < image.size(); ++i) image[i] = '\x55';  // the picture data ruined
    const std::string cover = (out.path() / "cover.png").string();
    kerv::fsutil::atomic_write(cover, image, false);
    // The same release id is set on the shared state and used for the store, which ties the
    // album's cover to the stored copy. The image now exists in three places, each checked after
    // the loop.
    g.musicbrainz_releaseid = release;
    g.set_cover_art(image, "png");
    const auto stored = kerv_metadata_cache::save_artwork(release, image, "png");
    ASSERT_TRUE(stored);
    const int64_t length = pycda::get().GetTrackLength(0, 0);

    for (const char* format : {"flac", "mp3 (320)", "ogg"}) {
        SCOPED_TRACE(format);
        const std::string ext = encoder::get_format_settings(format).first;
        const auto pass = encode_first_track(format, (out.path() / ("01." + ext)).string(), cover, length);
        ASSERT_TRUE(pass.temp_path);
        const auto check = verify_output::verify_output_file(*pass.temp_path, every_tag(), format, length, cover);
        EXPECT_EQ(check.status, "VERIFIED: codec, audio format, duration and 18 tag(s)");
        // Only the start is compared, since the reason in the brackets is not fixed here.
        EXPECT_TRUE(check.artwork.starts_with("dropped, the cover image cannot be embedded (")) << check.artwork;
        EXPECT_EQ(enctest::probe(*pass.temp_path)["streams"].size(), 1u) << "no picture stream";
    }
    EXPECT_EQ(g.cover_art(), nullptr);
    EXPECT_FALSE(fs::exists(*stored));
    EXPECT_FALSE(fs::exists(cover)) << "the sidecar held the dropped image";
    // g is shared with other tests, so the release id must not remain set.
    g.musicbrainz_releaseid.clear();
}
