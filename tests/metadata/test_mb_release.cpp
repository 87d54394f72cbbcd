// The disc ID, the edition chooser's rows and answer, and the copy of a MusicBrainz release into
// the album fields and track records.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wxg.h"
#include "metadata/mb_release.h"
#include "metadata/musicbrainz.h"
#include "test_util.h"

using nlohmann::json;
namespace mb = musicbrainz;

namespace {

// Checks how MusicBrainz data becomes chooser rows and album state, and how a disc ID is obtained
// from a drive. Releases are either written by hand or converted from a service reply, and both
// have the same list keys. apply_musicbrainz_release writes into the global g, so the MbRelease
// fixture rebuilds g with a chosen number of track records, and tests that apply several releases
// in a loop do so again between them. The disc ID tests leave g alone and replace the drive, the
// device lookup and the libdiscid call with lambdas.
constexpr const char* TWO_DISC_ID = "Qk3wz9VtY0Yb1_jHZq6cMnh2sEo-";
constexpr const char* THREE_ID = "V0sA7Lr1kQ9ZbW2xC3dE4fG5hI6-";
// Has the form of a UUID because other IDs are dropped on the way into g; a simpler text could not
// show that the ID is copied.
constexpr const char* RELEASE_ID = "0b9f4e52-5a1e-4f3c-9d0e-2a6f1c8b7d41";
constexpr const char* RECORDING_ARTIST = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

// Runs the reply through the same conversion as the client's data, so keys such as "medium-list"
// can be used on the result. A missing file gives an empty text, on which json::parse throws.
json fixture_releases(const std::string& name) {
    std::ifstream in(std::filesystem::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return mb::disc_from_service_json(json::parse(text.str()))["disc"]["release-list"];
}

// A credit with a single artist, as a list so that a test can append more. With the default empty
// join phrase, a following name is attached without a space.
json credit(const char* name, const char* id, const char* join = "") {
    return json::array({{{"name", name}, {"joinphrase", join}, {"artist", {{"id", id}, {"name", name}}}}});
}

// Titles count from one: "Song 1", "Song 2". The recordings have other titles, so a mix-up of the
// two would show, and their "rec-1" IDs are no UUIDs. Another prefix tells the media of a release
// apart.
json tracks(int n, const char* prefix = "Song") {
    json list = json::array();
    for (int i = 1; i <= n; ++i)
        list.push_back({{"title", std::string(prefix) + " " + std::to_string(i)},
                        {"recording", {{"id", "rec-" + std::to_string(i)}, {"title", "Recording " + std::to_string(i)}}}});
    return list;
}

class MbRelease : public ::testing::Test {
protected:
    // Three tracks is the count the releases below are matched against; a test that needs clean
    // records again calls disc() itself.
    void SetUp() override { disc(3); }
    // g outlives the fixture, so the album fields and the records are cleared for the tests that
    // follow.
    void TearDown() override {
        g.reset_album_fields();
        g.tracks.clear();
    }
    // A fresh album state with n track records as a drive refresh makes them.
    void disc(int n) {
        // The lengths differ by record (1000, 2000, 3000), which lets a test see that applying a
        // release leaves them with their own track.
        g.reset_album_fields();
        g.tracks.clear();
        for (int i = 0; i < n; ++i)
            g.tracks.push_back({{"track_index", i}, {"title", ""}, {"album", ""}, {"artist", ""}, {"genre", ""},
                                {"year", ""}, {"length_bytes", 1000 * (i + 1)}});
    }
};

}  // namespace

TEST_F(MbRelease, ArtistCredits) {
    // One entry per accepted form: a credited name beside the artist's own, a bare string used as
    // joining text, an artist without credited name, and a number that is passed over. Together
    // they read "Ada" + " & " + "Bram" + " feat. " + "Ada".
    const json mixed = json::array({{{"name", "Ada"}, {"artist", {{"id", "a1"}, {"name", "Ada Quell"}}}},
                                    " & ",
                                    {{"artist", {{"id", "b2"}, {"name", "Bram"}}}, {"joinphrase", " feat. "}},
                                    42,
                                    {{"artist", {{"id", "a1"}, {"name", "Ada"}}}}});
    const auto [name, ids] = mb::artist_credit_info(mixed);
    EXPECT_EQ(name, "Ada & Bram feat. Ada");  // the credited name wins; the text is verbatim
    // IDs are listed in order of appearance and repeated artists stay in, hence a1 twice.
    EXPECT_EQ(ids, (std::vector<std::string>{"a1", "b2", "a1"}));
    EXPECT_EQ(mb::artist_credit_info(json()).first, "");
    // A credit that is no list gives an empty name and no IDs, not an exception.
    EXPECT_EQ(mb::artist_credit_info("not a list").second.size(), 0u);
    // Spaces at the ends of the whole text are trimmed, while those inside joining phrases, as in
    // the first case, stay.
    EXPECT_EQ(mb::artist_credit_info(json::array({"  Solo  "})).first, "Solo");
}

TEST_F(MbRelease, LabelsAndCatalogNumbers) {
    const json release = {{"label-info-list", json::array({
        {{"label", {{"name", "Kestrel"}}}, {"catalog-number", "K1"}},
        {{"label", {{"name", "Kestrel"}}}, {"catalog-number", "K1"}},
        {{"label", {{"name", "Shiokaze"}}}, {"catalog-number", "S2"}},
        {{"catalog-number", "X3"}},
        "junk",
    })}};
    // Labels and numbers are collected separately. The repeated Kestrel entry adds nothing, the
    // entry without a label still adds X3, and the plain string is skipped, so two labels stand
    // beside three numbers.
    EXPECT_EQ(mb::get_release_label_info(release), std::make_pair(std::string("Kestrel; Shiokaze"), std::string("K1; S2; X3")));
    EXPECT_EQ(mb::get_release_label_info(json::object()), std::make_pair(std::string(), std::string()));
}

TEST_F(MbRelease, TheSecondDiscOfATwoDiscReleaseFromTheService) {
    const json release = fixture_releases("discid-two-disc.json")[0];
    // Both media have three tracks: only the disc ID tells them apart.
    const std::string row = mb::describe_release(release, TWO_DISC_ID, g.tracks.size());
    // The parts come in a fixed order, and "disc 2/2" is added because the release has more than
    // one medium.
    EXPECT_EQ(row, "The Long Winter Suite; by Veldmark Orchestra; date 2004-11-08; country DE; barcode 4001234567890; "
                   "status Official; packaging Digipak; label Nordbahn; catalog NB-2201/2; disc 2/2");

    // No binding is passed, so no ISRCs are read and the drive number 0 has no effect.
    mb::apply_musicbrainz_release(release, TWO_DISC_ID, nullptr, 0);
    EXPECT_EQ(g.discnumber, 2);
    EXPECT_EQ(g.disctotal, 2);
    // The title with the disc number goes into a field of its own; disctitle keeps the release's
    // title unchanged.
    EXPECT_EQ(g.othertitle, "The Long Winter Suite, disc 2");
    EXPECT_EQ(g.disctitle, "The Long Winter Suite");
    EXPECT_EQ(g.discartist, "Veldmark Orchestra");
    EXPECT_EQ(g.discyear, "2004-11-08");
    EXPECT_EQ(g.musicbrainz_discid, TWO_DISC_ID);
    EXPECT_EQ(g.musicbrainz_releaseid, release["id"]);
    EXPECT_EQ(g.musicbrainz_releasegroupid, release["release-group"]["id"]);
    EXPECT_EQ(g.musicbrainz_albumartistid, release["artist-credit"][0]["artist"]["id"]);
    EXPECT_EQ(g.barcode, "4001234567890");
    EXPECT_EQ(g.label, "Nordbahn");
    EXPECT_EQ(g.catalog_number, "NB-2201/2");
    EXPECT_FALSE(g.compilation);
    EXPECT_EQ(g.tracks[0]["title"], "Third Movement");
    EXPECT_EQ(g.tracks[2]["title"], "Finale");
    EXPECT_EQ(g.tracks[2]["album"], "The Long Winter Suite");
    EXPECT_EQ(g.tracks[2]["artist"], "Veldmark Orchestra");
    // The JSON list is zero-based, so entry 1 is the second medium. The ID must come from there
    // and not from the first one, which has as many tracks.
    EXPECT_EQ(g.tracks[2]["musicbrainz_recordingid"], release["medium-list"][1]["track-list"][2]["recording"]["id"]);
    EXPECT_EQ(g.tracks[2]["length_bytes"], 3000);  // untouched
    EXPECT_EQ(g.tracks[2]["track_index"], 2);
}

TEST_F(MbRelease, MediumMatchByIdThenTrackCountThenFirst) {
    // Each medium is the right answer to a different question: position 3 has the disc ID but four
    // tracks, position 2 has the wanted three tracks but no ID, and position 1 is merely the
    // first.
    const json release = {{"medium-list", json::array({
        {{"position", 1}, {"disc-list", json::array({{{"id", "other"}}})}, {"track-list", tracks(2, "A")}},
        {{"position", 2}, {"disc-list", json::array()}, {"track-list", tracks(3, "B")}},
        {{"position", 3}, {"disc-list", json::array({{{"id", "mine"}}})}, {"track-list", tracks(4, "C")}},
    })}};
    // The disc ID wins even though this medium's four tracks do not match the count of 3.
    EXPECT_EQ((*mb::find_release_medium(release, "mine", 3))["position"], 3);
    EXPECT_EQ((*mb::find_release_medium(release, "MINE", 3))["position"], 2);  // case matters
    EXPECT_EQ((*mb::find_release_medium(release, "none", 3))["position"], 2);
    // Neither the ID nor seven tracks can be found, so the first medium is returned. A release
    // without a usable list gives a null pointer, which callers must check.
    EXPECT_EQ((*mb::find_release_medium(release, "none", 7))["position"], 1);
    EXPECT_EQ(mb::find_release_medium(json::object(), "none", 3), nullptr);
    EXPECT_EQ(mb::find_release_medium({{"medium-list", "junk"}}, "none", 3), nullptr);

    // Only the second medium has the disc's three tracks: it is applied.
    mb::apply_musicbrainz_release(release, "none", nullptr, 0);
    EXPECT_EQ(g.tracks[1]["title"], "B 2");
    EXPECT_EQ(g.discnumber, 2);
    EXPECT_EQ(g.disctotal, 3);
}

// Applying is all or nothing: the checks on medium, count and numbers have to come before the
// first write, or a refused release would leave g half changed.
TEST_F(MbRelease, ARefusedReleaseWritesNothing) {
    g.tracks[0]["title"] = "Edited";
    // Neither medium has three tracks, so the first is taken as the last resort, and its count of
    // 2 is then refused.
    const json first_taken = {{"title", "X"}, {"medium-list", json::array({{{"track-list", tracks(2)}}, {{"track-list", tracks(4)}}})}};
    struct Case {
        const char* name;
        json release;
        const char* message;
    } cases[] = {
        {"no media", {{"title", "X"}}, "MusicBrainz release has no matching medium"},
        {"first medium, other count", first_taken, "MusicBrainz track count (2) does not match audio CD track count (3)"},
        {"bad position", {{"title", "X"}, {"medium-list", json::array({{{"position", "two"}, {"track-list", tracks(3)}}})}},
         "MusicBrainz medium position is not a whole number: 'two'"},
        {"bad count", {{"title", "X"}, {"medium-count", "many"}, {"medium-list", json::array({{{"track-list", tracks(3)}}})}},
         "MusicBrainz media count is not a whole number: 'many'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            mb::apply_musicbrainz_release(c.release, "id", nullptr, 0);
            // Reached when nothing was thrown; without it a release wrongly accepted would pass
            // unless it changed a field checked below.
            ADD_FAILURE() << "applied";
        } catch (const mb::ReleaseError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // This is the title the album reset leaves, so it shows that the release's "X" was not
        // written.
        EXPECT_EQ(g.disctitle, "Unknown Album");
        EXPECT_EQ(g.musicbrainz_discid, "");
        EXPECT_EQ(g.tracks[0]["title"], "Edited");
        // The key is absent from fresh records, so its absence shows that no track was touched.
        EXPECT_FALSE(g.tracks[0].contains("musicbrainz_recordingid"));
    }
    // The row needs the medium count as well, so "many" is refused when the release is described
    // and not only when it is applied.
    EXPECT_THROW(mb::describe_release(cases[3].release, "id", 3), mb::ReleaseError);
}

TEST_F(MbRelease, SingleMediumReleases) {
    const json counted = {{"title", "One"}, {"medium-count", 1}, {"medium-list", json::array({{{"position", 1}, {"track-list", tracks(3)}}})}};
    // Without a count or a position the values are derived: one medium in the list makes it disc 1
    // of 1.
    const json uncounted = {{"title", "One"}, {"medium-list", json::array({{{"track-list", tracks(3)}}})}};
    for (const json& release : {counted, uncounted}) {
        // With a single medium the row has no disc part, and the album gets no title with a disc
        // number.
        EXPECT_EQ(mb::describe_release(release, "id", 3), "One");
        // Fresh state for the second release, which would otherwise find the first one's disc
        // numbers already in place.
        disc(3);
        mb::apply_musicbrainz_release(release, "id", nullptr, 0);
        EXPECT_EQ(g.discnumber, 1);
        EXPECT_EQ(g.disctotal, 1);
        EXPECT_FALSE(g.othertitle.has_value());
    }
    // Counts given as text stand as they are in the row.
    const json text_counts = {{"title", "T"}, {"medium-count", "2"},
                              {"medium-list", json::array({{{"position", "2"}, {"track-list", tracks(3)}}})}};
    EXPECT_EQ(mb::describe_release(text_counts, "id", 3), "T; disc 2/2");
}

TEST_F(MbRelease, AReleaseWithoutTitleOrArtist) {
    // Three ways of lacking a title: empty in track and recording, present in the recording only,
    // and empty with no recording at all. The second gets the recording's title and artist, the
    // others a numbered title.
    json release = {{"id", RELEASE_ID}, {"medium-list", json::array({{{"track-list", json::array({
        {{"title", ""}, {"recording", {{"title", ""}}}},
        {{"recording", {{"title", "From the recording"}, {"artist-credit", credit("Rec Artist", RECORDING_ARTIST)}}}},
        {{"title", ""}},
    })}}})}};
    // A missing title and an empty one differ in the row: the first reads "Unknown release", the
    // second stays empty, so that a date then follows a bare separator as "; date 1998".
    EXPECT_EQ(mb::describe_release(release, "id", 3), "Unknown release");
    release["title"] = "";
    EXPECT_EQ(mb::describe_release(release, "id", 3), "");
    release["date"] = "1998";
    EXPECT_EQ(mb::describe_release(release, "id", 3), "; date 1998");

    mb::apply_musicbrainz_release(release, "id", nullptr, 0);
    // In the album the two are treated alike: an empty title gives the default name.
    EXPECT_EQ(g.disctitle, "Unknown Album");
    EXPECT_EQ(g.discartist, "Unknown Artist");
    EXPECT_FALSE(g.compilation);
    EXPECT_EQ(g.tracks[0]["title"], "Track 01");
    EXPECT_EQ(g.tracks[0]["artist"], "Unknown Artist");
    EXPECT_EQ(g.tracks[1]["title"], "From the recording");
    EXPECT_EQ(g.tracks[1]["artist"], "Rec Artist");
    EXPECT_EQ(g.tracks[1]["musicbrainz_artistid"], RECORDING_ARTIST);
    EXPECT_EQ(g.tracks[2]["title"], "Track 03");
    // A track takes the release's date as its year, here the plain "1998".
    EXPECT_EQ(g.tracks[2]["year"], "1998");
    EXPECT_EQ(g.tracks[2]["musicbrainz_recordingid"], "");
}

TEST_F(MbRelease, CompilationsAndDates) {
    struct Case {
        json credit;
        bool compilation;
    } cases[] = {
        {credit("VARIOUS artists", "x1"), true},
        {credit("Verschiedene Interpreten", mb::MUSICBRAINZ_VARIOUS_ARTISTS_ID), true},
        {credit("Various Artists Orchestra", "x2"), false},
        {json::array({"various artists"}), true},
    };
    for (const Case& c : cases) {
        disc(3);
        const json release = {{"title", "Mix"}, {"date", "2003-06"}, {"artist-credit", c.credit},
                              {"medium-list", json::array({{{"track-list", tracks(3)}}})}};
        mb::apply_musicbrainz_release(release, "id", nullptr, 0);
        EXPECT_EQ(g.compilation, c.compilation) << c.credit.dump();
        // The date is kept as the service gave it, month included, in the album and in the
        // records.
        EXPECT_EQ(g.discyear, "2003-06");
        for (const auto& record : g.tracks) EXPECT_EQ(record["year"], "2003-06");
        EXPECT_EQ(g.tracks[0]["artist"], g.discartist);  // the tracks have no credit of their own
    }
}

TEST_F(MbRelease, AReleaseIdThatIsNoUuidIsNotKept) {
    // IDs that could act as a path, are malformed or are empty are stored as an empty text. The
    // rest of the release is applied, as the title shows.
    for (const char* id : {"../../artwork/x", "not-a-uuid", ""}) {
        disc(3);
        const json release = {{"id", id}, {"title", "T"}, {"medium-list", json::array({{{"track-list", tracks(3)}}})}};
        mb::apply_musicbrainz_release(release, "id", nullptr, 0);
        EXPECT_EQ(g.musicbrainz_releaseid, "") << id;
        EXPECT_EQ(g.disctitle, "T");
    }
    // The counterpart: an ID of the right form is copied unchanged.
    const json release = {{"id", RELEASE_ID}, {"medium-list", json::array({{{"track-list", tracks(3)}}})}};
    mb::apply_musicbrainz_release(release, "id", nullptr, 0);
    EXPECT_EQ(g.musicbrainz_releaseid, RELEASE_ID);
}

TEST_F(MbRelease, TheChooserShowsTheEditionsInTheServicesOrder) {
    const json releases = fixture_releases("discid-three-editions.json");
    std::vector<std::vector<std::string>> shown;
    int answer = 1;
    // Reads answer by reference, so a test changes the reply by assigning to it, and shown counts
    // how often the user was asked.
    const mb::Chooser chooser = [&](const std::string& title, const std::vector<std::string>& rows) {
        EXPECT_EQ(title, "MusicBrainz found several editions. Which release is this disc?");
        shown.push_back(rows);
        return answer;
    };
    const auto chosen = mb::choose_musicbrainz_release(releases, THREE_ID, 3, chooser);
    ASSERT_TRUE(chosen);
    // The answer is a zero-based row and the rows follow the list, so answer 1 must return the
    // second release unchanged.
    EXPECT_EQ(*chosen, releases[1]);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::vector<std::string>{
        "Harbour Sessions; by Various Artists; date 2001; country GB; status Official; packaging Jewel Case; "
        "label Kestrel Records; catalog KES 200",
        "Harbour Sessions; by Various Artists; date 2003-06-02; country JP; barcode 4988000000001; status Official; "
        "packaging Digipak; label Kestrel Records; Shiokaze; catalog KESJ-9; SKZ-0301",
        "Harbour Sessions; by Various Artists; date 2011-02-14; country US; barcode 012345678905; status Official; "
        "packaging Jewel Case; label Kestrel Records; catalog KES 200R",
    }));

    // The chosen edition's titles reach the track list.
    mb::apply_musicbrainz_release(*chosen, THREE_ID, nullptr, 0);
    EXPECT_EQ(g.tracks[0]["title"], "Morning Song (Japan edition)");
    EXPECT_EQ(g.tracks[2]["artist"], "Ada Quell feat. Bram Oduya");
    EXPECT_TRUE(g.compilation);

    answer = 0;  // closed at once: the first row
    EXPECT_EQ(*mb::choose_musicbrainz_release(releases, THREE_ID, 3, chooser), releases[0]);
    // One past the last row, as the valid answers are 0 to 2; it is refused and not rounded to a
    // neighbour.
    answer = 3;
    EXPECT_THROW(mb::choose_musicbrainz_release(releases, THREE_ID, 3, chooser), std::out_of_range);

    shown.clear();
    // answer is still 3 here, so asking the chooser would throw. A single release is returned
    // directly, and an empty list gives no value.
    EXPECT_EQ(*mb::choose_musicbrainz_release(json::array({releases[2]}), THREE_ID, 3, chooser), releases[2]);
    EXPECT_FALSE(mb::choose_musicbrainz_release(json::array(), THREE_ID, 3, chooser));
    EXPECT_TRUE(shown.empty());  // no chooser for one release or none
}

TEST_F(MbRelease, IsrcsFromTheBindingWhenItOffersThem) {
    const json release = {{"title", "T"}, {"medium-list", json::array({{{"track-list", tracks(3)}}})}};
    // A known value in every record tells three outcomes apart: replaced, emptied and left as it
    // was.
    for (auto& record : g.tracks) record["isrc"] = "OLD";
    // The ISRC is asked for by track_index and not by position, so the second record asks for
    // track 5. The third has lost its index and falls back to its position, 2.
    g.tracks[1]["track_index"] = 5;  // a disc whose audio starts later
    g.tracks[2].erase("track_index");

    // A binding without get_isrc is a normal case and leaves the existing values alone.
    pycda::Binding plain;
    mb::apply_musicbrainz_release(release, "id", &plain, 0);
    for (const auto& record : g.tracks) EXPECT_EQ(record["isrc"], "OLD");

    pycda::Binding cd;
    std::vector<std::pair<pycda::DWORD, pycda::DWORD>> asked;
    cd.get_isrc = [&](pycda::DWORD drive, pycda::DWORD track) -> std::optional<std::string> {
        asked.emplace_back(drive, track);
        // A track without an ISRC clears the old value, whereas a failed read below keeps it,
        // since a failure says nothing about the disc.
        if (track == 5) return std::nullopt;
        if (track == 2) throw std::runtime_error("drive went away");
        return "GBAAA9800001";
    };
    mb::apply_musicbrainz_release(release, "id", &cd, 4);
    // The drive number 4 is handed on with each request, and the exception on the last track does
    // not reach the caller.
    EXPECT_EQ(asked, (std::vector<std::pair<pycda::DWORD, pycda::DWORD>>{{4, 0}, {4, 5}, {4, 2}}));
    EXPECT_EQ(g.tracks[0]["isrc"], "GBAAA9800001");
    EXPECT_EQ(g.tracks[1]["isrc"], "");
    EXPECT_EQ(g.tracks[2]["isrc"], "OLD");
}

TEST(MbDiscId, FromTheCdLibraryElseLibdiscidOnTheSelectedDrive) {
    std::vector<std::string> read_devices;
    // Builds the two sources in order of preference: the given binding, which may be null, and a
    // libdiscid reader that notes the device it was given. An empty read_devices therefore proves
    // the binding was enough.
    const auto sources = [&](const pycda::Binding* cd) {
        mb::DiscIdSources s;
        s.cd = cd;
        s.drive = 1;
        s.device_of_drive = [](int drive) -> std::optional<std::string> { return "/dev/sr" + std::to_string(drive); };
        s.read_with_libdiscid = [&](const std::string& device) {
            read_devices.push_back(device);
            return std::string("LIBDISCID_ID_______________-");
        };
        return s;
    };

    pycda::Binding with_get_id;
    std::vector<pycda::DWORD> asked;
    with_get_id.get_id = [&](pycda::DWORD drive, pycda::DWORD selector) -> std::optional<std::string> {
        // The drive is the selected one and the selector asks for the MusicBrainz kind of ID; the
        // spaces and the line break around the answer are trimmed.
        asked.push_back(drive);
        EXPECT_EQ(selector, pycda::MUSICBRAINZ);
        return "  CDLIB_ID___________________-\n";
    };
    EXPECT_EQ(mb::get_musicbrainz_disc_id(sources(&with_get_id)), "CDLIB_ID___________________-");
    EXPECT_EQ(asked, std::vector<pycda::DWORD>{1});

    pycda::Binding plain;  // GetID only: its bytes are ASCII
    plain.GetID = [](pycda::DWORD, pycda::DWORD) -> std::optional<std::string> { return std::string("AB\xC3\xA9Z"); };
    // The two bytes outside ASCII are replaced one by one with the UTF-8 replacement character, so
    // two bytes give two such characters and the result is valid UTF-8.
    EXPECT_EQ(mb::get_musicbrainz_disc_id(sources(&plain)), "AB\xEF\xBF\xBD\xEF\xBF\xBDZ");
    EXPECT_TRUE(read_devices.empty());

    // Empty, none, a failure or no binding at all: libdiscid on the selected drive's device.
    pycda::Binding empty, none, failing;
    empty.get_id = [](pycda::DWORD, pycda::DWORD) -> std::optional<std::string> { return " "; };
    none.GetID = [](pycda::DWORD, pycda::DWORD) -> std::optional<std::string> { return std::nullopt; };
    failing.get_id = [](pycda::DWORD, pycda::DWORD) -> std::optional<std::string> { throw std::runtime_error("x"); };
    for (const pycda::Binding* cd : std::vector<const pycda::Binding*>{&empty, &none, &failing, nullptr})
        EXPECT_EQ(mb::get_musicbrainz_disc_id(sources(cd)), "LIBDISCID_ID_______________-");
    // One read per case, each on the device of drive 1 and not on the system's default drive.
    EXPECT_EQ(read_devices, std::vector<std::string>(4, "/dev/sr1"));

    // A drive without a device is never read through the system's default drive.
    mb::DiscIdSources no_device = sources(&empty);
    no_device.device_of_drive = [](int) { return std::optional<std::string>(); };
    EXPECT_THROW(mb::get_musicbrainz_disc_id(no_device), mb::DiscIdError);
    // Still the four reads from before, so the missing device stopped the attempt before libdiscid
    // was called.
    EXPECT_EQ(read_devices.size(), 4u);

    // libdiscid's own failure passes through.
    mb::DiscIdSources failing_read = sources(&empty);
    // Last source in the chain, so its error is the caller's answer.
    failing_read.read_with_libdiscid = [](const std::string&) -> std::string { throw mb::DiscIdError("cannot open"); };
    EXPECT_THROW(mb::get_musicbrainz_disc_id(failing_read), mb::DiscIdError);
}

// Calls the real library, on a path that cannot be a drive. Its wording may vary, so the test asks
// only that the message is not empty.
TEST(MbDiscId, LibdiscidReportsItsOwnErrorForADeviceThatIsNoDrive) {
    try {
        mb::libdiscid_read("/nonexistent/kerv-no-drive");
        ADD_FAILURE() << "read";
    } catch (const mb::DiscIdError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST(MbDiscId, VirtualDrivesHaveNoDevice) {
    {
        // The inner block limits the setting to this check; the loop below needs the variable to
        // be absent.
        ScopedEnv virtual_cd("KERV_VIRTUAL_CD", "/nonexistent/drives.json");
        EXPECT_FALSE(mb::default_device_of_drive(0));
    }
    // Setting KERV_CDIO_IMAGES is enough to leave drive 0 without a device, whether it is empty or
    // names a file.
    for (const char* images : {"", "/nonexistent/disc.cue"}) {
        ScopedEnv no_virtual("KERV_VIRTUAL_CD", nullptr);
        ScopedEnv seam("KERV_CDIO_IMAGES", images);
        EXPECT_FALSE(mb::default_device_of_drive(0)) << "images: '" << images << "'";
    }
    // With neither kind of virtual drive chosen here, numbers outside the range of real drives
    // still have to give no value.
    ScopedEnv real("KERV_VIRTUAL_CD", nullptr);
    EXPECT_FALSE(mb::default_device_of_drive(-1));
    EXPECT_FALSE(mb::default_device_of_drive(1000));
}

TEST_F(MbRelease, IdsThatAreNoUuidsAreNotKept) {
    constexpr const char* GOOD = "87751d4c-a850-4e2c-84dc-da6a797d76de";
    // Two artists, the first with an ID that is no UUID. The same credit serves the release and
    // the third track, so both must keep the second artist's ID alone.
    json credits = credit("Ada", "../../etc");
    credits.push_back({{"name", "Bram"}, {"artist", {{"id", GOOD}, {"name", "Bram"}}}});
    json list = tracks(3);
    list[0]["recording"]["id"] = "../x";
    list[1]["recording"]["id"] = GOOD;
    list[2]["artist-credit"] = credits;
    const json release = {{"id", RELEASE_ID}, {"title", "T"}, {"artist-credit", credits},
                          {"release-group", {{"id", "group/../../y"}}},
                          {"medium-list", json::array({{{"track-list", list}}})}};
    mb::apply_musicbrainz_release(release, "id", nullptr, 0);
    EXPECT_EQ(g.musicbrainz_albumartistid, GOOD);
    EXPECT_EQ(g.musicbrainz_releasegroupid, "");
    // Emptied for this track only; the next one keeps its valid recording ID.
    EXPECT_EQ(g.tracks[0]["musicbrainz_recordingid"], "");
    EXPECT_EQ(g.tracks[1]["musicbrainz_recordingid"], GOOD);
    EXPECT_EQ(g.tracks[2]["musicbrainz_artistid"], GOOD);
    // A refused ID does not take its artist's name with it. The names meet without a space because
    // the join phrases are empty.
    EXPECT_EQ(g.discartist, "AdaBram") << "the names stay";
}
