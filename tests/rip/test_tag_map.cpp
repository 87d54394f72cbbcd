// The tag map of a track: every key and its fallback, the track and disc numbers, the
// pre-emphasis flag by physical track, and hostile metadata carried through the real encoder and
// verifier unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "output/encode_test_util.h"
#include "output/g_state.h"
#include "output/stream_encode.h"
#include "output/verify_output.h"
#include "rip/rip_records.h"

using nlohmann::ordered_json;
using rip_records::build_tag_metadata;
namespace fs = std::filesystem;

namespace {

// The tests set only the fields of the global g they care about and assume defaults in the rest. A
// value left over from another test, such as a discnumber of 2, would change tags like "disc".
class TagMap : public GStateTest {};

// The text values start with "Own" where the album's start with "Disc", so a tag taken from the
// wrong source shows up in the comparison. track_index gets no key of its own in the map; "track"
// is built from the position argument.
wxg::TrackRecord full_track() {
    return wxg::TrackRecord{
        {"track_index", 2},
        {"title", "Own Title"},
        {"artist", "Own Artist"},
        {"album", "Own Album"},
        {"genre", "Own Genre"},
        {"year", "1999-04-01"},
        {"isrc", "GBAYE9900001"},
        {"musicbrainz_recordingid", "rec-id"},
        {"musicbrainz_artistid", "artist-id"},
    };
}

// Writes into the global g, so the values stay until something resets them. The year differs from
// the one in full_track(), which makes the source of "date" visible.
void set_album() {
    g.disctitle = "Disc Title";
    g.discartist = "Disc Artist";
    g.discgenre = "Disc Genre";
    g.discyear = "1998";
    g.discnumber = 2;
    g.disctotal = 2;
    g.barcode = "0123456789012";
    g.label = "Label";
    g.catalog_number = "CAT-1";
    g.musicbrainz_releaseid = "release-id";
    g.musicbrainz_releasegroupid = "group-id";
    g.musicbrainz_albumartistid = "albumartist-id";
    g.musicbrainz_discid = "disc-id";
}

}  // namespace

TEST_F(TagMap, NineteenTextKeysInOrderWithTheTracksOwnValues) {
    set_album();
    g.disc_features = ordered_json{{"pre_emphasis_tracks", {3}}};
    // The position is zero-based: 2 of 12 gives "3/12". The last argument is the physical track,
    // also zero-based, so 2 means CD track 3 and matches the pre-emphasis list set above.
    const ordered_json m = build_tag_metadata(full_track(), 2, 12, 2);
    const ordered_json expected = {
        {"title", "Own Title"},
        {"artist", "Own Artist"},
        {"album_artist", "Disc Artist"},  // the album's, never the track's
        {"album", "Own Album"},
        {"track", "3/12"},
        {"disc", "2/2"},
        {"genre", "Own Genre"},
        {"date", "1999-04-01"},
        {"isrc", "GBAYE9900001"},
        {"barcode", "0123456789012"},
        {"label", "Label"},
        {"catalog_number", "CAT-1"},
        {"musicbrainz_releaseid", "release-id"},
        {"musicbrainz_releasegroupid", "group-id"},
        {"musicbrainz_recordingid", "rec-id"},
        {"musicbrainz_artistid", "artist-id"},
        {"musicbrainz_albumartistid", "albumartist-id"},
        {"musicbrainz_discid", "disc-id"},
        {"kerv_pre_emphasis", "1"},
    };
    EXPECT_EQ(m.dump(), expected.dump());  // dump() compares the order too
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    // TAG_MAP_KEYS must list the same keys in the same order as the built map. A new key therefore
    // has to be added there, in the map and in the expected object above.
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(rip_records::TAG_MAP_KEYS),
                                             std::end(rip_records::TAG_MAP_KEYS)));
}

// A missing, empty, null or blank track value falls back to the album's, and then to a default
// such as "Track 07" for position 6. An empty discartist is different from an unset one: it is
// taken as it is and gives "", not "Unknown Artist".
TEST_F(TagMap, FallbacksOfAnEmptyTrackRecord) {
    struct Case {
        const char* name;
        wxg::TrackRecord track;
        std::function<void()> album;
        int64_t position, total;
        std::vector<std::pair<std::string, std::string>> expected;  // the keys that matter here
    } cases[] = {
        {"defaults of the album fields", wxg::TrackRecord::object(), [] {}, 6, 9,
         {{"title", "Track 07"}, {"artist", "Unknown Artist"}, {"album_artist", "Unknown Artist"},
          {"album", "Unknown Album"}, {"track", "7/9"}, {"disc", "1/1"}, {"genre", ""}, {"date", ""},
          {"isrc", ""}, {"barcode", ""}, {"musicbrainz_recordingid", ""}, {"kerv_pre_emphasis", ""}}},
        {"empty values count as missing", {{"title", ""}, {"artist", ""}, {"album", ""}, {"genre", nullptr},
                                           {"year", ""}},
         set_album, 0, 1,
         {{"title", "Track 01"}, {"artist", "Disc Artist"}, {"album", "Disc Title"}, {"genre", "Disc Genre"},
          {"date", "1998"}, {"track", "1/1"}, {"disc", "2/2"}}},
        {"a blank title counts as missing", {{"title", " \t\u3000"}}, [] {}, 2, 3, {{"title", "Track 03"}}},
        {"an empty album artist stays empty", {{"title", "T"}},
         [] { g.discartist = ""; }, 0, 1, {{"artist", ""}, {"album_artist", ""}}},
        {"the album artist follows the album even against the track", {{"artist", "Guest"}},
         [] { g.discartist = "Band"; }, 0, 1, {{"artist", "Guest"}, {"album_artist", "Band"}}},
        {"numbers as text", {{"title", 42}, {"year", 1977}}, [] {}, 99, 100,
         {{"title", "42"}, {"date", "1977"}, {"track", "100/100"}}},
        {"a record that is no object", wxg::TrackRecord::array(), [] {}, 0, 1,
         {{"title", "Track 01"}, {"artist", "Unknown Artist"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to run before the album setup, because the rows share g. The last row expects
        // "Unknown Artist" although an earlier one set discartist to "Band".
        reset();
        c.album();
        const ordered_json m = build_tag_metadata(c.track, c.position, c.total, c.position);
        // A tag without a value stays in the map as an empty string, so the size does not depend
        // on the input.
        ASSERT_EQ(m.size(), 19u);
        // Numbers and nulls in the record must not reach the map as such: the title 42 becomes
        // "42", and a null genre gives way to the fallback.
        for (const auto& [k, v] : m.items()) EXPECT_TRUE(v.is_string()) << k;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(m.at(key), value) << key;
    }
}

TEST_F(TagMap, PreEmphasisTestsThePhysicalTrackNotTheListPosition) {
    // The list holds one-based CD track numbers, so physical + 1 is looked up. The comparison is
    // by numeric value, which lets 5.0 match track 5, and it has no lower bound: physical -2
    // matches an entry of -1.
    struct Case {
        ordered_json features;
        int64_t physical;
        const char* expected;
    } cases[] = {
        {{{"pre_emphasis_tracks", {5}}}, 4, "1"},  // physical 4 is CD track 5
        {{{"pre_emphasis_tracks", {5}}}, 5, ""},
        {{{"pre_emphasis_tracks", {1, 5.0}}}, 4, "1"},
        {{{"pre_emphasis_tracks", {"5"}}}, 4, ""},  // a text is no track number
        {{{"pre_emphasis_tracks", 5}}, 4, ""},      // nor a number outside a list
        {{{"pre_emphasis_tracks", {-1}}}, -2, "1"},
        {ordered_json::object(), 4, ""},
        {nullptr, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features.dump() + " physical " + std::to_string(c.physical));
        g.disc_features = c.features;
        // List position 0 throughout: only the physical track decides.
        EXPECT_EQ(build_tag_metadata({{"title", "x"}}, 0, 1, c.physical).at("kerv_pre_emphasis"), c.expected);
        // The map and this function must give the same answer from the same g.disc_features.
        EXPECT_EQ(rip_records::is_pre_emphasis_track(c.physical), std::string(c.expected) == "1");
    }
    // Unset features are a separate state from the JSON null tried in the table, and must also
    // mean no pre-emphasis.
    g.disc_features.reset();
    EXPECT_FALSE(rip_records::is_pre_emphasis_track(4));
}

TEST_F(TagMap, HostileTextIsKeptAsItIsSaveInvalidBytes) {
    const std::string long_title(300, 'x');
    g.disctitle = "Album \"quoted\" 'single' \\ back";
    g.discartist = "Bad \xff\xfe bytes";
    const ordered_json m = build_tag_metadata(
        {{"title", "Line one\nLine two\r\n\tend"}, {"artist", "$(rm -rf /); `x` & a=b #c"}, {"genre", long_title}},
        0, 1, 0);
    EXPECT_EQ(m.at("title"), "Line one\nLine two\r\n\tend");
    EXPECT_EQ(m.at("artist"), "$(rm -rf /); `x` & a=b #c");
    EXPECT_EQ(m.at("album"), "Album \"quoted\" 'single' \\ back");
    // Each invalid byte is replaced by its own U+FFFD, which is EF BF BD in UTF-8, so two bad
    // bytes give two replacement characters.
    EXPECT_EQ(m.at("album_artist"), "Bad \xef\xbf\xbd\xef\xbf\xbd bytes");
    EXPECT_EQ(m.at("genre"), long_title);
    // The explicit length keeps the NUL in the string; without it the title would be plain empty.
    // A title of nothing but a NUL falls back like a blank one.
    EXPECT_EQ(build_tag_metadata({{"title", std::string("\0", 1)}}, 0, 1, 0).at("title"), "Track 01");
    // The map can always be stored (the checkpoint and manifest refuse invalid UTF-8).
    EXPECT_NO_THROW((void)m.dump());
}

// The map as it goes to the real encoder and the real verifier: hostile values read back
// exactly, and every expected tag is verified.
TEST_F(TagMap, HostileValuesSurviveTheEncoderAndTheVerifier) {
    enctest::ProgramDir programs;
    programs.system("ffmpeg");
    programs.system("ffprobe");
    TempDir out;
    const std::string long_title = std::string(290, 'T') + " \xc3\xa9nd \xe2\x99\xaa";  // 300 bytes and more
    g.disctitle = "Album \"quoted\" = ; # \\";
    g.discartist = "Artist\nSecond line";
    g.discyear = "1987";
    wxg::TrackRecord track{{"title", long_title},
                           {"artist", "Bad \xc0\xaf bytes"},
                           {"genre", "It's \"x\""},
                           {"album", std::string("Al\0bum", 6)}};
    // The same map goes to the encoder as input and to the verifier as the expected result, so
    // both see the text after its cleaning.
    const ordered_json tags = build_tag_metadata(track, 0, 1, 0);
    // A NUL cannot pass as an argument: the encoder would store "Al" and the check would fail
    // the track.
    EXPECT_EQ(tags.at("album"), "Album");

    const std::string pcm(176400, '\x01');  // one second
    enctest::FakeStream stream(pcm);
    const std::string output = (out.path() / "01.flac").string();
    const secure_read::PassRecord pass = stream_encode::encode_track_stream(
        stream.bass, 0, 1, static_cast<int64_t>(pcm.size()), tags, "flac", output, std::nullopt, {}, {}, nullptr,
        false);
    // Stops the test here if there is no path, since the next step dereferences the optional.
    ASSERT_TRUE(pass.temp_path);
    const verify_output::OutputCheck check =
        verify_output::verify_output_file(*pass.temp_path, tags, "flac", static_cast<int64_t>(pcm.size()));
    // Equality alone would also hold for 0 and 0, so the exact count is checked as well.
    EXPECT_EQ(check.tags_checked, check.tags_verified);
    // The eight are title, artist, album_artist, album, track, disc, genre and date. The date
    // comes from g.discyear, and "1/1" for the disc from the defaults.
    EXPECT_EQ(check.tags_checked, 8);  // the non-empty ones; pre-emphasis is never read back

    rip_records::TrackFacts facts;
    facts.display_number = 1;
    facts.title = tags.at("title").get<std::string>();
    EXPECT_EQ(facts.title, long_title);
    facts.output_check = check;
    const auto result = rip_records::normal_result(facts, pass, {"AccurateRip: skipped (disabled)", 0});
    // The long title must also reach the JSON record uncut, not only the file's tags.
    EXPECT_EQ(rip_records::to_json(result).at("title"), long_title);
}
