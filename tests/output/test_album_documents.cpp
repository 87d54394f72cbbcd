// The cue sheet and the disc archaeology report: cue times and cue values, the golden texts of a
// small virtual disc (pre-emphasis, ISRC, UPC, an INDEX 00 pregap, hidden audio and a data
// track), an independent cue reader (cuetools) reading the sheet back, and outside text that must
// never break a line.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cd/cd_test_util.h"
#include "cd/kerv_disc.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "g_state.h"
#include "output/archaeology.h"
#include "output/cue_sheet.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::pair<std::string, std::string> kDrive{"KERV", "VIRTUAL CD"};

class CueSheet : public GStateTest {};
class DiscArchaeology : public GStateTest {};
class AlbumDocumentsGolden : public GStateTest {};

fs::path fixtures() { return KERV_TEST_FIXTURES_DIR; }

// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The lines of a document written with a byte-order mark and CR LF line ends. Fails the test
// when the mark is missing, the text does not end in CR LF, or a CR or LF stands alone.
std::vector<std::string> crlf_lines(const std::string& file) {
    std::vector<std::string> lines;
    EXPECT_TRUE(file.starts_with(kBom)) << "no byte-order mark";
    EXPECT_TRUE(file.ends_with("\r\n")) << "no CR LF after the last line";
    std::string body = file.starts_with(kBom) ? file.substr(kBom.size()) : file;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = body.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        lines.push_back(body.substr(start, end - start));
        start = end + 2;
    }
    for (const std::string& line : lines)
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a lone line-end character in: " << line;
    return lines;
}

std::string read(const fs::path& p) { return kerv::fsutil::read_file(p); }

ordered_json result(const fs::path& path, const std::string& title) {
    return ordered_json{{"track", 0}, {"title", title}, {"path", path.string()}};
}

wxg::TrackRecord record(int track_index, const std::string& artist) {
    return wxg::TrackRecord{{"track_index", track_index}, {"artist", artist}};
}

std::optional<fs::path> cuetools(const char* name) { return kerv_process::find_program(name); }

}  // namespace

// ---- Cue time and cue values ----

TEST(CueTime, RoundsToTheNearestFrameWithHalvesToTheEvenFrame) {
    struct Case {
        json bytes;
        std::string expected;
    } cases[] = {
        {0, "00:00:00"},
        {2352, "00:00:01"},
        {176400, "00:01:00"},
        {1176, "00:00:00"},   // half a frame: to the even frame 0
        {3528, "00:00:02"},   // one and a half: to the even frame 2
        {5880, "00:00:02"},   // two and a half: to 2 again
        {1177, "00:00:01"},
        {-2352, "00:00:00"},
        {352800, "00:02:00"},
        {(4500 - 1) * 2352, "00:59:74"},
        {std::int64_t{100} * 4500 * 2352, "100:00:00"},
        {"352800", "00:02:00"},
        {" 2352 ", "00:00:01"},
        {"1.5e3", "00:00:01"},
        {"+2352", "00:00:01"},
        {2352.0, "00:00:01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.dump());
        EXPECT_EQ(cue_sheet::_cue_time_from_bytes(c.bytes), c.expected);
    }
}

TEST(CueTime, AValueThatIsNotAFiniteNumberIsAnError) {
    for (const json& bad : {json("abc"), json(""), json("0x10"), json("1e400"), json("nan"), json(nullptr),
                            json::array(), json::object(), json(1e300)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(cue_sheet::_cue_time_from_bytes(bad), std::invalid_argument);
    }
}

TEST(CueEscape, QuotesControlsAndLineEndsNeverBreakALine) {
    struct Case {
        json value;
        std::string expected;
    } cases[] = {
        {"Plain", "Plain"},
        {nullptr, ""},
        {7, "7"},
        {"Say \"Hi\"", "Say 'Hi'"},
        {"Line one\r\nLine two", "Line one__Line two"},
        {"a\nb\rc\td\x01" "e\x7f", "a_b_c_d_e_"},
        {"next\xC2\x85line", "next_line"},                  // U+0085, a C1 control
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep_par_"},     // line and paragraph separators
        {"Bj\xC3\xB6rk \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xB5", "Bj\xC3\xB6rk \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xB5"},
        {"bad \xFF", "bad \xEF\xBF\xBD"},
        {"AC\\DC", "AC\\DC"},                               // a backslash inside stays
        {"Ends in \\", "Ends in _"},                        // one at the end would escape the quote
        {"\xE2\x80\x9C" "curly\xE2\x80\x9D", "\xE2\x80\x9C" "curly\xE2\x80\x9D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(cue_sheet::_cue_escape(c.value), c.expected);
    }
}

// ---- The golden texts of a virtual disc ----

namespace {

// A small mixed-mode disc: 2 s of hidden audio before track 1 (ISRC), track 2 recorded with
// pre-emphasis behind a 2 s INDEX 00 pregap and with an INDEX 02, track 3 plain, then a data
// track; UPC and CD-Text. Without `gaps`, the same disc with neither the hidden audio nor the
// INDEX 00 pregap.
discmaker::DiscSpec archaeology_disc(bool gaps = true) {
    discmaker::DiscSpec spec;
    spec.name = "archaeology";
    spec.catalog = "0724384260927";
    spec.title = "Album";
    spec.performer = "Band";
    spec.hidden_audio_sectors = gaps ? 150 : 0;
    spec.tracks = {discmaker::audio_track(300), discmaker::audio_track(300, gaps ? 150 : 0),
                   discmaker::audio_track(225), discmaker::audio_track(300)};
    spec.tracks[0].isrc = "USABC9900001";
    spec.tracks[0].title = "One";
    spec.tracks[1].pre_emphasis = true;
    spec.tracks[1].extra_indexes = {75};
    spec.tracks[1].isrc = "USABC9900002";
    spec.tracks[3].data = true;
    return spec;
}

struct Documents {
    std::string cue, report;
    fs::path cue_path, report_path;
};

// Inspects the disc in virtual drive 0 as the rip worker does and writes both documents for a
// rip of its three audio tracks into `album`, with the hidden audio kept when `hidden`.
Documents write_documents(const fs::path& album, bool hidden = true) {
    g.disctitle = "Archaeology \"Live\" \xC3\xA0 Caf\xC3\xA9";
    g.discartist = "Band";
    g.musicbrainz_discid = "lwHl8fGzJyLXQR33ug60E8jhf4k-";
    g.tracks = {record(0, "Band"), record(1, "Bj\xC3\xB6rk & \"Guests\""), record(2, "")};
    // The lengths of the track files, as the drive refresh records them.
    for (DWORD i = 0; i < 3; ++i) g.tracks[i]["length_bytes"] = pycda::get().GetTrackLength(0, i);
    g.disc_features = kerv_disc::inspect_disc_features(0, g.tracks).to_json();

    fs::create_directories(album / "Hidden audio");
    fs::create_directories(album / "Playback - de-emphasized");
    g.htoa_report = ordered_json{{"status", "verified-audio"},
                                 {"path", (album / "Hidden audio" / "00 - Hidden track before Track 1.flac").string()},
                                 {"bytes", 352800},
                                 {"crc32", "1A2B3C4D"},
                                 {"sha256", std::string(64, 'a')},
                                 {"analysis", {{"active", true}, {"peak", 12000}, {"rms", 3456.789}, {"nonzero_samples", 176000}}},
                                 {"c2_supported", true},
                                 {"c2_error_frames", 0}};
    if (!hidden) g.htoa_report = ordered_json{{"status", "not-present"}};
    g.deemphasis_report = ordered_json{
        {"status", "created"},
        {"files", ordered_json::array({{{"track", 2},
                                        {"path", (album / "Playback - de-emphasized" / "02 - Two - de-emphasized.flac").string()},
                                        {"sha256", std::string(64, 'b')}}})},
        {"failures", ordered_json::array()}};
    const std::vector<ordered_json> results = {
        result(album / "01 - One.flac", "One"),
        result(album / "02 - Two.flac", "Two \"Live\"\r\nTake 2"),
        result(album / "03 - Caf\xC3\xA9.flac", "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC"),
    };
    Documents d;
    const auto cue = cue_sheet::write_cue_sheet(album, results, *g.disc_features, *g.htoa_report);
    EXPECT_TRUE(cue.has_value());
    if (!cue) return d;
    d.cue_path = *cue;
    d.report_path = disc_archaeology::write_disc_archaeology_report(album, *g.disc_features, *g.htoa_report,
                                                                    *g.deemphasis_report, kDrive);
    d.cue = read(d.cue_path);
    d.report = read(d.report_path);
    return d;
}

}  // namespace

TEST_F(AlbumDocumentsGolden, VirtualDiscGivesTheExpectedCueSheetAndReport) {
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    cdtest::one_drive(v, archaeology_disc());
    TempDir dir;
    const fs::path album = dir.path() / "Band" / "Album";
    const Documents d = write_documents(album);
    ASSERT_FALSE(d.cue.empty());

    EXPECT_EQ(d.cue_path, album / "Kerv CD Rip.cue");
    EXPECT_EQ(d.report_path, album / "Kerv Disc Archaeology.txt");
    crlf_lines(d.cue);
    crlf_lines(d.report);

    // The golden files hold the album folder as @ALBUM@.
    const std::string cue = replace_all(d.cue, album.string(), "@ALBUM@");
    const std::string report = replace_all(d.report, album.string(), "@ALBUM@");
    if (std::getenv("KERV_WRITE_GOLDEN")) {
        kerv::fsutil::atomic_write(fixtures() / "album-documents" / "virtual-disc.cue", cue, false);
        kerv::fsutil::atomic_write(fixtures() / "album-documents" / "virtual-disc-archaeology.txt", report, false);
    }
    EXPECT_EQ(cue, read(fixtures() / "album-documents" / "virtual-disc.cue"));
    EXPECT_EQ(report, read(fixtures() / "album-documents" / "virtual-disc-archaeology.txt"));
}

// ---- An independent cue reader ----

namespace {

// cuetools knows no byte-order mark: it reads the sheet from its first "REM" on.
fs::path without_bom(const fs::path& cue, const fs::path& dir) {
    const std::string text = read(cue);
    const fs::path out = dir / "sheet.cue";
    kerv::fsutil::atomic_write(out, text.starts_with(kBom) ? text.substr(kBom.size()) : text, false);
    return out;
}

// cueprint's reading of a sheet: the number of tracks, then "number|title|performer" per track.
std::string cueprint(const fs::path& cue) {
    const auto program = cuetools("cueprint");
    const kerv_process::RunResult r = kerv_process::run(
        {program->string(), "-i", "cue", "-d", "%N\\n", "-t", "%n|%t|%p\\n", cue.string()});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    return r.stdout_text;
}

}  // namespace

// cuetools cannot hold a track whose indexes lie in two files, so it reads the disc without gaps;
// the gaps are read back by IndexPositionsAreTheDiscs and CuebreakpointsFindsTheGapWhereTheDiscHasIt.
TEST_F(AlbumDocumentsGolden, CuetoolsReadsTheSheetBackToTheSameTracksAndTimes) {
    if (!cuetools("cueprint") || !cuetools("cueconvert"))
        GTEST_SKIP() << "cueprint/cueconvert (Debian package cuetools, installed by scripts/setup) not found";
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    cdtest::one_drive(v, archaeology_disc(false));
    TempDir dir;
    const Documents d = write_documents(dir.path() / "Album", false);
    ASSERT_FALSE(d.cue.empty());
    const fs::path sheet = without_bom(d.cue_path, dir.path());

    EXPECT_EQ(cueprint(sheet),
              "3\n"
              "1|One|Band\n"
              "2|Two 'Live'__Take 2|Bj\xC3\xB6rk & 'Guests'\n"
              "3|Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC|Band\n");

    // cueconvert writes the sheet it parsed back out: files, flags and index times.
    const kerv_process::RunResult r =
        kerv_process::run({cuetools("cueconvert")->string(), "-i", "cue", "-o", "cue", sheet.string()});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.stdout_text,
              "TITLE \"Archaeology 'Live' \xC3\xA0 Caf\xC3\xA9\"\n"
              "PERFORMER \"Band\"\n"
              "\n"
              "FILE \"01 - One.flac\" WAVE\n"
              "TRACK 01 AUDIO\n"
              "TITLE \"One\"\n"
              "PERFORMER \"Band\"\n"
              "INDEX 01 00:00:00\n"
              "\n"
              "FILE \"02 - Two.flac\" WAVE\n"
              "TRACK 02 AUDIO\n"
              "TITLE \"Two 'Live'__Take 2\"\n"
              "PERFORMER \"Bj\xC3\xB6rk & 'Guests'\"\n"
              "FLAGS PRE\n"
              "INDEX 01 00:00:00\n"
              "\n"
              "FILE \"03 - Caf\xC3\xA9.flac\" WAVE\n"
              "TRACK 03 AUDIO\n"
              "TITLE \"Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC\"\n"
              "PERFORMER \"Band\"\n"
              "INDEX 01 00:00:00\n");
}

TEST_F(CueSheet, OutsideTextNeverBreaksALineForAnIndependentReader) {
    const bool have_cueprint = cuetools("cueprint").has_value();
    struct Case {
        std::string value, written;
    } cases[] = {
        {"Say \"Hi\"", "Say 'Hi'"},
        {"Line one\r\nLine two", "Line one__Line two"},
        {"Only LF\nhere", "Only LF_here"},
        {"Only CR\rhere", "Only CR_here"},
        {"Tab\there\x1b[0m", "Tab_here_[0m"},
        {"Ends in \\", "Ends in _"},
        {"\"", "'"},
        {"", ""},
        {"Bj\xC3\xB6rk \xE6\x9D\xB1\xE4\xBA\xAC", "Bj\xC3\xB6rk \xE6\x9D\xB1\xE4\xBA\xAC"},
        {"para\xE2\x80\xA9graph", "para_graph"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        g.discartist = c.value;
        g.disctitle = c.value;
        g.tracks = {record(0, c.value), record(1, "")};
        const std::vector<ordered_json> results = {result(dir.path() / "01 - A.flac", c.value),
                                                   result(dir.path() / "02 - B.flac", "B")};
        const auto cue = cue_sheet::write_cue_sheet(dir.path(), results, nullptr);
        ASSERT_TRUE(cue.has_value());
        const std::string q = "\"" + c.written + "\"";
        EXPECT_EQ(crlf_lines(read(*cue)),
                  (std::vector<std::string>{"REM COMMENT \"Generated by Kerv CD Vizoro\"", "PERFORMER " + q, "TITLE " + q,
                                            "FILE \"01 - A.flac\" WAVE", "  TRACK 01 AUDIO", "    TITLE " + q,
                                            "    PERFORMER " + q, "    INDEX 01 00:00:00", "FILE \"02 - B.flac\" WAVE",
                                            "  TRACK 02 AUDIO", "    TITLE \"B\"", "    PERFORMER " + q,
                                            "    INDEX 01 00:00:00"}));
        if (have_cueprint) {
            EXPECT_EQ(cueprint(without_bom(*cue, dir.path())),
                      "2\n1|" + c.written + "|" + c.written + "\n2|B|" + c.written + "\n");
        }
    }
    if (!have_cueprint) GTEST_SKIP() << "cueprint (Debian package cuetools) not found: the sheets were not read back";
}

// ---- Cue sheet: what each line depends on ----

TEST_F(CueSheet, TrackLinesFollowTheResultsAndTheTrackRecords) {
    TempDir dir;
    g.discartist = "Album Artist";
    g.disctitle = "Album";
    // Position 1 is physical track 2 (the refresh skipped physical 1), flagged with pre-emphasis
    // as physical number 3; its gap lies in no file of the sheet (physical 1 has none), so it is
    // a PREGAP. Position 2 has no path; position 3 has no record and no title, and is physical 3,
    // whose gap lies at the end of the file of physical 2 (10 frames long): INDEX 00 there.
    g.tracks = {record(0, "A"), record(2, ""), record(3, "C")};
    g.tracks[1]["length_bytes"] = 23520;
    std::vector<ordered_json> results = {result(dir.path() / "01 - a.flac", "a"),
                                         result(dir.path() / "02 - b.flac", "b"), ordered_json{{"title", "c"}},
                                         ordered_json{{"path", (dir.path() / "04 - d.wav").string()}}};
    const ordered_json features = {{"pre_emphasis_tracks", {3, "2"}},
                                   {"pregap_bytes", {{"0", 0}, {"2", 3528}, {"3", "2352"}}}};
    const auto cue = cue_sheet::write_cue_sheet(dir.path(), results, features);
    ASSERT_TRUE(cue.has_value());
    EXPECT_EQ(crlf_lines(read(*cue)),
              (std::vector<std::string>{"REM COMMENT \"Generated by Kerv CD Vizoro\"", "PERFORMER \"Album Artist\"",
                                        "TITLE \"Album\"", "FILE \"01 - a.flac\" WAVE", "  TRACK 01 AUDIO",
                                        "    TITLE \"a\"", "    PERFORMER \"A\"", "    INDEX 01 00:00:00",
                                        "FILE \"02 - b.flac\" WAVE", "  TRACK 02 AUDIO", "    TITLE \"b\"",
                                        "    PERFORMER \"Album Artist\"", "    FLAGS PRE", "    PREGAP 00:00:02",
                                        "    INDEX 01 00:00:00", "  TRACK 04 AUDIO", "    TITLE \"Track 04\"",
                                        "    PERFORMER \"Album Artist\"", "    INDEX 00 00:00:09",
                                        "FILE \"04 - d.wav\" WAVE", "    INDEX 01 00:00:00"}));

    // When the record does not give the file's length, the gap's start is not known: no line for
    // it, and no PREGAP either, which would move INDEX 01.
    g.tracks[1].erase("length_bytes");
    const auto again = cue_sheet::write_cue_sheet(dir.path(), results, features);
    ASSERT_TRUE(again.has_value());
    const std::vector<std::string> lines = crlf_lines(read(*again));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
              (std::vector<std::string>{"    INDEX 01 00:00:00", "FILE \"04 - d.wav\" WAVE", "  TRACK 04 AUDIO",
                                        "    TITLE \"Track 04\"", "    PERFORMER \"Album Artist\"",
                                        "    INDEX 01 00:00:00"}));
}

// A kept hidden track: the REM lines, and the file holding track 1's INDEX 00 (the audio before
// its INDEX 01), ahead of track 1's own file.
TEST_F(CueSheet, HiddenTrackLinesOnlyForAKeptFile) {
    TempDir dir;
    g.tracks = {record(0, "A")};
    const std::vector<ordered_json> results = {result(dir.path() / "01 - a.flac", "a")};
    const std::string kept = (dir.path() / "Hidden audio" / "00 - Hidden track before Track 1.flac").string();
    struct Case {
        ordered_json report;
        std::vector<std::string> htoa_lines;
        std::string file;  // the hidden track's FILE name, empty for none
    } cases[] = {
        {nullptr, {}, ""},
        {ordered_json::object(), {}, ""},
        {{{"status", "silence"}, {"analysis", {{"peak", 0}}}}, {}, ""},
        {{{"status", "verified-audio"}, {"path", ""}, {"crc32", "00000000"}}, {}, ""},
        {{{"status", "verified-audio"}, {"path", kept}, {"crc32", "0A0B0C0D"}},
         {"REM HTOA \"verified audio before Track 1\"",
          "REM HTOA_FILE \"Hidden audio/00 - Hidden track before Track 1.flac\"", "REM HTOA_PCM_CRC32 \"0A0B0C0D\""},
         "Hidden audio/00 - Hidden track before Track 1.flac"},
        {{{"status", "verified-audio"}, {"path", kept}},
         {"REM HTOA \"verified audio before Track 1\"",
          "REM HTOA_FILE \"Hidden audio/00 - Hidden track before Track 1.flac\"", "REM HTOA_PCM_CRC32 \"\""},
         "Hidden audio/00 - Hidden track before Track 1.flac"},
        {{{"path", (dir.path() / ".." / "elsewhere" / "x\"y.flac").string()}, {"crc32", nullptr}},
         {"REM HTOA \"verified audio before Track 1\"", "REM HTOA_FILE \"../elsewhere/x'y.flac\"",
          "REM HTOA_PCM_CRC32 \"\""},
         "../elsewhere/x'y.flac"},
    };
    const std::vector<std::string> track = {"  TRACK 01 AUDIO", "    TITLE \"a\"", "    PERFORMER \"A\""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report.dump());
        const auto cue = cue_sheet::write_cue_sheet(dir.path(), results, nullptr, c.report);
        ASSERT_TRUE(cue.has_value());
        std::vector<std::string> expected = {"REM COMMENT \"Generated by Kerv CD Vizoro\""};
        expected.insert(expected.end(), c.htoa_lines.begin(), c.htoa_lines.end());
        expected.emplace_back("PERFORMER \"Unknown Artist\"");
        expected.emplace_back("TITLE \"Unknown Album\"");
        if (!c.file.empty()) {
            expected.push_back("FILE \"" + c.file + "\" WAVE");
            expected.insert(expected.end(), track.begin(), track.end());
            expected.emplace_back("    INDEX 00 00:00:00");
            expected.emplace_back("FILE \"01 - a.flac\" WAVE");
        } else {
            expected.emplace_back("FILE \"01 - a.flac\" WAVE");
            expected.insert(expected.end(), track.begin(), track.end());
        }
        expected.emplace_back("    INDEX 01 00:00:00");
        EXPECT_EQ(crlf_lines(read(*cue)), expected);
    }
}

TEST_F(CueSheet, ADiscWithoutPregapsGetsNoPregapLines) {
    TempDir dir;
    set_tracks({"a", "b"});
    const std::vector<ordered_json> results = {result(dir.path() / "01 - a.flac", "a"),
                                               result(dir.path() / "02 - b.flac", "b")};
    for (const ordered_json& features :
         {ordered_json(nullptr), ordered_json::object(), ordered_json{{"pregap_bytes", ordered_json::object()}},
          ordered_json{{"pregap_bytes", nullptr}, {"pre_emphasis_tracks", nullptr}},
          ordered_json{{"pregap_bytes", {{"0", nullptr}, {"1", 0}}}}}) {
        SCOPED_TRACE(features.dump());
        const auto cue = cue_sheet::write_cue_sheet(dir.path(), results, features);
        ASSERT_TRUE(cue.has_value());
        const std::vector<std::string> lines = crlf_lines(read(*cue));
        EXPECT_EQ(lines.size(), 13u);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("PREGAP"), std::string::npos);
            EXPECT_EQ(line.find("FLAGS"), std::string::npos);
        }
    }
}

TEST_F(CueSheet, NoResultsWriteNoFile) {
    TempDir dir;
    EXPECT_EQ(cue_sheet::write_cue_sheet(dir.path(), {}, nullptr), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "Kerv CD Rip.cue"));
}

TEST_F(CueSheet, AnEarlierSheetIsReplaced) {
    TempDir dir;
    kerv::fsutil::atomic_write(dir.path() / "Kerv CD Rip.cue", std::string(100000, 'x'), false);
    set_tracks({"a"});
    const auto cue = cue_sheet::write_cue_sheet(dir.path(), {result(dir.path() / "01 - a.flac", "a")}, nullptr);
    ASSERT_TRUE(cue.has_value());
    EXPECT_EQ(crlf_lines(read(*cue)).size(), 8u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(CueSheet, BadNumbersAndRecordsAreErrorsAndWriteNothing) {
    TempDir dir;
    const std::vector<ordered_json> results = {result(dir.path() / "01 - a.flac", "a")};
    struct Case {
        std::vector<wxg::TrackRecord> tracks;
        ordered_json features;
        std::vector<ordered_json> results;
    } cases[] = {
        {{{{"track_index", "one"}}}, nullptr, results},
        {{{{"track_index", ordered_json::array()}}}, nullptr, results},
        {{record(0, "A")}, {{"pregap_bytes", {{"0", "2 seconds"}}}}, results},
        {{record(0, "A")}, {{"pregap_bytes", {{"0", std::numeric_limits<double>::infinity()}}}}, results},
        {{wxg::TrackRecord("not a record")}, nullptr, results},
        {{record(0, "A")}, nullptr, {ordered_json("not a record")}},
    };
    for (const auto& c : cases) {
        g.tracks = c.tracks;
        EXPECT_THROW(cue_sheet::write_cue_sheet(dir.path(), c.results, c.features), std::invalid_argument);
        EXPECT_FALSE(fs::exists(dir.path() / "Kerv CD Rip.cue"));
    }
    // A folder that is not there: the write fails, nothing is left behind.
    g.tracks = {record(0, "A")};
    EXPECT_THROW(cue_sheet::write_cue_sheet(dir.path() / "missing", results, nullptr), kerv::OsError);
}

// ---- Cue sheet: the disc's index positions ----

namespace {

int64_t cue_frames(const std::string& time) {
    return (std::stoll(time.substr(0, time.size() - 6)) * 60 + std::stoll(time.substr(time.size() - 5, 2))) * 75 +
           std::stoll(time.substr(time.size() - 2));
}

// Where a cue reader puts the INDEX points of a sheet, in sectors from its start: the files laid
// end to end, each `sectors` long (by FILE name), and a PREGAP inserted as silence where its
// track begins (reported as that track's INDEX 00). Track number → index number → position.
std::map<int, std::map<int, int64_t>> index_positions(const std::vector<std::string>& lines,
                                                       const std::map<std::string, int64_t>& sectors) {
    std::map<int, std::map<int, int64_t>> out;
    int64_t file_start = 0, next_file = 0, inserted = 0;
    int track = 0;
    for (const std::string& raw : lines) {
        const std::string line = raw.substr(raw.find_first_not_of(' '));
        if (line.starts_with("FILE \"")) {
            const std::string name = line.substr(6, line.rfind('"') - 6);
            EXPECT_TRUE(sectors.contains(name)) << "a file of unknown length: " << name;
            file_start = next_file;
            next_file += sectors.contains(name) ? sectors.at(name) : 0;
        } else if (line.starts_with("TRACK ")) {
            track = std::stoi(line.substr(6, 2));
        } else if (line.starts_with("PREGAP ")) {
            out[track][0] = file_start + inserted;
            inserted += cue_frames(line.substr(7));
        } else if (line.starts_with("INDEX ")) {
            out[track][std::stoi(line.substr(6, 2))] = file_start + inserted + cue_frames(line.substr(9));
        }
    }
    return out;
}

struct IndexCase {
    const char* name;
    int hidden;                 // sectors of hidden audio before track 1
    std::vector<int> gaps;      // INDEX 00 sectors before each track's INDEX 01
    bool keep_hidden;           // the rip kept the hidden audio as its file
};

// The sheet of a rip of every audio track of a virtual disc, the sectors of each file it names,
// and the disc's own INDEX 00 / 01 points (track number → index number → LBA, the layer's LBA 0
// being where the sheet starts).
struct IndexSheet {
    std::vector<std::string> lines;
    std::map<std::string, int64_t> sectors;
    std::map<int, std::map<int, int64_t>> disc;
};

IndexSheet index_sheet(const IndexCase& c, const fs::path& album) {
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    discmaker::DiscSpec spec;
    spec.name = "gaps";
    spec.hidden_audio_sectors = c.hidden;
    for (const int gap : c.gaps) spec.tracks.push_back(discmaker::audio_track(300, gap));
    cdtest::one_drive(v, spec);

    IndexSheet out;
    std::vector<ordered_json> results;
    g.tracks.clear();
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
        wxg::TrackRecord r = record(static_cast<int>(i), "");
        r["length_bytes"] = static_cast<int64_t>(pycda::get().GetTrackLength(0, static_cast<DWORD>(i)));
        g.tracks.push_back(r);
        const std::string name = "0" + std::to_string(i + 1) + " - T.flac";
        results.push_back(result(album / name, "T"));
        out.sectors[name] = r["length_bytes"].get<int64_t>() / 2352;
    }
    g.disc_features = kerv_disc::inspect_disc_features(0, g.tracks).to_json();
    for (const auto& [physical, list] : g.disc_features->at("indexes").items())
        for (const auto& e : list)
            if (e["index"] == 0 || e["index"] == 1) out.disc[std::stoi(physical) + 1][e["index"]] = e["lba"];

    ordered_json htoa = {{"status", "not-present"}};
    if (c.keep_hidden) {
        htoa = {{"status", "verified-audio"},
                {"path", (album / "Hidden audio" / "00 - Hidden track before Track 1.flac").string()},
                {"bytes", c.hidden * 2352},
                {"crc32", "0A0B0C0D"}};
        out.sectors["Hidden audio/00 - Hidden track before Track 1.flac"] = c.hidden;
    }
    const auto cue = cue_sheet::write_cue_sheet(album, results, *g.disc_features, htoa);
    EXPECT_TRUE(cue.has_value());
    if (cue) out.lines = crlf_lines(read(*cue));
    return out;
}

std::string dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// Each track file runs from its INDEX 01 to the next track's, so it holds the next track's gap:
// read back with the files end to end, the sheet's INDEX 00 and INDEX 01 points are the disc's,
// and the lead-in before track 1 is no PREGAP.
TEST_F(CueSheet, IndexPositionsAreTheDiscs) {
    const IndexCase cases[] = {
        {"an ordinary disc", 0, {0, 0, 0}, false},
        {"a 112-sector gap before track 2", 0, {0, 112, 0}, false},
        {"gaps before tracks 2 and 3", 0, {0, 112, 37}, false},
        {"kept hidden audio before track 1", 75, {0, 112, 0}, true},
        {"hidden audio that was not kept", 75, {0, 0, 0}, false},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const IndexSheet sheet = index_sheet(c, dir.path());
        ASSERT_FALSE(sheet.lines.empty());
        SCOPED_TRACE(dump(sheet.lines));
        // The disc: track 1 at LBA 0 after the hidden audio, each gap before its INDEX 01.
        int64_t at = c.hidden;
        for (std::size_t i = 0; i < c.gaps.size(); ++i) {
            at += i == 0 ? 0 : c.gaps[i];
            EXPECT_EQ(sheet.disc.at(static_cast<int>(i) + 1).at(1), at);
            at += 300;
        }
        EXPECT_EQ(index_positions(sheet.lines, sheet.sectors), sheet.disc);
        if (c.hidden == 0) {
            for (const std::string& line : sheet.lines) EXPECT_EQ(line.find("PREGAP"), std::string::npos);
        }
    }
}

// The sheet of a disc with a gap before its last track, as written, and as cuetools' reader
// finds the gap: `cuebreakpoints --split-gaps` gives the disc's INDEX 00 of track 2 in the first
// file (a file starting at the disc's LBA 0), and nothing else, since every other index point
// is the start of its file.
TEST_F(CueSheet, CuebreakpointsFindsTheGapWhereTheDiscHasIt) {
    TempDir dir;
    g.discartist = "A";
    g.disctitle = "B";
    const IndexSheet sheet = index_sheet({"a gap before track 2", 0, {0, 112}, false}, dir.path());
    EXPECT_EQ(sheet.lines, (std::vector<std::string>{"REM COMMENT \"Generated by Kerv CD Vizoro\"", "PERFORMER \"A\"",
                                                     "TITLE \"B\"", "FILE \"01 - T.flac\" WAVE", "  TRACK 01 AUDIO",
                                                     "    TITLE \"T\"", "    PERFORMER \"A\"", "    INDEX 01 00:00:00",
                                                     "  TRACK 02 AUDIO", "    TITLE \"T\"", "    PERFORMER \"A\"",
                                                     "    INDEX 00 00:04:00", "FILE \"02 - T.flac\" WAVE",
                                                     "    INDEX 01 00:00:00"}));
    EXPECT_EQ(sheet.disc.at(2).at(0), 300);  // 00:04:00
    const auto program = cuetools("cuebreakpoints");
    if (!program) GTEST_SKIP() << "cuebreakpoints (Debian package cuetools) not found";
    const kerv_process::RunResult r = kerv_process::run(
        {program->string(), "--split-gaps", without_bom(dir.path() / "Kerv CD Rip.cue", dir.path()).string()});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.stdout_text, "0:04.00\n");
}

// ---- Disc archaeology report ----

TEST_F(DiscArchaeology, NothingKnownGivesTheDefaultTextsIn33Lines) {
    TempDir dir;
    g.disctitle.clear();
    g.discartist.clear();
    const fs::path path =
        disc_archaeology::write_disc_archaeology_report(dir.path(), nullptr, nullptr, nullptr, {"", ""});
    EXPECT_EQ(path, dir.path() / "Kerv Disc Archaeology.txt");
    const std::vector<std::string> lines = crlf_lines(read(path));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Kerv CD Vizoro - Disc Archaeology Report",
                         "=========================================",
                         "",
                         "Drive: ('', '')",
                         "Album: ",
                         "Album artist: ",
                         "MusicBrainz disc ID: not available",
                         "UPC/MCN: not available",
                         "Mixed-mode disc: no",
                         "Audio tracks: none reported",
                         "Data tracks: none",
                         "Pre-emphasis tracks: none",
                         "",
                         "Pregaps and indexes",
                         "-------------------",
                         "",
                         "CD-TEXT",
                         "-------",
                         "(No CD-TEXT reported.)",
                         "",
                         "Hidden Track One Audio (HTOA)",
                         "-----------------------------",
                         "Status: not checked",
                         "",
                         "Pre-emphasis playback derivatives",
                         "---------------------------------",
                         "Status: not checked",
                         "",
                         "Interpretation",
                         "--------------",
                         "The archival track files preserve the samples Kerv verified from the CD.",
                         "De-emphasized files, when present, are separate playback derivatives and are not archival masters.",
                         "HTOA is only labelled as audio when Kerv reads the first-track pregap and detects sustained "
                         "non-silent samples.",
                     }));
    // Empty records read like none.
    disc_archaeology::write_disc_archaeology_report(dir.path(), ordered_json::object(), ordered_json::object(),
                                                    ordered_json::object(), {"", ""});
    EXPECT_EQ(crlf_lines(read(path)), lines);
}

namespace {

// The lines of the report from its first line starting with `from` up to the next empty line.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& from) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& line : lines) {
        if (!in && line.starts_with(from)) in = true;
        if (in && line.empty()) break;
        if (in) out.push_back(line);
    }
    return out;
}

std::vector<std::string> report_lines(const fs::path& dir, const ordered_json& features, const ordered_json& htoa,
                                      const ordered_json& deemphasis) {
    return crlf_lines(read(disc_archaeology::write_disc_archaeology_report(dir, features, htoa, deemphasis, kDrive)));
}

}  // namespace

TEST_F(DiscArchaeology, TracksAreNumberedByPositionAndLookedUpByPhysicalIndex) {
    TempDir dir;
    // The refresh skipped physical track 1: position 2 is physical 2. The fourth record has no
    // track_index and stands for its 0-based position, physical 3.
    g.tracks = {record(0, ""), record(2, ""), record(1, ""), wxg::TrackRecord::object()};
    const ordered_json features = {
        {"pregap_bytes", {{"0", 352800}, {"1", 2352}, {"2", "4704"}}},
        {"indexes",
         {{"0", {{{"index", 1}, {"lba", 0}}}},
          {"2", {{{"index", 0}, {"lba", 1000}}, {{"index", 1}, {"lba", 1150}}, {{"lba", 1200}}, ordered_json::object()}},
          {"3", nullptr}}},
        {"isrc", {{"1", "SKIPPED00001"}, {"2", "GBAAA0000002"}, {"3", ""}}},
    };
    EXPECT_EQ(section(report_lines(dir.path(), features, nullptr, nullptr), "Pregaps and indexes"),
              (std::vector<std::string>{"Pregaps and indexes", "-------------------", "Track 01: pregap 00:02:00",
                                        "  Index 01: LBA 0", "  ISRC: not available", "Track 02: pregap 00:00:02",
                                        "  Index 00: LBA 1000", "  Index 01: LBA 1150", "  Index 00: LBA 1200",
                                        "  Index 00: LBA 0", "  ISRC: GBAAA0000002", "Track 03: pregap 00:00:01",
                                        "  ISRC: SKIPPED00001", "Track 04: pregap 00:00:00", "  ISRC: not available"}));

    for (const ordered_json& bad : {ordered_json{{"pregap_bytes", {{"0", "long"}}}},
                                    ordered_json{{"indexes", {{"0", {{{"index", "x"}}}}}}},
                                    ordered_json{{"indexes", {{"0", {{{"lba", ordered_json::array()}}}}}}},
                                    ordered_json{{"indexes", {{"0", {"not a record"}}}}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(disc_archaeology::write_disc_archaeology_report(dir.path(), bad, nullptr, nullptr, kDrive),
                     std::invalid_argument);
    }
    g.tracks = {{{"track_index", "first"}}};
    EXPECT_THROW(disc_archaeology::write_disc_archaeology_report(dir.path(), nullptr, nullptr, nullptr, kDrive),
                 std::invalid_argument);
}

TEST_F(DiscArchaeology, CdTextInKeyOrderWithLineEndsAsCrLf) {
    TempDir dir;
    g.disctitle = "Two\r\nLines";
    g.discartist = "Lone\rCR and lone\nLF";
    const ordered_json features = {{"cdtext", {{"TITLE1", "Song"}, {"MESSAGE", "Line 1\nLine 2"}, {"GENRE", 7},
                                               {"ARRANGER0", "\xC3\x89mile \"Q\""}, {"PERFORMER0", nullptr}}}};
    const std::vector<std::string> lines = report_lines(dir.path(), features, nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 9),
              (std::vector<std::string>{"Album: Two", "Lines", "Album artist: Lone", "CR and lone", "LF"}));
    EXPECT_EQ(section(lines, "CD-TEXT"),
              (std::vector<std::string>{"CD-TEXT", "-------", "ARRANGER0: \xC3\x89mile \"Q\"", "GENRE: 7",
                                        "MESSAGE: Line 1", "Line 2", "PERFORMER0: ", "TITLE1: Song"}));
}

TEST_F(DiscArchaeology, HeadListsTheDiscFeatures) {
    TempDir dir;
    g.musicbrainz_discid = "abc-";
    const ordered_json features = {{"upc", "0724384260927"}, {"mixed_mode", true}, {"audio_tracks", {1, 2, 10}},
                                   {"data_tracks", {11}}, {"pre_emphasis_tracks", {2, 10}}};
    const std::vector<std::string> lines = crlf_lines(read(disc_archaeology::write_disc_archaeology_report(
        dir.path(), features, nullptr, nullptr, {"ACME", "CD-RW 52X"})));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 12),
              (std::vector<std::string>{"Drive: ('ACME', 'CD-RW 52X')", "Album: Unknown Album",
                                        "Album artist: Unknown Artist", "MusicBrainz disc ID: abc-",
                                        "UPC/MCN: 0724384260927", "Mixed-mode disc: yes", "Audio tracks: 1, 2, 10",
                                        "Data tracks: 11", "Pre-emphasis tracks: 2, 10"}));
    // A drive text with a quote and a line end stays on its line.
    const std::vector<std::string> odd = crlf_lines(read(disc_archaeology::write_disc_archaeology_report(
        dir.path(), nullptr, nullptr, nullptr, {"It's", "A\r\nB"})));
    EXPECT_EQ(odd[3], "Drive: (\"It's\", 'A\\r\\nB')");
}

TEST_F(DiscArchaeology, HiddenTrackAndDeemphasisSections) {
    TempDir dir;
    struct Case {
        ordered_json htoa, deemphasis;
        std::vector<std::string> htoa_lines, deemphasis_lines;
    } cases[] = {
        {{{"status", "not-present"}},
         {{"status", "not-needed"}, {"files", ordered_json::array()}},
         {"Status: not-present"},
         {"Status: not-needed"}},
        {{{"status", "silence"}, {"analysis", {{"active", false}, {"peak", 0}, {"rms", 0.0}, {"nonzero_samples", 0}}}, {"bytes", 352800}},
         {{"status", "failed"}, {"files", ordered_json::array()}, {"failures", {{{"track", 2}, {"error", "x"}}}}},
         {"Status: silence", "Pregap activity: peak 0; RMS 0.00; non-zero samples 0"},
         {"Status: failed"}},
        {{{"status", "unstable"}, {"crc32", {"0000000A", "0000000B", "0000000C"}}, {"analysis", {{"active", true}, {"peak", 9}}}},
         {{"status", "created"},
          {"files", {{{"track", 3}, {"path", "/a/03.flac"}}, {{"path", "/a/x.flac"}}, ordered_json::object()}}},
         {"Status: unstable", "PCM CRC32: ['0000000A', '0000000B', '0000000C']",
          "Pregap activity: peak 9; RMS 0.00; non-zero samples 0"},
         {"Status: created", "Track 03: /a/03.flac", "Track 00: /a/x.flac", "Track 00: "}},
        {{{"status", nullptr}, {"path", ""}, {"crc32", ""}, {"analysis", ordered_json::object()}},
         {{"files", nullptr}},
         {"Status: "},
         {"Status: not checked"}},
        {{{"status", "verified-audio"}, {"path", "/a/Hidden audio/h.flac"}, {"crc32", "DEADBEEF"},
          {"analysis", {{"peak", 32767}, {"rms", 0.125}, {"nonzero_samples", 88200}}}},
         nullptr,
         {"Status: verified-audio", "Extracted file: /a/Hidden audio/h.flac", "PCM CRC32: DEADBEEF",
          "Pregap activity: peak 32767; RMS 0.12; non-zero samples 88200"},
         {"Status: not checked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.htoa.dump() + " / " + c.deemphasis.dump());
        const std::vector<std::string> lines = report_lines(dir.path(), nullptr, c.htoa, c.deemphasis);
        std::vector<std::string> htoa = {"Hidden Track One Audio (HTOA)", "-----------------------------"};
        htoa.insert(htoa.end(), c.htoa_lines.begin(), c.htoa_lines.end());
        std::vector<std::string> de = {"Pre-emphasis playback derivatives", "---------------------------------"};
        de.insert(de.end(), c.deemphasis_lines.begin(), c.deemphasis_lines.end());
        EXPECT_EQ(section(lines, "Hidden Track One Audio"), htoa);
        EXPECT_EQ(section(lines, "Pre-emphasis playback derivatives"), de);
    }
    EXPECT_THROW(disc_archaeology::write_disc_archaeology_report(
                     dir.path(), nullptr, nullptr, {{"files", {{{"track", "two"}}}}}, kDrive),
                 std::invalid_argument);
    EXPECT_THROW(disc_archaeology::write_disc_archaeology_report(
                     dir.path(), nullptr, {{"analysis", {{"rms", "loud"}}}}, nullptr, kDrive),
                 std::invalid_argument);
}

// A template that puts the tracks of one disc in several folders (a compilation's "%artist\%album"):
// the sheet, beside the first track, names every other file by its path from there, so a player
// that reads the sheet finds each one.
TEST(CueSheetFolders, AFileInAnotherFolderIsNamedByItsPathFromTheSheet) {
    TempDir dir;
    const fs::path album = dir.path() / "Perf" / "Alb";
    const fs::path guest = dir.path() / "Guest" / "Alb";
    fs::create_directories(album);
    g.tracks = {record(0, "Perf"), record(1, "Guest"), record(2, "Perf")};
    const auto cue = cue_sheet::write_cue_sheet(
        album, {result(album / "01 - a.flac", "a"), result(guest / "02 - b.flac", "b"), result(album / "03 - c.flac", "c")},
        nullptr);
    g.tracks.clear();
    ASSERT_TRUE(cue.has_value());
    std::vector<std::string> files;
    for (const std::string& line : crlf_lines(read(*cue)))
        if (line.rfind("FILE ", 0) == 0) files.push_back(line);
    EXPECT_EQ(files, (std::vector<std::string>{"FILE \"01 - a.flac\" WAVE", "FILE \"../../Guest/Alb/02 - b.flac\" WAVE",
                                               "FILE \"03 - c.flac\" WAVE"}));
}
