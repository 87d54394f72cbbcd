// The album reset, the cache payload built from `g`, and applying a stored payload, including
// the payloads a foreign or hand-edited cache file may hold.
#include <gtest/gtest.h>

#include <string>

#include "core/kerv_metadata_cache.h"
#include "core/wxg.h"
#include "metadata/album_state.h"
#include "test_util.h"

namespace {

using json = nlohmann::json;
// Both ids have the UUID form because a payload with any other text as its release id is refused,
// as the malformed cases below show.
constexpr const char* RELEASE = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
constexpr const char* OTHER_ID = "9e8f7a6b-5c4d-4a6b-8c7d-0a1b2c3d4e5f";
// The bytes open with the JPEG signature and go on as plain text; the round trip below expects
// them back as a cover, so a full image is not needed.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";

// A private data folder, the album reset, and `count` track records as a drive refresh makes.
class AlbumFixture : public ::testing::Test {
protected:
    void SetUp() override { fresh(3); }
    // `g` outlives each test, so it is put back here for the next one. The tracks need their own
    // clear because the reset leaves them alone.
    void TearDown() override {
        g.tracks.clear();
        album_state::reset_metadata_defaults();
    }
    void fresh(std::size_t count) {
        album_state::reset_metadata_defaults();
        g.tracks.clear();
        // Indexes count from 0 and lengths differ per track (1000, 2000, 3000), so a length that
        // ends up on the wrong record shows.
        for (std::size_t i = 0; i < count; ++i)
            g.tracks.push_back({{"track_index", i}, {"title", ""}, {"album", ""}, {"artist", ""},
                                {"genre", ""}, {"year", ""}, {"length_bytes", 1000 * (i + 1)}});
    }
    // Declared before appdata, whose initializer reads data.path(); members are destroyed in
    // reverse, so the folder object also outlives the variable that names it.
    TempDir data;
    ScopedEnv appdata{"APPDATA", data.path().c_str()};
};

TEST_F(AlbumFixture, ResetPutsTheAlbumBackAndLeavesTheTracks) {
    g.disctitle = "X";
    g.discnumber = 3;
    g.othertitle = "Disc 2";
    g.compilation = true;
    g.musicbrainz_releaseid = RELEASE;
    g.set_cover_art(JPEG, "jpg");
    g.metadata_source = "MusicBrainz";
    g.tracks[0]["title"] = "Kept";
    album_state::reset_metadata_defaults();
    EXPECT_EQ(g.disctitle, "Unknown Album");
    EXPECT_EQ(g.discartist, "Unknown Artist");
    EXPECT_EQ(g.discnumber, 1);
    EXPECT_EQ(g.disctotal, 1);
    // An album without another title is expressed as JSON false, not as an empty string; the
    // snapshot below holds the same value.
    EXPECT_EQ(g.othertitle_json(), false);
    EXPECT_FALSE(g.compilation);
    EXPECT_EQ(g.musicbrainz_releaseid, "");
    EXPECT_EQ(g.cover_art(), nullptr);
    EXPECT_EQ(g.metadata_source, "manual");
    EXPECT_EQ(g.tracks[0]["title"], "Kept");
}

TEST_F(AlbumFixture, SnapshotHoldsTheFifteenFieldsAndCopiesOfTheTracks) {
    g.discnumber = 0;
    g.disctotal = 2;
    g.compilation = true;
    json payload = album_state::_metadata_cache_snapshot("GnuDB/CDDB");
    EXPECT_EQ(payload["source"], "GnuDB/CDDB");
    // Pins the number of album fields, so adding or dropping one in the snapshot has to be matched
    // here.
    EXPECT_EQ(payload["album"].size(), 15u);
    // The disc number was set to 0 above and is expected as 1, while a total of 2 passes through
    // unchanged.
    EXPECT_EQ(payload["album"]["discnumber"], 1);
    EXPECT_EQ(payload["album"]["disctotal"], 2);
    EXPECT_EQ(payload["album"]["othertitle"], false);
    EXPECT_EQ(payload["album"]["compilation"], true);
    ASSERT_EQ(payload["tracks"].size(), 3u);
    // Editing the live record after the snapshot proves that the payload holds its own copy of the
    // track.
    g.tracks[0]["title"] = "Edited later";
    EXPECT_EQ(payload["tracks"][0]["title"], "");

    g.tracks.clear();
    // With no tracks the key is still there and holds an empty array, which is not equal to JSON
    // null.
    EXPECT_EQ(album_state::_metadata_cache_snapshot("CD-TEXT")["tracks"], json::array());
}

TEST_F(AlbumFixture, ASnapshotSavedAndLoadedAppliesBackIntoTheSameRecords) {
    g.disctitle = "Homogenic";
    g.discartist = "Bj\xC3\xB6rk";
    g.othertitle = "Disc 1";
    g.musicbrainz_releaseid = RELEASE;
    g.tracks[1]["title"] = "Joga";
    g.tracks[1]["musicbrainz_recordingid"] = OTHER_ID;
    kerv_metadata_cache::save("disc-1", album_state::_metadata_cache_snapshot("MusicBrainz"));
    // The image is stored under the release id, not the disc id, so applying the payload has to
    // find it through the album's musicbrainz_releaseid.
    kerv_metadata_cache::save_artwork(RELEASE, JPEG, "jpg");

    // Starts from default values and one record more than was saved: whatever matches below came
    // from the cache, and the fourth record shows what happens past its end.
    fresh(4);
    // The address is compared after the apply: records must be updated in place, since replacing
    // them would invalidate pointers held elsewhere.
    const wxg::TrackRecord* second = &g.tracks[1];
    ASSERT_TRUE(album_state::_apply_metadata_cache(kerv_metadata_cache::load("disc-1")));
    EXPECT_EQ(&g.tracks[1], second);
    EXPECT_EQ(g.disctitle, "Homogenic");
    EXPECT_EQ(g.othertitle, "Disc 1");
    EXPECT_EQ(g.tracks[1]["title"], "Joga");
    EXPECT_EQ(g.tracks[1]["musicbrainz_recordingid"], OTHER_ID);
    EXPECT_EQ(g.tracks[3]["title"], "");  // beyond the cached entries: kept
    for (const auto& record : g.tracks) EXPECT_EQ(record["metadata_source"], "MusicBrainz");
    EXPECT_EQ(g.metadata_source, "MusicBrainz");
    ASSERT_TRUE(g.cover_art());
    EXPECT_EQ(g.cover_art()->bytes, JPEG);
    EXPECT_EQ(g.cover_art()->ext, "jpg");
}

TEST_F(AlbumFixture, ApplyKeepsEachRecordsOwnIndexAndLengthAndMissingFields) {
    g.tracks[1].erase("track_index");
    g.barcode = "before";
    // Indexes 9 and 8 belong to no track in the list, and the second record has lost its own, yet
    // the second entry's "extra" must reach the second record: entries pair by position here. The
    // index and length of an entry must not overwrite those of the record.
    const json payload = {
        {"album", {{"disctitle", "T"}, {"musicbrainz_releaseid", RELEASE}}},
        {"tracks", json::array({{{"track_index", 9}, {"title", "A"}, {"length_bytes", 5}},
                                {{"track_index", 8}, {"title", nullptr}, {"extra", "kept"}}})}};
    ASSERT_TRUE(album_state::_apply_metadata_cache(payload));
    EXPECT_EQ(g.tracks[0]["track_index"], 0);
    EXPECT_EQ(g.tracks[0]["length_bytes"], 1000);
    EXPECT_EQ(g.tracks[1]["track_index"], 1);  // none of its own: its list position
    // The entry's null title must end as an empty string, not as JSON null.
    EXPECT_EQ(g.tracks[1]["title"], "");
    EXPECT_EQ(g.tracks[1]["extra"], "kept");
    EXPECT_EQ(g.barcode, "before");
    EXPECT_EQ(g.metadata_source, "metadata cache");
    EXPECT_EQ(g.tracks[2]["metadata_source"], "metadata cache");
    EXPECT_EQ(g.cover_art(), nullptr);  // a release without a stored image
}

// A track left out of one of the two lists (the drive gave no length for it when the entry was
// cached, or gives none now): each record takes the entry of its own track on the disc, never
// its neighbour's, and a record whose track the entry lacks keeps its fields.
TEST_F(AlbumFixture, ListsThatLeaveOutDifferentTracksMatchByTheTrackOnTheDisc) {
    const json all = json::array({{{"track_index", 0}, {"title", "One"}},
                                  {{"track_index", 1}, {"title", "Two"}},
                                  {{"track_index", 2}, {"title", "Three"}},
                                  {{"track_index", 3}, {"title", "Four"}}});
    // Holds indexes 0, 2 and 3. Paired by position, "Three" would land on track index 1; in the
    // first case below that record must keep its empty title and index 2 must get "Three".
    const json without_two = json::array({all[0], all[2], all[3]});
    struct Case {
        const char* what;
        std::vector<int> current;  // the list's track_index values
        json cached;
        std::vector<std::string> titles;
    } cases[] = {
        {"the entry lacks track 2", {0, 1, 2, 3}, without_two, {"One", "", "Three", "Four"}},
        {"the list lacks track 2", {0, 2, 3}, all, {"One", "Three", "Four"}},
        {"both hold the same tracks", {0, 2, 3}, without_two, {"One", "Three", "Four"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(0);
        for (int index : c.current)
            g.tracks.push_back({{"track_index", index}, {"title", ""}, {"length_bytes", 1000}});
        ASSERT_TRUE(album_state::_apply_metadata_cache(json{{"tracks", c.cached}}));
        std::vector<std::string> titles;
        for (std::size_t i = 0; i < g.tracks.size(); ++i) {
            titles.push_back(g.tracks[i]["title"]);
            EXPECT_EQ(g.tracks[i]["track_index"], c.current[i]);
            // Holds for the record without an entry too: the provenance is set on the whole list,
            // not only on matched tracks.
            EXPECT_EQ(g.tracks[i]["metadata_source"], "metadata cache");
        }
        EXPECT_EQ(titles, c.titles);
    }
}

TEST_F(AlbumFixture, NothingOrAnEmptyEntryIsNoHit) {
    g.metadata_source = "untouched";
    EXPECT_FALSE(album_state::_apply_metadata_cache(std::nullopt));
    // JSON null and an empty object count as no entry, just like nullopt, and leave the provenance
    // alone.
    EXPECT_FALSE(album_state::_apply_metadata_cache(json()));
    EXPECT_FALSE(album_state::_apply_metadata_cache(json::object()));
    EXPECT_EQ(g.metadata_source, "untouched");
    // A non-empty entry without any of the three keys only sets the provenance.
    EXPECT_TRUE(album_state::_apply_metadata_cache(json{{"schema", 1}}));
    EXPECT_EQ(g.metadata_source, "metadata cache");
    EXPECT_EQ(g.disctitle, "Unknown Album");
}

// A hand-edited or foreign cache entry: refused whole, `g` untouched, never a crash.
TEST_F(AlbumFixture, MalformedEntriesAreRefusedWithoutChangingAnything) {
    const json good_track = {{"title", "A"}};
    // Types are checked strictly both ways: true is no disc number and 1 is no compilation flag.
    // 4294967296 is 2^32, which would become 0 if cut to 32 bits. Lists are spelled json::array
    // because nlohmann reads braces around string-keyed pairs as an object.
    const std::vector<std::pair<const char*, json>> cases = {
        {"array", json::array({1, 2})},
        {"text", "MusicBrainz"},
        {"source object", {{"source", {{"a", 1}}}}},
        {"album list", {{"album", json::array()}}},
        {"album text", {{"album", "x"}}},
        {"title number", {{"album", {{"disctitle", 5}}}}},
        {"title object", {{"album", {{"disctitle", {{"x", 1}}}}}}},
        {"disc number text", {{"album", {{"discnumber", "two"}}}}},
        {"disc number float", {{"album", {{"discnumber", 1.5}}}}},
        {"disc number negative", {{"album", {{"discnumber", -3}}}}},
        {"disc number huge", {{"album", {{"disctotal", 1e300}}}}},
        {"disc number beyond int", {{"album", {{"disctotal", 4294967296LL}}}}},
        {"disc number bool", {{"album", {{"discnumber", true}}}}},
        {"othertitle true", {{"album", {{"othertitle", true}}}}},
        {"othertitle number", {{"album", {{"othertitle", 2}}}}},
        {"compilation text", {{"album", {{"compilation", "yes"}}}}},
        {"compilation number", {{"album", {{"compilation", 1}}}}},
        {"release not a uuid", {{"album", {{"musicbrainz_releaseid", "../../etc/passwd"}}}}},
        {"release with a path", {{"album", {{"musicbrainz_releaseid", std::string(RELEASE) + "/x"}}}}},
        {"release group not a uuid", {{"album", {{"musicbrainz_releasegroupid", "group"}}}}},
        {"album artist ids with a path", {{"album", {{"musicbrainz_albumartistid", std::string(RELEASE) + ";../../etc"}}}}},
        {"track artist id a path", {{"tracks", json::array({{{"musicbrainz_artistid", "../../etc"}}})}}},
        {"track recording id not a uuid", {{"tracks", json::array({{{"musicbrainz_recordingid", "r1"}}})}}},
        {"tracks object", {{"tracks", {{"0", good_track}}}}},
        {"tracks text", {{"tracks", "abc"}}},
        {"track not an object", {{"tracks", json::array({good_track, 7})}}},
        {"track title list", {{"tracks", json::array({{{"title", json::array()}}})}}},
        {"track artist number", {{"tracks", json::array({{{"artist", 1}}})}}},
        {"track length text", {{"tracks", json::array({{{"length_bytes", "100"}}})}}},
        {"track length negative", {{"tracks", json::array({{{"length_bytes", -1}}})}}},
        {"track length float", {{"tracks", json::array({{{"length_bytes", 2.5}}})}}},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        // Rebuilt for each case, so a payload wrongly applied in one cannot disturb the checks of
        // the next.
        fresh(2);
        g.metadata_source = "untouched";
        json with_good_album = payload;
        // A valid album is added where the case has none, so code that applied the album before
        // checking the tracks would be caught by its title. The is_object() test keeps the array
        // and text cases as they are; a string key on those would throw.
        if (with_good_album.is_object() && !with_good_album.contains("album"))
            with_good_album["album"] = {{"disctitle", "Should not appear"}};
        EXPECT_FALSE(album_state::_apply_metadata_cache(with_good_album));
        EXPECT_EQ(g.disctitle, "Unknown Album");
        EXPECT_EQ(g.tracks[0]["title"], "");
        EXPECT_EQ(g.tracks[0]["length_bytes"], 1000);
        EXPECT_EQ(g.metadata_source, "untouched");
        // The separate check must report a problem for the same payloads that the apply refuses.
        EXPECT_TRUE(album_state::payload_problem(with_good_album));
    }
}

TEST_F(AlbumFixture, AStoredFileThatIsNotAnImageGivesNoCoverArt) {
    kerv_metadata_cache::save_artwork(RELEASE, "<html>not an image</html>", "jpg");
    // A cover is set beforehand to show that it is cleared, not left over from the earlier album.
    // The payload itself still applies: a bad image costs only the cover, and the "jpg" extension
    // does not make the bytes pass.
    g.set_cover_art(JPEG, "jpg");
    ASSERT_TRUE(album_state::_apply_metadata_cache(json{{"album", {{"musicbrainz_releaseid", RELEASE}}}}));
    EXPECT_EQ(g.cover_art(), nullptr);
}

}  // namespace
