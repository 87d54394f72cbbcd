// The format table, the encoder description tags, where ffmpeg is found, and the exact argument
// list of the encoder, with hostile tag values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "encode_test_util.h"
#include "core/wxg.h"
#include "output/encoder.h"

using nlohmann::json;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Covers the mapping from the user's format text to extension and bitrate. Case and surrounding
// spaces do not matter, and null means FLAC.
TEST(FormatSettings, TableAndUnsupportedValues) {
    using R = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(encoder::get_format_settings("mp3 (128)"), R("mp3", "128k"));
    // 392 is accepted as a format name but encoded at 320k.
    EXPECT_EQ(encoder::get_format_settings("  MP3 (392) "), R("mp3", "320k"));
    EXPECT_EQ(encoder::get_format_settings("wav"), R("wav", std::nullopt));
    EXPECT_EQ(encoder::get_format_settings(nullptr), R("flac", std::nullopt));
    EXPECT_EQ(encoder::get_format_settings("OGG"), R("ogg", std::nullopt));
    // Plain "mp3" is refused here because it names no bitrate, although get_encoding_metadata
    // accepts it and describes it as 320 kbps.
    for (const char* bad : {" AAC ", "mp3", "mp3 (192)"}) {
        try {
            encoder::get_format_settings(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            // The message quotes the normalised text, not the input: " AAC " appears as "aac".
            const std::string normal = std::string(bad) == " AAC " ? "aac" : bad;
            EXPECT_EQ(std::string(e.what()), "Unsupported output format: " + normal);
        }
    }
}

TEST(FormatSettings, EncoderDescriptionTags) {
    using Tags = std::vector<std::pair<std::string, std::string>>;
    // Builds the four expected tags as a vector, so their order is compared too.
    auto row = [](const char* f, const char* b) {
        return Tags{{"encoded_format", f}, {"encoded_bitrate", b}, {"encoded_samplerate", "44100"},
                    {"encoder", "KervCDVizoro"}};
    };
    // 44,100 samples x 16 bits x 2 channels is 1,411,200 bits per second, hence 1411 kbps.
    EXPECT_EQ(encoder::get_encoding_metadata("wav"), row("WAV (PCM 16-bit)", "1411 kbps"));
    EXPECT_EQ(encoder::get_encoding_metadata("ogg"), row("OGG Vorbis", "VBR"));
    EXPECT_EQ(encoder::get_encoding_metadata(nullptr), row("FLAC (lossless)", "Lossless"));
    EXPECT_EQ(encoder::get_encoding_metadata("MP3 (128)"), row("MP3", "128 kbps"));
    EXPECT_EQ(encoder::get_encoding_metadata("mp3 (320)"), row("MP3", "320 kbps"));
    EXPECT_EQ(encoder::get_encoding_metadata("mp3"), row("MP3", "320 kbps"));
    // An unknown format gives an empty list here, while get_format_settings throws for it.
    EXPECT_TRUE(encoder::get_encoding_metadata("aac").empty());
}

TEST(FfmpegPath, BesideTheProgramThenSearchPathThenTheBundledPlace) {
    {
        enctest::ProgramDir dir;
        dir.script("ffmpeg", "exit 0\n");
        // The bundled copy sits in a subfolder named ffmpeg beside the program and wins over the
        // one on the search path.
        EXPECT_EQ(encoder::_ffmpeg_path(), (dir.path() / "ffmpeg" / "ffmpeg").string());
    }
    {
        enctest::ProgramDir dir;
        // With nothing bundled the search path decides, so this test needs a system ffmpeg at
        // exactly this place.
        EXPECT_EQ(encoder::_ffmpeg_path(), "/usr/bin/ffmpeg");
    }
    {
        // Nowhere: the bundled place, whose run then fails as a missing program. A copy in the
        // working folder is never taken.
        enctest::ProgramDir dir(true);
        TempDir cwd;
        fs::create_directories(cwd.path() / "ffmpeg");
        enctest::write_file(cwd.path() / "ffmpeg" / "ffmpeg", "#!/bin/sh\nexit 0\n", true);
        enctest::write_file(cwd.path() / "ffmpeg" / "ffmpeg.exe", "#!/bin/sh\nexit 0\n", true);
        // Declared after cwd, so it is destroyed first and the working folder is left before that
        // folder goes away.
        ScopedCwd in(cwd.path());
        EXPECT_EQ(encoder::_ffmpeg_path(), (dir.path() / "ffmpeg" / "ffmpeg").string());
    }
}

namespace {

// Raw PCM has no header, so sample format, rate and channels must be stated, and before "-i",
// because ffmpeg applies options to the file that follows them. "-" reads the audio from standard
// input. With the program name these are 13 elements, so whatever follows starts at index 13.
const Args kHead{"-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", "-"};

// Assembles a full command: program, fixed head, then middle for arguments between the input and
// the tags, then tail for tags, codec options and output.
Args expected(const Args& middle, const Args& tail) {
    Args out{"/usr/bin/ffmpeg"};
    out.insert(out.end(), kHead.begin(), kHead.end());
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The encoder's own four tags, eight arguments in all, which follow the track's tags in each
// command.
Args encoder_tags(const char* format, const char* bitrate) {
    return {"-metadata", std::string("encoded_format=") + format, "-metadata",
            std::string("encoded_bitrate=") + bitrate, "-metadata", "encoded_samplerate=44100",
            "-metadata", "encoder=KervCDVizoro"};
}

}  // namespace

// The 30 elements are 13 for program and head, 4 for two tags, 8 for the encoder tags and 5 for
// bitrate, container and output.
TEST(FfmpegCommand, Mp3WithTwoTagsHasThirtyElements) {
    enctest::ProgramDir dir;  // nothing bundled: the system's ffmpeg
    const Args cmd = encoder::build_ffmpeg_command({{"title", "Song"}, {"track", "3/12"}}, "mp3 (320)",
                                                   "/music/03 - Song.mp3.part");
    Args tail{"-metadata", "title=Song", "-metadata", "track=3/12"};
    const Args enc = encoder_tags("MP3", "320 kbps");
    tail.insert(tail.end(), enc.begin(), enc.end());
    // The container is named with "-f" because ffmpeg would otherwise guess it from the file name,
    // and ".part" tells it nothing.
    tail.insert(tail.end(), {"-b:a", "320k", "-f", "mp3", "/music/03 - Song.mp3.part"});
    EXPECT_EQ(cmd, expected({}, tail));
    EXPECT_EQ(cmd.size(), 30u);
}

TEST(FfmpegCommand, TagsInFixedOrderSkippingNullAbsentAndEmpty) {
    enctest::ProgramDir dir;
    // Each entry tests one rule. Null and the empty string are skipped, but a single space is a
    // value and is written. The number 0 is not empty either and becomes "0", and a key the
    // encoder does not know is ignored.
    json meta = {{"kerv_pre_emphasis", "1"}, {"album_artist", "AA"}, {"album", "Al"},   {"title", nullptr},
                 {"artist", ""},             {"genre", " "},         {"disc", 0},       {"track", 7},
                 {"unknown_key", "x"},       {"musicbrainz_discid", "D"}};
    const Args cmd = encoder::build_ffmpeg_command(meta, "flac", "/o/t.flac.part");
    // The order is the encoder's own: neither the order above nor the alphabetical one in which
    // the JSON object keeps its keys, where disc would come before track.
    Args tail{"-metadata", "album=Al",   "-metadata", "album_artist=AA", "-metadata", "track=7",
              "-metadata", "disc=0",     "-metadata", "genre= ",         "-metadata", "musicbrainz_discid=D",
              "-metadata", "kerv_pre_emphasis=1"};
    const Args enc = encoder_tags("FLAC (lossless)", "Lossless");
    tail.insert(tail.end(), enc.begin(), enc.end());
    tail.insert(tail.end(), {"-f", "flac", "/o/t.flac.part"});
    EXPECT_EQ(cmd, expected({}, tail));

    // An empty kerv_pre_emphasis writes no tag; a map without any of the keys still gets the four
    // encoder tags.
    const Args bare = encoder::build_ffmpeg_command({{"kerv_pre_emphasis", ""}}, "wav", "/o/t.wav.part");
    Args wav_tail = encoder_tags("WAV (PCM 16-bit)", "1411 kbps");
    wav_tail.insert(wav_tail.end(), {"-f", "wav", "/o/t.wav.part"});
    EXPECT_EQ(bare, expected({}, wav_tail));
    // Null metadata behaves like a map without usable tags.
    EXPECT_EQ(encoder::build_ffmpeg_command(nullptr, "wav", "/o/t.wav.part"), bare);
}

// The command is a list of arguments and not a shell line, so quotes, line breaks and "$(...)"
// must come through unchanged, each value in a single element. Only invalid UTF-8 is altered.
TEST(FfmpegCommand, HostileValuesAreEachOneArgument) {
    enctest::ProgramDir dir;
    const std::string long_title(300, 'x');
    json meta = {
        {"title", "He said \"hi\" & 'bye'; rm -rf / # not a comment"},
        {"artist", "a=b=c;d#e\\f\\\\g"},
        {"album", "line one\nline two\r\nline three"},
        {"album_artist", long_title},
        {"genre", std::string("Bad \xff\xfe bytes")},
        {"label", "$(touch /tmp/kerv-pwned) `id` ${HOME}"},
        {"catalog_number", "AC/DC\\..\\x"},
    };
    const Args cmd = encoder::build_ffmpeg_command(meta, "ogg", "/o/t.ogg.part");
    const Args want_tags{
        "title=He said \"hi\" & 'bye'; rm -rf / # not a comment",
        "artist=a=b=c;d#e\\f\\\\g",
        "album=line one\nline two\r\nline three",
        "album_artist=" + long_title,
        "genre=Bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",  // invalid bytes become U+FFFD
        "label=$(touch /tmp/kerv-pwned) `id` ${HOME}",
        "catalog_number=AC/DC\\..\\x",
    };
    Args tags;
    // Collects the element after each "-metadata" and leaves out the encoder's own tags, whose
    // names all begin with "encode". The bound i + 1 keeps the look-ahead inside the list.
    for (size_t i = 0; i + 1 < cmd.size(); ++i)
        if (cmd[i] == "-metadata" && cmd[i + 1].rfind("encode", 0) != 0) tags.push_back(cmd[i + 1]);
    EXPECT_EQ(tags, want_tags);
    // Ogg Vorbis: no bitrate argument.
    EXPECT_EQ(std::find(cmd.begin(), cmd.end(), "-b:a"), cmd.end());
}

TEST(FfmpegCommand, CoverArtPerFormat) {
    enctest::ProgramDir dir;
    // Input 0 is the audio on standard input and input 1 the image. Both must be mapped
    // explicitly, the image is copied without re-encoding, and the disposition marks it as a cover
    // instead of a video track.
    const Args cover{"-i",  "/a/cover.jpg", "-map",   "0:a:0",           "-map",      "1:v:0",
                     "-c:v", "copy",        "-disposition:v:0", "attached_pic"};
    for (const char* f : {"flac", "mp3 (128)"}) {
        SCOPED_TRACE(f);
        const Args cmd = encoder::build_ffmpeg_command({}, f, "/o/t.part", "/a/cover.jpg");
        // Index 13 is the first element after the program name and the 12 elements of kHead; a
        // change to the head moves every fixed index in these tests.
        EXPECT_EQ(Args(cmd.begin() + 13, cmd.begin() + 13 + cover.size()), cover);
    }
    // Ogg without its cover file, WAV, and an empty path: exactly as without a cover.
    for (const char* f : {"ogg", "wav"})
        EXPECT_EQ(encoder::build_ffmpeg_command({}, f, "/o/t.part", "/a/cover.jpg"),
                  encoder::build_ffmpeg_command({}, f, "/o/t.part"));
    EXPECT_EQ(encoder::build_ffmpeg_command({}, "flac", "/o/t.part", ""),
              encoder::build_ffmpeg_command({}, "flac", "/o/t.part"));
    // WAV ignores the cover even when a prepared cover file is passed as well.
    EXPECT_EQ(encoder::build_ffmpeg_command({}, "wav", "/o/t.part", "/a/c.jpg", "/tmp/c.txt"),
              encoder::build_ffmpeg_command({}, "wav", "/o/t.part"));

    // Ogg with its cover file: the picture comment comes from that file.
    const Args ogg = encoder::build_ffmpeg_command({}, "ogg", "/o/t.part", "/a/cover.jpg", "/tmp/kerv-cover-1");
    // For Ogg the second input is a metadata file, not an image: only the audio is mapped, and
    // "-map_metadata 1" takes the picture comment from input 1.
    EXPECT_EQ(Args(ogg.begin() + 13, ogg.begin() + 21),
              (Args{"-f", "ffmetadata", "-i", "/tmp/kerv-cover-1", "-map", "0:a:0", "-map_metadata", "1"}));

    // A "%" in the cover's path is no frame-number pattern.
    const Args pct = encoder::build_ffmpeg_command({}, "flac", "/o/t.part", "/m/100%d Hits/cover.png");
    // ffmpeg's image reader treats "%d" in a name as a numbered sequence, so pattern matching is
    // switched off. The plain path above gets no such options.
    EXPECT_EQ(Args(pct.begin() + 13, pct.begin() + 19),
              (Args{"-f", "image2", "-pattern_type", "none", "-i", "/m/100%d Hits/cover.png"}));
}

TEST(FfmpegCommand, RelativePathsNameLocalFiles) {
    enctest::ProgramDir dir;
    const Args cmd = encoder::build_ffmpeg_command({}, "flac", "-rf.flac.part", "AC:DC/cover.png");
    // Without "./" the leading dash would make ffmpeg read the output name as an option.
    EXPECT_EQ(cmd.back(), "./-rf.flac.part");
    // ffmpeg would take "AC:" for a protocol name. Index 13 holds "-i" and 14 its path.
    EXPECT_EQ(cmd[14], "./AC:DC/cover.png");
}

TEST(FfmpegCommand, UnsupportedFormatBuildsNothing) {
    EXPECT_THROW(encoder::build_ffmpeg_command({{"title", "x"}}, "aac", "/o/t.part"), std::invalid_argument);
}

TEST(OggCover, PictureBlockOfPngAndJpeg) {
    TempDir tmp;
    const std::string png = enctest::small_png(tmp.path() / "c.png");
    const std::string tag = encoder::ogg_picture_tag(png);
    const std::string block = wxg::base64_decode(tag);
    // Reads a big-endian 32-bit number, the byte order of the picture block. Each char passes
    // through uint8_t first, because a signed char such as 0xFF would otherwise be sign-extended
    // and spoil the upper bytes.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(block[at])) << 24) | (uint32_t(uint8_t(block[at + 1])) << 16) |
               (uint32_t(uint8_t(block[at + 2])) << 8) | uint32_t(uint8_t(block[at + 3]));
    };
    EXPECT_EQ(be32(0), 3u);  // front cover
    // The fixed offsets below hold only for a MIME type of 9 characters: it fills bytes 8 to 16,
    // so the next field starts at 17.
    ASSERT_EQ(be32(4), 9u);
    EXPECT_EQ(block.substr(8, 9), "image/png");
    EXPECT_EQ(be32(17), 0u);   // description
    EXPECT_EQ(be32(21), 32u);  // width
    EXPECT_EQ(be32(25), 16u);  // height
    // The length of the image data, after colour depth at 29 and palette size at 33. The image
    // itself follows at 41, unchanged.
    EXPECT_EQ(be32(37), png.size());
    EXPECT_EQ(block.substr(41), png);

    // A minimal JPEG header: SOI, APP0, SOF0 of 640 x 480, 3 components of 8 bits.
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03", 18);
    // The SOF0 segment declares 0x11 = 17 bytes, of which the text above holds 8. The three
    // components need 9 more, so 12 zero bytes complete the segment.
    jpeg += std::string(12, '\0');
    const std::string jblock = wxg::base64_decode(encoder::ogg_picture_tag(jpeg));
    EXPECT_EQ(jblock.substr(8, 10), "image/jpeg");
    // "image/jpeg" is one character longer than "image/png", so the width moves from 21 to 22. The
    // JPEG stores height before width and the block the reverse: 0x280 = 640, then 0x1E0 = 480,
    // then 0x18 = 24 bits for 3 components of 8.
    EXPECT_EQ(jblock.substr(22, 12), std::string("\x00\x00\x02\x80\x00\x00\x01\xE0\x00\x00\x00\x18", 12));

    try {
        // The type is judged from the leading bytes; the path serves only the message.
        encoder::ogg_picture_tag("GIF89a....", "/a/cover.gif");
        ADD_FAILURE();
    } catch (const kerv::IoError& e) {
        EXPECT_STREQ(e.what(), "Album artwork is not a JPEG or PNG image: /a/cover.gif");
    }
}

TEST(OggCover, MetadataFileEscapesTheBase64Padding) {
    // A backslash goes before "=", ";", "#", the backslash itself and a line break, the characters
    // with a meaning in this format.
    EXPECT_EQ(encoder::ffmetadata_escape("a=b;c#d\\e\nf"), "a\\=b\\;c\\#d\\\\e\\\nf");
    TempDir tmp;
    enctest::small_png(tmp.path() / "c.png");
    const std::string file = encoder::ogg_cover_ffmetadata((tmp.path() / "c.png").string());
    ASSERT_EQ(file.rfind(";FFMETADATA1\nMETADATA_BLOCK_PICTURE=", 0), 0u);
    EXPECT_EQ(file.back(), '\n');
    // Takes what lies between the first "=", which ends the key, and the final line break. Any
    // padding "=" of the Base64 text comes later and stays in the value.
    const std::string value = file.substr(file.find('=') + 1, file.size() - file.find('=') - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        // Undoes the escaping: the backslash is skipped and the character after it is taken as it
        // is, so "\=" becomes "=" again.
        if (value[i] == '\\') ++i;
        unescaped += value[i];
    }
    EXPECT_EQ(unescaped, encoder::ogg_picture_tag(enctest::read_file(tmp.path() / "c.png")));
    // A cover that is no regular file is refused without reading it.
    EXPECT_THROW(encoder::ogg_cover_ffmetadata("/dev/zero"), kerv::OsError);
}
