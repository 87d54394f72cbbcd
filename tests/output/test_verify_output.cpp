// The encoded-file check against stand-in ffprobe and ffmpeg programs that answer what the test
// scripts: the order of the checks, their sentences, the duration tolerance, the tag comparison,
// the cover, and the ffmpeg fallback.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "encode_test_util.h"
#include "output/verify_output.h"

using enctest::ProgramDir;
using nlohmann::json;
using verify_output::OutputCheck;
using verify_output::verify_output_file;
namespace fs = std::filesystem;
using enctest::io_error;

namespace {

// A file to check and a program folder whose ffprobe prints `probe` (and notes that it ran).
struct Probe {
    ProgramDir programs{true};
    TempDir tmp;
    // Declared after tmp because members are initialised in declaration order and the path is
    // built from tmp. The name keeps its mp3 ending when a test passes the format "ogg", so the
    // format argument, not the file name, decides which codec is expected.
    std::string file = (tmp.path() / "01 - Song.mp3.part").string();

    // The file must not be empty, since an empty one is refused before ffprobe starts. Its text is
    // 16 bytes long, which is the size GoodFileGivesTheRecord expects, so changing the text means
    // changing that test too.
    Probe() { enctest::write_file(file, "not really audio"); }

    // The JSON goes through a file that the script prints, so its quotes need no escaping for the
    // shell. A later call replaces both the file and the script, which lets one Probe give several
    // answers in turn.
    void answer(const json& probe) {
        enctest::write_file(tmp.path() / "probe.json", probe.dump());
        programs.script("ffprobe", "echo ran >> \"" + (tmp.path() / "ran").string() + "\"\n/bin/cat \"" +
                                       (tmp.path() / "probe.json").string() + "\"\n");
    }
    // Installs the body as it stands, without the line that leaves the "ran" marker, so ran() says
    // nothing about a script set this way.
    void script(const std::string& body) { programs.script("ffprobe", body); }
    bool ran() const { return enctest::exists(tmp.path() / "ran"); }
};

// ffprobe's answer for a good file of `seconds` with `tags` in the container.
json good(const char* codec = "mp3", json duration = "20.000000", json tags = json::object()) {
    // The innermost pairs form one stream object and the brace around them makes the array holding
    // it, so tests can reach it as ["streams"][0] or push a second stream. As in ffprobe's own
    // JSON, the sample rate is text while the channel count is a number.
    return {{"streams", {{{"codec_type", "audio"}, {"codec_name", codec}, {"sample_rate", "44100"}, {"channels", 2}}}},
            {"format", {{"duration", duration}, {"tags", tags}}}};
}

// PCM bytes of 20 s of CD audio: 44100 samples a second times 4 bytes for a stereo 16-bit sample
// is 176400 bytes a second, so 3528000 bytes in all. The check turns this back into the expected
// 20.000 s.
constexpr int64_t k20s = 20 * 176400;

}  // namespace

TEST(VerifyOutput, MissingOrEmptyFileStartsNoProgram) {
    Probe p;
    p.answer(good());
    const std::string missing = (p.tmp.path() / "none.part").string();
    EXPECT_EQ(io_error([&] { verify_output_file(missing, {}, "mp3 (320)", k20s); }),
              "Encoded output file was not created: " + missing);
    // A folder exists but is no regular file, and it gets the same sentence as a path that does
    // not exist.
    EXPECT_EQ(io_error([&] { verify_output_file(p.tmp.path().string(), {}, "mp3 (320)", k20s); }),
              "Encoded output file was not created: " + p.tmp.path().string());
    enctest::write_file(p.file, "");
    EXPECT_EQ(io_error([&] { verify_output_file(p.file, {}, "mp3 (320)", k20s); }), "Encoded output file is empty: " + p.file);
    // One look at the end covers all three calls, because the marker is only ever appended to: had
    // any of them started ffprobe, the file would be there.
    EXPECT_FALSE(p.ran());
}

TEST(VerifyOutput, GoodFileGivesTheRecord) {
    Probe p;
    // The codec and the tag names come in capitals and the title has blanks around it. The record
    // must still show "mp3" and two matching tags, so names are compared without regard to case
    // and values without their outer blanks. The empty album is not expected, which makes the
    // count 2 and not 3.
    p.answer(good("MP3", "20.000000", {{"TITLE", " Song "}, {"ARTIST", "Band"}}));
    const OutputCheck c = verify_output_file(p.file, {{"title", "Song"}, {"artist", "Band "}, {"album", ""}}, "mp3 (320)", k20s);
    EXPECT_EQ(c.status, "VERIFIED: codec, audio format, duration and 2 tag(s)");
    EXPECT_EQ(c.method, "ffprobe");
    EXPECT_EQ(c.size, 16);
    EXPECT_EQ(c.duration, std::optional<double>(20.0));
    EXPECT_EQ(c.codec, "mp3");
    EXPECT_EQ(c.sample_rate, std::optional<int64_t>(44100));
    EXPECT_EQ(c.channels, std::optional<int64_t>(2));
    EXPECT_EQ(c.tags_checked, 2);
    EXPECT_EQ(c.tags_verified, 2);
    EXPECT_EQ(c.artwork, "not expected");
    EXPECT_TRUE(c.warnings.empty());
    // Comparing the dumped text pins the order of the keys as well as their values. The decoder,
    // the decoded sample count and the file digest do not appear, as no accepted audio was given
    // and nothing was decoded.
    EXPECT_EQ(verify_output::to_json(c).dump(),
              R"j({"status":"VERIFIED: codec, audio format, duration and 2 tag(s)","method":"ffprobe","size":16,)j"
              R"j("duration":20.0,"codec":"mp3","sample_rate":44100,"channels":2,"tags_checked":2,)j"
              R"j("tags_verified":2,"artwork":"not expected","warnings":[]})j");
}

// Each answer is wrong in a way that an earlier check lets through, so the sentence shows which
// check spoke first. The stream that is both 48 kHz and mono must be reported for its rate. The
// last row is 0.6 s too long, beyond the 0.5 s allowed for 20 s.
TEST(VerifyOutput, ProbeFailuresInCheckOrder) {
    struct Case {
        const char* name;
        json probe;
        const char* format;
        std::string message;
    } cases[] = {
        {"no audio stream", {{"streams", {{{"codec_type", "video"}}}}}, "mp3 (320)", "Encoded output contains no audio stream"},
        {"no streams at all", {{"format", json::object()}}, "mp3 (320)", "Encoded output contains no audio stream"},
        {"opus in ogg", good("opus"), "ogg", "Encoded codec mismatch: expected ogg, got opus"},
        {"no codec name", good(""), "mp3 (128)", "Encoded codec mismatch: expected mp3, got unknown"},
        {"mono",
         {{"streams", {{{"codec_type", "audio"}, {"codec_name", "mp3"}, {"sample_rate", "44100"}, {"channels", 1}}}}},
         "mp3 (320)", "Encoded channel count mismatch: expected stereo, got 1 channel(s)"},
        {"48 kHz and mono: the rate is checked first",
         {{"streams", {{{"codec_type", "audio"}, {"codec_name", "mp3"}, {"sample_rate", "48000"}, {"channels", 1}}}}},
         "mp3 (320)", "Encoded sample rate mismatch: expected 44100 Hz, got 48000"},
        {"no rate", {{"streams", {{{"codec_type", "audio"}, {"codec_name", "mp3"}, {"channels", 2}}}}}, "mp3 (320)",
         "Encoded sample rate mismatch: expected 44100 Hz, got 0"},
        {"too long", good("mp3", "20.600"), "mp3 (320)", "Encoded duration mismatch: expected 20.000s, got 20.600s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        p.answer(c.probe);
        EXPECT_EQ(io_error([&] { verify_output_file(p.file, {}, c.format, k20s); }), c.message);
    }
    // An Ogg Vorbis file whose codec reads in capitals passes.
    Probe p;
    p.answer(good("Vorbis"));
    // The format is called "ogg" but the codec it requires is "vorbis", which is why Opus in an
    // Ogg container fails above. The record keeps the lower-case name.
    EXPECT_EQ(verify_output_file(p.file, {}, "ogg", k20s).codec, "vorbis");
}

TEST(VerifyOutput, ProbeProgramFailures) {
    struct Case {
        const char* name;
        std::string script;
        std::string message;
    } cases[] = {
        {"error text", "echo '  x.part: Invalid data found when processing input \n' >&2\nexit 1\n",
         "ffprobe could not reopen encoded file: x.part: Invalid data found when processing input"},
        {"silent failure", "exit 1\n", "ffprobe could not reopen encoded file: unknown error"},
        {"not JSON", "echo '{\"streams\": ['\n", "ffprobe returned invalid output: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        p.script(c.script);
        const std::string msg = io_error([&] { verify_output_file(p.file, {}, "mp3 (320)", k20s); });
        // Only the start is compared, because the JSON row's sentence goes on with the parser's
        // own detail. The next line makes sure that this detail does not carry the JSON library's
        // exception tag into the message.
        EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << msg;
        EXPECT_EQ(msg.find("json.exception"), std::string::npos);
    }
    // A hanging ffprobe is stopped at its time-out.
    Probe p;
    // exec turns the shell into the sleep itself, so stopping the process stops the sleep. Without
    // it a child could live on and hold the output pipes open after the shell was gone.
    p.script("exec /bin/sleep 600\n");
    EXPECT_EQ(io_error([&] {
                  // Both time-outs are cut to half a second to keep the test short. The time-out
                  // is then reported in the same sentence as any other probe failure, with 500 ms
                  // written as "0.5 seconds".
                  verify_output_file(p.file, {}, "mp3 (320)", k20s, std::nullopt,
                                     {std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
              }),
              "ffprobe could not reopen encoded file: ffprobe did not finish within 0.5 seconds.");
    // A rate that is no whole number is a value error, not a verdict.
    p.answer({{"streams", {{{"codec_type", "audio"}, {"codec_name", "mp3"}, {"sample_rate", "44.1k"}}}}});
    // The whole text must be a number: reading only its leading digits would give 44 and end in a
    // sample rate mismatch. The exception type matters, since the verdicts on a file are IoError.
    EXPECT_THROW(verify_output_file(p.file, {}, "mp3 (320)", k20s), std::invalid_argument);
}

TEST(VerifyOutput, DurationTolerance) {
    struct Case {
        // The expected length is these bytes divided by 176400, so 105840000 bytes are 600 s. The
        // rows fit a tolerance of 0.2 % of that length but at least 0.5 s: 600 s allows 1.2 s, and
        // the two rules meet at 250 s.
        int64_t pcm_bytes;
        json format_duration;
        // Used only when the container gives no duration or an empty one. With none, the stream's
        // 99.0 fails against 20 s; with "N/A" in the container the same 99.0 is not looked at and
        // the file passes.
        json stream_duration;
        bool passes;
    } cases[] = {
        // 10 minutes: 1.2 s either way, exactly 1.2 s included.
        {105840000, "601.200000", nullptr, true},
        {105840000, "598.800000", nullptr, true},
        {105840000, "601.210000", nullptr, false},
        // 250 s and less: 0.5 s.
        {250 * 176400, "250.500000", nullptr, true},
        {250 * 176400, "250.510000", nullptr, false},
        {10 * 176400, "9.500", nullptr, true},
        // Nothing readable: no duration check.
        {k20s, "N/A", nullptr, true},
        {k20s, "", nullptr, true},
        {k20s, nullptr, nullptr, true},
        {k20s, "soon", nullptr, true},
        {k20s, "N/A", "99.0", true},  // "N/A" in the container wins over the stream
        {k20s, nullptr, "99.0", false},
        {k20s, "", "20.1", true},
        {k20s, 20.4, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format_duration.dump() + " / " + c.stream_duration.dump() + " for " +
                     std::to_string(c.pcm_bytes));
        Probe p;
        json probe = good();
        // A null in the table means that the key is absent from the answer, not that it is present
        // with a JSON null.
        if (c.format_duration.is_null()) probe["format"].erase("duration");
        else probe["format"]["duration"] = c.format_duration;
        if (!c.stream_duration.is_null()) probe["streams"][0]["duration"] = c.stream_duration;
        p.answer(probe);
        if (c.passes) {
            EXPECT_NO_THROW(verify_output_file(p.file, {}, "mp3 (320)", c.pcm_bytes));
        } else {
            // Finding the text at position 0 is a test of how the sentence starts; the seconds
            // after it differ from row to row and are left out.
            EXPECT_EQ(io_error([&] { verify_output_file(p.file, {}, "mp3 (320)", c.pcm_bytes); }).rfind(
                          "Encoded duration mismatch: expected ", 0),
                      0u);
        }
    }
}

TEST(VerifyOutput, TagComparison) {
    Probe p;
    json probe = good("mp3", "20.0", {{"ALBUM_ARTIST", "AA"}, {"title", "Container"}, {"Genre", "rock"}});
    probe["streams"][0]["tags"] = {{"TITLE", "Stream"}};  // the stream's tag wins
    p.answer(probe);
    // The container's ALBUM_ARTIST answers for album_artist, and the title must match "Stream"
    // once trimmed. Were the container's title used instead, the call would throw and no count
    // would come back.
    EXPECT_EQ(verify_output_file(p.file, {{"album_artist", "AA"}, {"title", " Stream "}}, "mp3 (320)", k20s).tags_verified,
              2);

    // Two missing, one wrong (letter case counts), in one sentence.
    const std::string msg = io_error([&] {
        // The title is right and so goes unmentioned. Genre is found under the name "Genre", which
        // shows that letter case is ignored in names but counts in values. All faults are gathered
        // before the check throws, so one run names every tag concerned.
        verify_output_file(p.file, {{"title", "Stream"}, {"artist", "X"}, {"genre", "Rock"}, {"isrc", "Y"}}, "mp3 (320)",
                           k20s);
    });
    EXPECT_EQ(msg,
              "Encoded metadata verification failed: missing tags: artist, isrc; incorrect tags: genre (wanted "
              "'Rock', got 'rock')");

    // WAV compares title, artist, album, genre and date only; empty values are not expected.
    using Tags = std::vector<std::pair<std::string, std::string>>;
    // This JSON type sorts its keys, so album comes first in the object. The expected list still
    // starts with title and artist, which means the order comes from the function and not from the
    // input. The genre's outer blanks are gone from the result.
    const json all = {{"title", "T"}, {"artist", "A"}, {"album", "B"}, {"album_artist", "C"}, {"track", "1/2"},
                      {"genre", " G "}, {"date", "2000"}, {"isrc", "Y"}, {"kerv_pre_emphasis", "1"}};
    EXPECT_EQ(verify_output::_expected_tags_for_format(all, "wav"),
              (Tags{{"title", "T"}, {"artist", "A"}, {"album", "B"}, {"genre", "G"}, {"date", "2000"}}));
    // Nine tags go in and eight remain: kerv_pre_emphasis is left out even for a format that
    // compares the full set.
    EXPECT_EQ(verify_output::_expected_tags_for_format(all, "ogg").size(), 8u);
    // An empty text and a null both count as nothing to expect. The file still holds the album
    // artist, title and genre set above, so tags that were not asked for do not make it fail.
    const OutputCheck none = verify_output_file(p.file, {{"title", ""}, {"artist", nullptr}}, "mp3 (320)", k20s);
    EXPECT_EQ(none.tags_checked, 0);
    EXPECT_EQ(none.status, "VERIFIED: codec, audio format, duration and 0 tag(s)");
    // kerv_pre_emphasis and the encoder tags are never compared.
    EXPECT_EQ(verify_output_file(p.file, {{"kerv_pre_emphasis", "1"}, {"encoder", "x"}}, "mp3 (320)", k20s).tags_checked, 0);
}

TEST(VerifyOutput, CoverChecks) {
    TempDir tmp;
    const std::string cover = (tmp.path() / "cover.jpg").string();
    const std::string empty = (tmp.path() / "empty.jpg").string();
    // Four bytes of text are enough for the sidecar to pass: it has to exist and hold something,
    // but it is not opened as a picture.
    enctest::write_file(cover, "jpeg");
    enctest::write_file(empty, "");
    json with_picture = good();
    with_picture["streams"].push_back({{"codec_type", "video"}, {"disposition", {{"attached_pic", 1}}}});
    json picture_not_attached = good();
    // A video stream alone is not a cover; its attached_pic flag must be 1.
    picture_not_attached["streams"].push_back({{"codec_type", "video"}, {"disposition", {{"attached_pic", 0}}}});
    const std::string no_picture = "Embedded album artwork was requested but no attached picture was found";
    struct Case {
        const char* format;
        json probe;
        std::string artwork;
        std::string result;  // the artwork text, or the failure
    } cases[] = {
        {"mp3 (320)", with_picture, cover, "embedded + sidecar verified"},
        {"mp3 (128)", good(), cover, no_picture},
        {"mp3 (320)", picture_not_attached, cover, no_picture},
        {"ogg", with_picture, cover, "embedded + sidecar verified"},
        {"ogg", good(), cover, no_picture},
        {"mp3 (320)", with_picture, empty, "Album artwork sidecar is missing or empty"},
        {"ogg", with_picture, (tmp.path() / "none.jpg").string(), "Album artwork sidecar is missing or empty"},
        {"mp3 (128)", good(), "", "not expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.artwork);
        Probe p;
        json probe = c.probe;
        // good() names the codec mp3, and with that the Ogg rows would report a codec mismatch in
        // place of the cover result they are about.
        if (std::string(c.format) == "ogg") probe["streams"][0]["codec_name"] = "vorbis";
        p.answer(probe);
        // One column holds the expected text of either outcome. Success texts and failure texts
        // differ, so a call that returns where it should throw, or the reverse, fails the
        // comparison. An exception of another type leaves the test and fails it.
        try {
            EXPECT_EQ(verify_output_file(p.file, {}, c.format, k20s, c.artwork).artwork, c.result);
        } catch (const kerv::IoError& e) {
            EXPECT_EQ(e.what(), c.result);
        }
    }
}

namespace {

// No ffprobe anywhere; ffmpeg is a script that decodes (exit `decode_exit` with `decode_err`) and
// dumps `dump` (or fails the dump when it is empty).
struct Fallback {
    ProgramDir programs{true};
    TempDir tmp;
    std::string file = (tmp.path() / "t.mp3.part").string();
    // The audio file holds one byte because an empty one would be refused before ffmpeg runs.
    // decode_err is pasted between single quotes in the script, so it must not contain a single
    // quote itself; line breaks are fine.
    Fallback(const std::string& dump, int decode_exit = 0, const std::string& decode_err = "") {
        enctest::write_file(file, "x");
        enctest::write_file(tmp.path() / "dump", dump);
        // Every run first appends its arguments as one line, so args() gives the commands in the
        // order they ran. A command mentioning ffmetadata is the tag dump and prints the dump
        // file, or exits 1 if that is empty; any other command counts as the decode.
        programs.script("ffmpeg", "echo \"$*\" >> \"" + (tmp.path() / "args").string() +
                                      "\"\n"
                                      "case \"$*\" in\n"
                                      "*ffmetadata*) [ -s \"" +
                                      (tmp.path() / "dump").string() + "\" ] || exit 1; /bin/cat \"" +
                                      (tmp.path() / "dump").string() +
                                      "\";;\n"
                                      "*) printf '%s' '" +
                                      decode_err + "' >&2; exit " + std::to_string(decode_exit) + ";;\nesac\n");
    }
    std::string args() const { return enctest::read_file(tmp.path() / "args"); }
};

}  // namespace

TEST(VerifyFallback, StatusAndMessages) {
    const json tags = {{"title", "A=B"}, {"artist", "X"}, {"album", "Y"}};
    {
        // The file text has a backslash before the second equals sign, as ffmetadata escapes it,
        // and the tag must read back as A=B.
        Fallback f(";FFMETADATA1\ntitle=A\\=B\nartist=X\nalbum=Y\n");
        const OutputCheck c = verify_output_file(f.file, tags, "mp3 (320)", k20s);
        EXPECT_EQ(c.method, "ffmpeg fallback");
        EXPECT_EQ(c.status, "VERIFIED: full decode and 3 tag(s)");
        EXPECT_FALSE(c.duration.has_value());
        EXPECT_FALSE(c.sample_rate.has_value());
        EXPECT_TRUE(c.codec.empty());
        const std::string file_arg = f.file;
        // Two runs in a fixed order: a decode of the first audio stream with its output thrown
        // away, then the tag dump. With no probe answer the duration, rate and codec of the record
        // stay unset.
        EXPECT_EQ(f.args(), "-hide_banner -loglevel error -i " + file_arg + " -map 0:a:0 -f null -\n" +
                                "-hide_banner -loglevel error -i " + file_arg +
                                " -map_metadata 0 -f ffmetadata -\n");
    }
    {
        // A failed dump: a warning, no tags, and the limited-inspection note.
        Fallback f("");
        // A dump that fails costs only the tag comparison. The decode has already succeeded, so
        // the file passes with a warning and a status that claims no tags.
        const OutputCheck c = verify_output_file(f.file, tags, "mp3 (320)", k20s);
        EXPECT_EQ(c.tags_verified, 0);
        EXPECT_EQ(c.warnings, std::vector<std::string>{"text tags could not be independently inspected"});
        EXPECT_EQ(c.status, "VERIFIED: full decode (limited inspection)");
    }
    {
        // Here the equals sign in the title is not escaped; the line is split at the first one, so
        // the value is still A=B and only the artist differs. Unlike the ffprobe path, this
        // sentence gives names without values.
        Fallback f(";FFMETADATA1\ntitle=A=B\nartist=Z\nalbum=Y\n");
        EXPECT_EQ(io_error([&] { verify_output_file(f.file, tags, "mp3 (320)", k20s); }),
                  "Encoded metadata verification failed (ffmpeg fallback): ; incorrect artist");
    }
    {
        Fallback f(";FFMETADATA1\ntitle=A=B\n");
        EXPECT_EQ(io_error([&] { verify_output_file(f.file, tags, "mp3 (320)", k20s); }),
                  "Encoded metadata verification failed (ffmpeg fallback): missing artist, album");
    }
    {
        // The dump is empty as well, yet the sentence is about the decode, which is run first and
        // ends the check. The blanks and the line break around ffmpeg's text are trimmed.
        Fallback f("", 1, "  t.mp3.part: corrupt frame \n");
        EXPECT_EQ(io_error([&] { verify_output_file(f.file, tags, "mp3 (320)", k20s); }),
                  "Encoded file failed full decode verification: t.mp3.part: corrupt frame");
    }
    {
        Fallback f("", 1);
        EXPECT_EQ(io_error([&] { verify_output_file(f.file, tags, "mp3 (320)", k20s); }),
                  "Encoded file failed full decode verification: unknown ffmpeg error");
    }
    {
        // Ogg Vorbis: the dump is of the audio stream's tags.
        Fallback f(";FFMETADATA1\ntitle=A\\=B\n");
        // The MP3 dump above asks for the tags of the whole file with "-map_metadata 0"; Ogg
        // Vorbis keeps its comments with the stream, so the command has to name that stream.
        verify_output_file(f.file, {{"title", "A=B"}}, "ogg", k20s);
        EXPECT_NE(f.args().find("-map_metadata 0:s:a:0 -f ffmetadata"), std::string::npos);
    }
    {
        TempDir tmp;
        enctest::write_file(tmp.path() / "empty.png", "");
        // The header alone makes the dump non-empty and so successful, and no tags are expected.
        // That leaves the empty sidecar as the one thing that can fail.
        Fallback f(";FFMETADATA1\n");
        EXPECT_EQ(io_error([&] { verify_output_file(f.file, {}, "mp3 (128)", k20s, (tmp.path() / "empty.png").string()); }),
                  "Album artwork sidecar is missing or empty");
    }
}

TEST(VerifyHelpers, ParseFfmetadata) {
    using Tags = std::vector<std::pair<std::string, std::string>>;
    // Lines starting with # or ; are skipped even when they contain an equals sign, and a section
    // heading does not stop the reading. A backslash at a line's end carries the value on to the
    // next line. The later TITLE replaces the value but keeps the first one's place in the list.
    // The byte FF is not valid UTF-8 and becomes U+FFFD.
    EXPECT_EQ(verify_output::_parse_ffmetadata(";FFMETADATA1\n"
                                               "title=a\\=b\\;c\\#d\\\\e\n"
                                               "# comment=no\n"
                                               "; also=no\n"
                                               "[CHAPTER]\n"
                                               "no equals sign\n"
                                               "  Album_Artist  =  spaced  \n"
                                               "album=two\\\nlines\n"
                                               "TITLE=later wins\n"
                                               "genre=\xff\n"),
              (Tags{{"title", "later wins"}, {"albumartist", "spaced"}, {"album", "two\nlines"}, {"genre", "\xEF\xBF\xBD"}}));
}

TEST(VerifyHelpers, NormalKeyCompareAndQuotedForm) {
    for (const char* k : {"album_artist", "ALBUM_ARTIST", "albumartist", "Album Artist", "album-artist"})
        EXPECT_EQ(verify_output::_normal_tag_key(k), "albumartist");
    // Blanks, underscores and hyphens are dropped and letters lowered, but digits stay, so
    // numbered tags remain distinct.
    EXPECT_EQ(verify_output::_normal_tag_key("MusicBrainz Disc Id 2"), "musicbrainzdiscid2");
    EXPECT_TRUE(verify_output::_compare_tag("  x ", "x\t"));
    EXPECT_FALSE(verify_output::_compare_tag("x", "X"));

    struct Case {
        // Single quotes are the default; double quotes are used when the text has a single quote
        // and no double one, and with both the single quote is escaped. Unprintable characters are
        // escaped by code point, not by UTF-8 byte: C2 A0 is U+00A0 and gives \xa0, larger ones
        // take four or eight hex digits. Printable characters such as é pass unchanged.
        std::string text, quoted;
    } cases[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {"\x01", "'\\x01'"},
        {"\xC2\xA0", "'\\xa0'"},               // no-break space
        {"\xE2\x80\xA8", "'\\u2028'"},         // line separator
        {"\xE2\x80\x8B", "'\\u200b'"},         // zero-width space (a format character)
        {"caf\xC3\xA9 \xE6\x97\xA5", "'caf\xC3\xA9 \xE6\x97\xA5'"},
        {"\xF3\xA0\x80\x81", "'\\U000e0001'"},  // a tag character
    };
    for (const auto& c : cases) EXPECT_EQ(verify_output::quoted_form(c.text), c.quoted) << c.text;
}
