// The archive manifest and the drive identity text.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "g_state.h"
#include "output/checkpoint.h"
#include "output/manifest.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using archive_manifest::drive_identity_text;
using archive_manifest::write_archive_manifest;

namespace {

std::string read_text(const fs::path& p) { return kerv::fsutil::read_file(p); }

// Creates missing parent folders and replaces old content, so it serves both to lay out the album
// and to alter a track later. The stream is a temporary, closed at the end of the statement, so
// the bytes are in the file before it is hashed.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Returns the keys in stored order. This shows the order in the file only because ordered_json
// keeps insertion order; a plain json object would sort the keys itself and hide an unsorted
// writer.
std::vector<std::string> names(const ordered_json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

// Gives each test an album of three small track files, with one result per file and the drive
// facts. Tests change or drop these before writing the manifest.
class Manifest : public GStateTest {
protected:
    TempDir dir;
    fs::path album;
    std::vector<ordered_json> results;
    output_files::RipFacts facts;

    void SetUp() override {
        // The override replaces the base set-up, so it must be called here, and first, so that
        // nothing it does to g can undo the values set below.
        GStateTest::SetUp();
        album = dir.path() / "A" / "Été";
        g.disctitle = "Été";
        g.discartist = "A";
        g.discyear = "1999";
        g.discnumber = 0;  // written as 1
        g.disctotal = 2;
        g.barcode = "0123456789012";
        facts.accuraterip_disc_id = "003-0001a2b3-0004c5d6-2d0a6e04";
        facts.accuraterip_offset = 6;
        facts.drive_identity = {"HL-DT-ST", "DVDRAM GH24NSD1"};
        for (int i = 1; i <= 3; ++i) {
            const fs::path path = album / ("0" + std::to_string(i) + " - Song " + std::to_string(i) + ".flac");
            // Not real FLAC data: the manifest tests need only its size and hash. "audio 1" is 7
            // bytes, the file_size expected later.
            write_text(path, "audio " + std::to_string(i));
            // The keys go in unsorted, here and in "rescue", so sorted keys in the manifest must
            // come from the writer.
            ordered_json r = ordered_json::object();
            r["track"] = i;
            r["title"] = "Song " + std::to_string(i);
            r["archive_status"] = "ARCHIVE VERIFIED";
            r["accuraterip"] = "AccurateRip verified";
            r["accuraterip_confidence"] = 12;
            r["local"] = "ACCURATERIP: externally verified on first pass";
            r["c2"] = "clean";
            r["output_integrity"] = "verified";
            r["rescue"] = {{"unstable_ranges", "none"}, {"targeted_reads", 0}, {"decision", "first"}};
            r["pre_emphasis"] = false;
            r["crc32"] = "0000ABCD";
            r["path"] = path.string();
            results.push_back(r);
        }
    }
};

}  // namespace

TEST_F(Manifest, IsWrittenSortedAndTheAuditReadsItBack) {
    ordered_json features = ordered_json::object();
    features["upc"] = "";
    // Sorted as text these keys would come out as 0, 10, 2; the test expects 0, 2, 10.
    features["pregap_bytes"] = {{"10", 0}, {"2", 352800}, {"0", 0}};
    features["isrc"] = ordered_json::object();
    g.disc_features = features;
    // 0.1 has no exact binary form, so a writer with a fixed 17 digits would give
    // 0.10000000000000001 instead of the short text expected below.
    g.replaygain_report = ordered_json{{"status", "ok"}, {"album_gain_db", -7.25}, {"album_peak", 0.1}};
    g.cue_sheet_path = (album / "Été.cue").string();
    fs::remove(results[2]["path"].get<std::string>());  // deleted before the manifest is written

    const fs::path path = write_archive_manifest(album, results, facts);
    EXPECT_EQ(path, album / "Kerv Archive Manifest.json");
    const std::string text = read_text(path);

    // CR LF line ends, none after the closing brace, non-ASCII as it is, shortest numbers.
    EXPECT_EQ(text.substr(0, 3), "{\r\n");
    EXPECT_EQ(text.back(), '}');
    // Looks for a line feed that follows anything but a carriage return; a single bare one
    // anywhere after the first character makes the search succeed and the test fail.
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false);
    EXPECT_NE(text.find("\"title\": \"Été\""), std::string::npos);
    EXPECT_NE(text.find("\"album_gain_db\": -7.25,\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"album_peak\": 0.1,\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"isrc\": {},\r\n"), std::string::npos);

    const ordered_json m = ordered_json::parse(text);
    EXPECT_EQ(names(m), (std::vector<std::string>{"album", "created_utc", "cue_sheet", "deemphasis_derivatives",
                                                  "disc_archaeology_report", "disc_features", "drive", "htoa",
                                                  "replaygain", "schema", "tracks"}));
    EXPECT_EQ(m["schema"], "kerv-archive-manifest-1");
    // Only the shape of the time can be checked, since its value changes with each run.
    EXPECT_TRUE(std::regex_match(m["created_utc"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(names(m["album"]),
              (std::vector<std::string>{"album_artist", "barcode", "catalog_number", "date", "disc_number",
                                        "disc_total", "genre", "label", "musicbrainz_disc_id",
                                        "musicbrainz_release_group_id", "musicbrainz_release_id", "title"}));
    EXPECT_EQ(m["album"]["disc_number"], 1);
    EXPECT_EQ(m["album"]["disc_total"], 2);
    // The delimiter j is needed because the identity text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    EXPECT_EQ(m["drive"], ordered_json::parse(R"j({"accuraterip_disc_id": "003-0001a2b3-0004c5d6-2d0a6e04",
        "accuraterip_offset": 6, "identity": "('HL-DT-ST', 'DVDRAM GH24NSD1')"})j"));
    EXPECT_EQ(names(m["disc_features"]), (std::vector<std::string>{"isrc", "pregap_bytes", "upc"}));
    // Per-track maps by the number of the track, 2 before 10.
    EXPECT_EQ(names(m["disc_features"]["pregap_bytes"]), (std::vector<std::string>{"0", "2", "10"}));
    // Reports that were never set still appear, as an empty object or an empty text, so a reader
    // finds the same top-level keys in either case.
    EXPECT_EQ(m["htoa"], ordered_json::object());
    EXPECT_EQ(m["deemphasis_derivatives"], ordered_json::object());
    EXPECT_EQ(m["disc_archaeology_report"], "");
    EXPECT_EQ(m["cue_sheet"], (album / "Été.cue").string());

    ASSERT_EQ(m["tracks"].size(), 3u);
    // The 12 keys of the result plus file_name, file_size and sha256, which the writer takes from
    // the file itself.
    EXPECT_EQ(names(m["tracks"][0]),
              (std::vector<std::string>{"accuraterip", "accuraterip_confidence", "archive_status", "c2", "crc32",
                                        "file_name", "file_size", "local", "output_integrity", "path",
                                        "pre_emphasis", "rescue", "sha256", "title", "track"}));
    EXPECT_EQ(names(m["tracks"][0]["rescue"]), (std::vector<std::string>{"decision", "targeted_reads", "unstable_ranges"}));
    EXPECT_EQ(m["tracks"][0]["file_name"], "01 - Song 1.flac");
    EXPECT_EQ(m["tracks"][0]["file_size"], 7);
    EXPECT_EQ(m["tracks"][0]["sha256"], kerv_archive::sha256_file(results[0]["path"].get<std::string>()));
    // The deleted file's entry keeps its result only.
    EXPECT_FALSE(m["tracks"][2].contains("file_name"));
    EXPECT_FALSE(m["tracks"][2].contains("file_size"));
    EXPECT_FALSE(m["tracks"][2].contains("sha256"));

    // The library audit reads what was written.
    auto status = [&] {
        // Each call reads the manifest and the track files again, so the second call sees the
        // change made between them.
        std::vector<std::string> out;
        for (const auto& row : kerv_archive::revalidate_manifest(path)) {
            EXPECT_EQ(row["album"], "Été");
            out.push_back(row["status"].get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(status(), (std::vector<std::string>{"VERIFIED", "VERIFIED", "MISSING"}));
    // Only the second track is altered, and the manifest is not rewritten: its stored values no
    // longer fit the file, while the other two rows must keep their status.
    write_text(results[1]["path"].get<std::string>(), "audio 2, changed");
    EXPECT_EQ(status(), (std::vector<std::string>{"VERIFIED", "CHANGED / CORRUPT", "MISSING"}));
}

TEST_F(Manifest, WithoutAccurateRipTheDriveHasNulls) {
    facts = {};
    results.clear();
    const ordered_json m = ordered_json::parse(read_text(write_archive_manifest(album, results, facts)));
    // Comparing the dumped text also fixes the key order and tells null from a missing key. An
    // empty vendor and product still give a quoted pair, not null.
    EXPECT_EQ(m["drive"].dump(), R"j({"accuraterip_disc_id":null,"accuraterip_offset":null,"identity":"('', '')"})j");
    EXPECT_EQ(m["tracks"], ordered_json::array());
    EXPECT_EQ(m["disc_features"], ordered_json::object());
    EXPECT_EQ(m["replaygain"], ordered_json::object());
    EXPECT_EQ(m["cue_sheet"], "");
}

TEST_F(Manifest, RecordsTheSameDiscIdAsTheCheckpoint) {
    const ordered_json m = ordered_json::parse(read_text(write_archive_manifest(album, results, facts)));
    // Compared with the checkpoint's own value instead of a literal, so a change to the id in just
    // one of the two places fails here.
    EXPECT_EQ(m["drive"]["accuraterip_disc_id"], rip_checkpoint::_rip_identity(facts)["accuraterip_disc_id"]);
}

// D15: the manifest replaces an earlier one in one step; a failed write leaves that one whole.
TEST_F(Manifest, ReplacesTheEarlierOneInOneStep) {
    const fs::path path = write_archive_manifest(album, results, facts);
    const std::string first = read_text(path);
    // One track fewer guarantees a different text even when both writes fall within the same
    // second of created_utc.
    results.pop_back();
    write_archive_manifest(album, results, facts);
    const std::string second = read_text(path);
    EXPECT_NE(first, second);

    ordered_json bad = results[0];
    // The byte 0xff cannot occur in UTF-8, so the text cannot be written as JSON and the call must
    // raise IoError.
    bad["title"] = "\xff not UTF-8";
    results.push_back(bad);
    EXPECT_THROW(write_archive_manifest(album, results, facts), kerv::IoError);
    g.htoa_report = ordered_json{{"status", "bad \xc3"}};
    // Drops the bad result so that the second failure can come only from the report, whose text
    // ends in a lead byte without its continuation.
    results.pop_back();
    EXPECT_THROW(write_archive_manifest(album, results, facts), kerv::IoError);
    EXPECT_EQ(read_text(path), second);
    // Neither failed write may leave its temporary file beside the manifest.
    for (const auto& e : fs::directory_iterator(album)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    // Cleared so that the last call fails for its missing folder, which is an OsError and not an
    // IoError.
    g.htoa_report.reset();

    EXPECT_THROW(write_archive_manifest(dir.path() / "no such folder", results, facts), kerv::OsError);
}

TEST(DriveIdentityText, QuotesEachTextAsDocumented) {
    struct Case {
        std::string vendor, product, expected;
    } cases[] = {
        {"HL-DT-ST", "DVDRAM GH24NSD1", "('HL-DT-ST', 'DVDRAM GH24NSD1')"},
        {"", "", "('', '')"},
        {"It's", "say \"hi\"", "(\"It's\", 'say \"hi\"')"},
        {"a'b\"c", "back\\slash", "('a\\'b\"c', 'back\\\\slash')"},
        {"\n\r\t", "\x01\x1f\x7f", "('\\n\\r\\t', '\\x01\\x1f\\x7f')"},
        {"\u00a0\u0085", "\u200b\u2028", "('\\xa0\\x85', '\\u200b\\u2028')"},  // separators, controls, format
        {"\ue000", "\U000f0000", "('\\ue000', '\\U000f0000')"},                 // private use
        {"Été 日本 🎵", "A B", "('Été 日本 🎵', 'A B')"},                        // printable stays
        {"bad \xff", "x", "('bad \xef\xbf\xbd', 'x')"},                         // invalid UTF-8 replaced
    };
    for (const auto& c : cases) {
        // The expected text is used as the label because it shows control characters escaped,
        // where the raw input would print them.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(drive_identity_text(c.vendor, c.product), c.expected);
    }
}
