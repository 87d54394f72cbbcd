// The check of FLAC and WAV files read in this process: small files built byte by byte, good and
// spoiled (wrong rate, missing or doubled tags, another cover, cut short, not the format at all,
// sizes that claim more than the file holds), each with the sentence it must fail with. No child
// program runs for either format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.h"
#include "encode_test_util.h"
#include "output/file_header.h"
#include "output/verify_output.h"

using enctest::io_error;
using verify_output::verify_output_file;
namespace fs = std::filesystem;

namespace {

// Writes the low `bytes` bytes of `v`, highest first, and silently drops whatever lies above them:
// be(0x1234, 3) gives 00 12 34. `bytes` must not exceed 8, since a shift by 64 or more is
// undefined.
std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
// The same cut to `bytes` bytes, lowest first: le(0x1234, 4) gives 34 12 00 00. Needed for WAV
// sizes and for the FLAC tag block, whose lengths are little-endian unlike the rest of FLAC.
std::string le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// 44100 samples x 2 channels x 2 bytes. It is both the length the checks are told to expect and
// the default size of a WAV's data chunk, so a default file matches by construction.
constexpr int64_t kSecond = 176400;  // PCM bytes of one second
// Only the PNG signature is real; no image chunks follow. That is enough because the cover is
// compared by its bytes and the one-frame decoding is answered by the ffmpeg script below.
const std::string kCover = "\x89PNG\r\n\x1a\n the cover";

// A FLAC file's parts, put together by flac().
struct Flac {
    int64_t rate = 44100;
    int channels = 2;
    // Samples per channel, so the duration is samples / rate: 44100 at 44100 Hz is one second, the
    // length the checks expect.
    uint64_t samples = 44100;
    std::vector<std::string> comments = {"TITLE=Song", "ARTIST=Band"};
    std::vector<std::string> pictures;  // image data, one PICTURE block each
    // Inserted as they stand, so a case can put in a block whose header or body is deliberately
    // broken. Each needs its own four-byte header.
    std::string extra_blocks;           // whole blocks put after the pictures (last flag clear)
    std::string audio = "\xFF\xF8\x69\x08";  // a frame's sync and header start
};

// The header is one byte with the last flag in the top bit and the type in the lower seven, then a
// 24-bit length. block(1, eight zeros, true) therefore starts 81 00 00 08. The length always
// matches `body`, so a case that needs a false block length writes the header by hand.
std::string block(int type, const std::string& body, bool last = false) {
    return std::string(1, static_cast<char>((last ? 0x80 : 0) | type)) + be(body.size(), 3) + body;
}

// Builds the 34-byte body: 2 + 2 for the block sizes, 3 + 3 for the frame sizes, 8 for the packed
// fields and 16 for the MD5 sum. Zero frame sizes and a zero MD5 mean "unknown" in FLAC, so
// neither has to fit the stub audio.
std::string streaminfo(int64_t rate, int channels, uint64_t samples) {
    std::string s = be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3);
    // From the top: 20 bits of rate, 3 of channels less one, 5 of bits per sample less one (15
    // stands for 16-bit) and 36 of sample count. The mask keeps an oversized count from spilling
    // into the bit depth.
    const uint64_t packed = static_cast<uint64_t>(rate) << 44 | static_cast<uint64_t>(channels - 1) << 41 |
                            uint64_t{15} << 36 | (samples & 0xFFFFFFFFFULL);
    return s + be(packed, 8) + std::string(16, '\0');
}

// The entries are written without looking for "=", so malformed ones can be tested too. Count and
// lengths are always true here; cases with false ones assemble the body themselves.
std::string comment_block(const std::vector<std::string>& entries) {
    std::string body = le(6, 4) + "vendor" + le(entries.size(), 4);
    for (const auto& e : entries) body += le(e.size(), 4) + e;
    return body;
}

// Type 3 is the front cover; after the MIME type come an empty description, width 1, height 1, 24
// bits and no palette. The data length sits in the four bytes right before the data, and the
// damaged-picture case relies on that position.
std::string picture_block(const std::string& data) {
    return be(3, 4) + be(9, 4) + "image/png" + be(0, 4) + be(1, 4) + be(1, 4) + be(24, 4) + be(0, 4) +
           be(data.size(), 4) + data;
}

// STREAMINFO must come first, and the closing padding block alone carries the last flag. Pictures
// and extra blocks can thus be added freely without moving the flag.
std::string flac(const Flac& f) {
    std::string out = "fLaC" + block(0, streaminfo(f.rate, f.channels, f.samples));
    out += block(4, comment_block(f.comments));
    for (const auto& p : f.pictures) out += block(6, picture_block(p));
    out += f.extra_blocks;
    out += block(1, std::string(8, '\0'), true);  // padding, the last block
    return out + f.audio;
}

// A WAV file: RIFF (or RIFX) with a format chunk, an INFO list and `data_seconds` of silence
// declared (`held` bytes of it actually there, all of it by default).
struct Wav {
    bool big = false;
    int bits = 16;
    int channels = 2;
    std::vector<std::pair<std::string, std::string>> info = {{"INAM", "Song"}, {"IART", "Band"}};
    // The size the data chunk declares, whether or not that many bytes follow.
    int64_t data_bytes = kSecond;
    // -1 means as many as declared; 0 is a real value and leaves the chunk empty.
    int64_t held = -1;
    std::string list_override;  // replaces the LIST chunk when not empty
};

std::string wav(const Wav& w) {
    // Both lambdas follow `big`, so every number in the file switches order together. The samples
    // need no switch because they are all zero.
    const auto n32 = [&](uint64_t v) { return w.big ? be(v, 4) : le(v, 4); };
    const auto n16 = [&](uint64_t v) { return w.big ? be(v, 2) : le(v, 2); };
    // Bytes of one sample over all channels: 2 x 16 / 8 = 4 for the defaults, 6 for 24-bit stereo.
    const int align = w.channels * w.bits / 8;
    std::string body = "WAVE";
    body += "fmt " + n32(16) + n16(1) + n16(w.channels) + n32(44100) + n32(44100 * align) + n16(align) + n16(w.bits);
    if (!w.list_override.empty()) {
        body += w.list_override;
    } else {
        std::string list = "INFO";
        for (const auto& [id, value] : w.info) {
            // The terminating zero counts in the entry's size, but the pad byte that keeps the
            // next entry on an even offset does not. "Song" declares 5 bytes and takes 6; "T"
            // declares 2 and needs no pad.
            const std::string v = value + '\0';
            list += id + n32(v.size()) + v + (v.size() % 2 ? std::string(1, '\0') : std::string());
        }
        // The size covers the "INFO" word and the pads: the two default tags take 14 bytes each,
        // so it is 4 + 28 = 32.
        body += "LIST" + n32(list.size()) + list;
    }
    // With `held` set, only this chunk's size claims too much. The outer size below counts the
    // bytes really there, so the two disagree as in a file whose audio was cut.
    body += "data" + n32(w.data_bytes) + std::string(w.held >= 0 ? w.held : w.data_bytes, '\0');
    return (w.big ? "RIFX" : "RIFF") + n32(body.size()) + body;
}

// Stand-in ffprobe and ffmpeg that only note that they ran: the in-process check starts neither.
struct NoPrograms {
    enctest::ProgramDir programs{true};
    TempDir tmp;
    NoPrograms() {
        // The cover's one-frame test (once per cover file, not per track) is answered as for a
        // good picture; every other run is noted.
        const std::string note = " >> '" + (tmp.path() / "ran").string() + "'\nexit 1\n";
        // `note` begins with the redirection, so it completes the echo: the name is appended to
        // "ran" and the script exits 1. A program started by mistake therefore leaves a trace and
        // also fails.
        programs.script("ffprobe", "echo ffprobe" + note);
        // The framecrc branch exits 0 before reaching the note, so a cover test leaves no trace in
        // "ran".
        programs.script("ffmpeg", "case \"$*\" in *framecrc*) echo '0, 0, 0, 1, 3, 0x00000000'; exit 0;; esac\necho ffmpeg" + note);
    }
    std::string ran() const { return enctest::read_file(tmp.path() / "ran"); }
};

// Common start of every read failure; the cases spell out only the reason that follows it.
const std::string kRead = file_header::READ_FAILED;

}  // namespace

// Each case is a file's bytes plus what is expected of it, and one loop writes and checks them
// all. To add a case, change one thing in a good file, so that only the check meant can fail.
TEST(InProcessCheck, FlacAndWavCases) {
    NoPrograms programs;
    TempDir tmp;
    const std::string cover = (tmp.path() / "cover.png").string();
    const std::string empty = (tmp.path() / "empty.png").string();
    enctest::write_file(cover, kCover);
    enctest::write_file(empty, "");
    const encoder::TagMetadata two = {{"title", "Song"}, {"artist", "Band"}};
    const std::string verified2 = "VERIFIED: codec, audio format, duration and 2 tag(s)";
    const std::string missing_artist = "Encoded metadata verification failed: missing tags: artist";

    // Takes `f` by value, so each change is made to a fresh copy and no case affects another.
    const auto with = [](auto f, auto change) {
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        const char* format;
        std::string bytes;
        encoder::TagMetadata tags;
        // Path of the sidecar, or empty when no artwork is asked for. It also decides which field
        // of the result is compared.
        std::string cover;
        std::string result;  // the status (or the artwork text, for a case with a cover), or the failure
    } cases[] = {
        // FLAC
        {"good", "flac", flac({}), two, "", verified2},
        {"no tags expected", "flac", flac(with(Flac{}, [](Flac& f) { f.comments.clear(); })), {}, "",
         "VERIFIED: codec, audio format, duration and 0 tag(s)"},
        {"48 kHz", "flac", flac(with(Flac{}, [](Flac& f) { f.rate = 48000; })), two, "",
         "Encoded sample rate mismatch: expected 44100 Hz, got 48000"},
        {"mono", "flac", flac(with(Flac{}, [](Flac& f) { f.channels = 1; })), two, "",
         "Encoded channel count mismatch: expected stereo, got 1 channel(s)"},
        {"two seconds", "flac", flac(with(Flac{}, [](Flac& f) { f.samples = 88200; })), two, "",
         "Encoded duration mismatch: expected 1.000s, got 2.000s"},
        {"exactly the tolerance longer", "flac", flac(with(Flac{}, [](Flac& f) { f.samples = 44100 + 22050; })), two,
         "", verified2},
        {"no sample count", "flac", flac(with(Flac{}, [](Flac& f) { f.samples = 0; })), two, "",
         "Encoded duration mismatch: expected 1.000s, got 0.000s"},
        {"a tag missing", "flac", flac(with(Flac{}, [](Flac& f) { f.comments = {"TITLE=Song"}; })), two, "",
         missing_artist},
        {"a wrong tag, letter case counts", "flac",
         flac(with(Flac{}, [](Flac& f) { f.comments = {"title=song", "Artist= Band "}; })), two, "",
         "Encoded metadata verification failed: incorrect tags: title (wanted 'Song', got 'song')"},
        {"a second, different title", "flac",
         flac(with(Flac{}, [](Flac& f) { f.comments.push_back("TITLE=Other"); })), two, "",
         "Encoded metadata verification failed: incorrect tags: title (wanted 'Song', got 'Song;Other')"},
        {"the same title twice", "flac", flac(with(Flac{}, [](Flac& f) { f.comments.push_back("TITLE=Song"); })), two,
         "", verified2},
        {"ffmpeg's names for track, disc and album artist", "flac",
         flac(with(Flac{}, [](Flac& f) {
             // The last two entries have no name or no "=". They must be passed over without
             // failing the file; the 3 in the result counts the expected tags.
             f.comments = {"TRACKNUMBER=1/2", "DISCNUMBER=1/1", "ALBUMARTIST=AA", "=no name", "no equals sign"};
         })),
         {{"track", "1/2"}, {"disc", "1/1"}, {"album_artist", "AA"}}, "",
         "VERIFIED: codec, audio format, duration and 3 tag(s)"},
        {"the cover embedded", "flac", flac(with(Flac{}, [](Flac& f) { f.pictures = {"other", kCover}; })), two, cover,
         "embedded + sidecar verified"},
        {"no picture", "flac", flac({}), two, cover,
         "Embedded album artwork was requested but no attached picture was found"},
        {"another picture", "flac", flac(with(Flac{}, [](Flac& f) { f.pictures = {kCover + "!"}; })), two, cover,
         "Embedded album artwork does not match the album artwork sidecar"},
        {"an empty sidecar", "flac", flac(with(Flac{}, [](Flac& f) { f.pictures = {""}; })), two, empty,
         "Album artwork sidecar is missing or empty"},
        {"not FLAC", "flac", "ID3\x04" + std::string(200, '\0'), two, "",
         kRead + "it is not a FLAC file (it does not begin with the FLAC stream marker)."},
        {"cut in the metadata", "flac", flac({}).substr(0, 44), two, "", kRead + "the FLAC metadata is cut short."},
        {"cut before the audio", "flac", flac(with(Flac{}, [](Flac& f) { f.audio.clear(); })), two, "",
         kRead + "the FLAC file has no audio frame after its metadata."},
        {"a block longer than the file", "flac",
         flac(with(Flac{}, [](Flac& f) { f.extra_blocks = "\x04\xFF\xFF\xFF"; })), two, "",
         kRead + "a FLAC metadata block runs past the end of the file."},
        {"a second tag block", "flac",
         flac(with(Flac{}, [](Flac& f) { f.extra_blocks = block(4, le(0, 4) + le(0xFFFFFFFF, 4)); })), two, "",
         kRead + "the FLAC file has more than one tag block."},
        {"a tag longer than its block", "flac",
         "fLaC" + block(0, streaminfo(44100, 2, 44100)) + block(4, le(0, 4) + le(1, 4) + le(0x7FFFFFFF, 4) + "A=b", true) +
             "\xFF\xF8",
         two, "", kRead + "the FLAC tag block is damaged (an entry runs past the end of the block)."},
        {"a huge tag count", "flac",
         "fLaC" + block(0, streaminfo(44100, 2, 44100)) + block(4, le(0, 4) + le(0xFFFFFFFF, 4) + le(3, 4) + "A=b", true) +
             "\xFF\xF8",
         two, "", kRead + "the FLAC tag block is damaged (an entry runs past the end of the block)."},
        {"picture data longer than its block", "flac",
         flac(with(Flac{}, [](Flac& f) {
             // Starts from a valid block and overwrites only the data length. The data begins 41
             // bytes in, and 0xFFFFFFF0 + 41 wraps to 25 in 32 bits, so a bounds test done in that
             // width would accept it. The block header stays true, which puts the failure inside
             // the picture.
             std::string p = picture_block(kCover);
             p.replace(p.size() - kCover.size() - 4, 4, be(0xFFFFFFF0, 4));
             f.extra_blocks = block(6, p);
         })),
         two, cover, kRead + "a FLAC picture block is damaged."},
        {"STREAMINFO not first", "flac", "fLaC" + block(4, comment_block({})) + block(0, streaminfo(44100, 2, 44100), true),
         two, "", kRead + "the FLAC file does not begin with exactly one STREAMINFO block."},
        {"STREAMINFO of the wrong size", "flac", "fLaC" + block(0, std::string(20, '\0'), true) + "\xFF\xF8", two, "",
         kRead + "the FLAC STREAMINFO block has an invalid size."},
        {"a thousand and more blocks", "flac",
         flac(with(Flac{}, [](Flac& f) {
             // Each is a valid, empty padding block of four bytes. With the three that flac()
             // writes itself the file has 1103, so only the limit on their number can refuse it.
             for (int i = 0; i < 1100; ++i) f.extra_blocks += block(1, "");
         })),
         two, "", kRead + "the FLAC file has more than 1024 metadata blocks."},
        // WAV
        {"good", "wav", wav({}), two, "", verified2},
        {"big-endian (RIFX)", "wav", wav(with(Wav{}, [](Wav& w) { w.big = true; })), two, "", verified2},
        {"with the sidecar", "wav", wav({}), two, cover, "sidecar verified"},
        {"an empty sidecar", "wav", wav({}), two, empty, "Album artwork sidecar is missing or empty"},
        {"24-bit", "wav", wav(with(Wav{}, [](Wav& w) { w.bits = 24; })), two, "",
         "Encoded codec mismatch: expected wav, got pcm_s24le"},
        {"mono", "wav", wav(with(Wav{}, [](Wav& w) { w.channels = 1; })), two, "",
         "Encoded channel count mismatch: expected stereo, got 1 channel(s)"},
        {"data cut to a quarter of its length", "wav", wav(with(Wav{}, [](Wav& w) { w.held = kSecond / 4; })), two, "",
         "Encoded duration mismatch: expected 1.000s, got 0.250s"},
        {"a tag missing", "wav", wav(with(Wav{}, [](Wav& w) { w.info = {{"INAM", "Song"}, {"ICRD", "2000"}}; })), two,
         "", missing_artist},
        {"a tag longer than its list", "wav", wav(with(Wav{}, [](Wav& w) {
             // The list's own size is right: 4 for "INFO", 4 for the ID, 4 for the size and 4 for
             // "abcd" make 16. Only the tag's length is false.
             w.list_override = "LIST" + le(16, 4) + "INFO" + "INAM" + le(0x7FFFFFFF, 4) + "abcd";
         })),
         two, "", kRead + "a WAV tag runs past the end of its list."},
        {"a chunk longer than the file", "wav",
         wav(with(Wav{}, [](Wav& w) { w.list_override = "LIST" + le(0xFFFFFFF0, 4) + "INFO"; })), two, "",
         kRead + "a WAV chunk runs past the end of the file."},
        {"no data chunk", "wav", wav({}).substr(0, wav({}).size() - kSecond - 8), two, "",
         kRead + "the WAV file has no data chunk."},
        {"not WAV", "wav", flac({}), two, "", kRead + "it is not a WAV file (it has no RIFF WAVE header)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + ": " + c.name);
        const std::string file = (tmp.path() / (std::string("t.") + c.format + ".part")).string();
        enctest::write_file(file, c.bytes);
        // Success and failure are compared with the same `result`, so a case that passes when it
        // should fail, or the reverse, shows up as a text mismatch. An exception that is no
        // kerv::IoError is not caught and fails the test.
        try {
            const auto check = verify_output_file(file, c.tags, c.format, kSecond, c.cover);
            EXPECT_EQ(c.cover.empty() ? check.status : check.artwork, c.result);
            EXPECT_EQ(check.method, std::string("in-process ") + (c.format == std::string("flac") ? "FLAC" : "WAV") +
                                        " reader");
        } catch (const kerv::IoError& e) {
            EXPECT_EQ(e.what(), c.result);
        }
    }
    // Checked after the loop, so it covers all the cases, those with a cover included.
    EXPECT_EQ(programs.ran(), "");
}

// What the reader reports of good files: ffmpeg's codec and tag names, the length, the pictures.
TEST(InProcessCheck, ReaderFacts) {
    using Tags = std::vector<std::pair<std::string, std::string>>;
    TempDir tmp;
    const std::string f = (tmp.path() / "a.flac").string();
    Flac spec;
    // 143325 samples / 44100 = 3.25, which a double holds exactly, so the duration can be compared
    // with equality.
    spec.samples = 3 * 44100 + 11025;
    // Mixed letter case shows that names are matched without regard to it; the last name has no
    // ffmpeg equivalent here and must come back unchanged.
    spec.comments = {"TRACKNUMBER=1/2", "DiscNumber=1", "DESCRIPTION=x", "MUSICBRAINZ_DISCID=d"};
    spec.pictures = {kCover};
    enctest::write_file(f, flac(spec));
    const file_header::HeaderFacts facts = file_header::read_header(f, "flac");
    EXPECT_EQ(facts.reader, "in-process FLAC reader");
    EXPECT_EQ(facts.codec, "flac");
    EXPECT_EQ(facts.sample_rate, 44100);
    EXPECT_EQ(facts.channels, 2);
    EXPECT_EQ(facts.bits_per_sample, 16);
    EXPECT_EQ(facts.duration, std::optional<double>(3.25));
    // Compared as a vector, so the order of the tags in the file has to be kept as well.
    EXPECT_EQ(facts.tags, (Tags{{"track", "1/2"}, {"disc", "1"}, {"comment", "x"}, {"MUSICBRAINZ_DISCID", "d"}}));
    ASSERT_EQ(facts.pictures.size(), 1u);
    EXPECT_EQ(facts.pictures[0].type, 3u);
    EXPECT_EQ(facts.pictures[0].mime, "image/png");
    EXPECT_EQ(facts.pictures[0].bytes, static_cast<int64_t>(kCover.size()));
    const std::string cover = (tmp.path() / "cover.png").string();
    enctest::write_file(cover, kCover);
    // The digest of the embedded picture and that of the cover file must agree, since this is how
    // equal artwork can be recognised without keeping the image.
    EXPECT_EQ(file_header::file_sha256(cover, 1000), std::make_pair(facts.pictures[0].sha256, static_cast<int64_t>(kCover.size())));

    const std::string w = (tmp.path() / "a.wav").string();
    Wav wspec;
    wspec.big = true;
    // Lengths are mixed on purpose: "T" needs no pad byte and "Al" does, so a reader that
    // mishandles padding would misread the next ID. IXYZ has no common name and keeps its ID.
    wspec.info = {{"INAM", "T"}, {"IPRD", "Al"}, {"IGNR", "G"}, {"ICRD", "2000"}, {"ISFT", "enc"}, {"IXYZ", "odd"}};
    enctest::write_file(w, wav(wspec));
    const file_header::HeaderFacts wf = file_header::read_header(w, "wav");
    EXPECT_EQ(wf.reader, "in-process WAV reader");
    EXPECT_EQ(wf.codec, "pcm_s16be");
    EXPECT_EQ(wf.duration, std::optional<double>(1.0));
    EXPECT_EQ(wf.tags, (Tags{{"title", "T"}, {"album", "Al"}, {"genre", "G"}, {"date", "2000"}, {"encoder", "enc"},
                             {"IXYZ", "odd"}}));
    EXPECT_TRUE(wf.pictures.empty());
}

// A file that is no regular file (a named pipe nobody writes, a link to a device) fails at once
// instead of blocking or reading without end.
TEST(InProcessCheck, NoRegularFileNeverBlocks) {
    TempDir tmp;
    const fs::path fifo = tmp.path() / "pipe.flac.part";
    // Opening a pipe for reading normally waits for a writer, and none ever comes, so a plain open
    // would hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = tmp.path() / "zero.wav.part";
    // The device never reaches an end of file. The link has to be judged by its target, not by its
    // own name or type.
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(io_error([&] { file_header::read_header(fifo.string(), "flac"); }), kRead + "it is not a regular file.");
    EXPECT_EQ(io_error([&] { file_header::read_header(zero.string(), "wav"); }), kRead + "it is not a regular file.");
    // Here the sentence differs from the reader's: verify_output_file reports a pipe as an output
    // that was not created.
    EXPECT_EQ(io_error([&] { verify_output_file(fifo.string(), {}, "flac", kSecond); }),
              "Encoded output file was not created: " + fifo.string());
    // file_sha256 signals the same refusal with an empty result, not with an exception, so callers
    // must test it before use.
    EXPECT_FALSE(file_header::file_sha256(fifo.string(), 100));
    EXPECT_FALSE(file_header::file_sha256(zero.string(), 100));
    // A path that does not exist is a kerv::OsError, kept apart from the "not a regular file"
    // refusal above.
    EXPECT_THROW(file_header::read_header((tmp.path() / "none").string(), "flac"), kerv::OsError);
}
