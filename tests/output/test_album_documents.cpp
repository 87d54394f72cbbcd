// The cue sheet and the disc archaeology report: cue times and cue values, the golden texts of a
// small virtual disc (pre-emphasis, ISRC, UPC, an INDEX 00 pregap, hidden audio and a data
// track), an independent cue reader (cuetools) reading the sheet back, and outside text that must
// never break a line.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cd/cd_test_util.h"
#include "cd/kerv_disc.h"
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
// track; UPC and CD-Text.
discmaker::DiscSpec archaeology_disc() {
    discmaker::DiscSpec spec;
    spec.name = "archaeology";
    spec.catalog = "0724384260927";
    spec.title = "Album";
    spec.performer = "Band";
    spec.hidden_audio_sectors = 150;
    spec.tracks = {discmaker::audio_track(300), discmaker::audio_track(300, 150), discmaker::audio_track(225),
                   discmaker::audio_track(300)};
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
// rip of its three audio tracks into `album`.
Documents write_documents(const fs::path& album) {
    g.disctitle = "Archaeology \"Live\" \xC3\xA0 Caf\xC3\xA9";
    g.discartist = "Band";
    g.musicbrainz_discid = "lwHl8fGzJyLXQR33ug60E8jhf4k-";
    g.tracks = {record(0, "Band"), record(1, "Bj\xC3\xB6rk & \"Guests\""), record(2, "")};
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

TEST_F(AlbumDocumentsGolden, CuetoolsReadsTheSheetBackToTheSameTracksAndTimes) {
    if (!cuetools("cueprint") || !cuetools("cueconvert"))
        GTEST_SKIP() << "cueprint/cueconvert (Debian package cuetools, installed by scripts/setup) not found";
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;
    cdtest::one_drive(v, archaeology_disc());
    TempDir dir;
    const Documents d = write_documents(dir.path() / "Album");
    ASSERT_FALSE(d.cue.empty());
    const fs::path sheet = without_bom(d.cue_path, dir.path());

    EXPECT_EQ(cueprint(sheet),
              "3\n"
              "1|One|Band\n"
              "2|Two 'Live'__Take 2|Bj\xC3\xB6rk & 'Guests'\n"
              "3|Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC|Band\n");

    // cueconvert writes the sheet it parsed back out: files, flags, pregaps and index times.
    // (It renders each PREGAP as an INDEX 00 at the start of the file as well.)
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
              "PREGAP 00:04:00\n"
              "INDEX 00 00:00:00\n"
              "INDEX 01 00:00:00\n"
              "\n"
              "FILE \"02 - Two.flac\" WAVE\n"
              "TRACK 02 AUDIO\n"
              "TITLE \"Two 'Live'__Take 2\"\n"
              "PERFORMER \"Bj\xC3\xB6rk & 'Guests'\"\n"
              "FLAGS PRE\n"
              "PREGAP 00:02:00\n"
              "INDEX 00 00:00:00\n"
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
