// CD-Text as a metadata source: reading it through the CD binding and filling blank fields.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "cd/pycda.h"
#include "core/wxg.h"
#include "metadata/album_state.h"
#include "metadata/cdtext.h"

namespace {

using cdtext::CdTextMetadata;

// Installs a binding of the test's own for the life of the object; `g` gets `tracks` empty
// track records and the lookup's album reset.
class FakeDisc {
public:
    explicit FakeDisc(std::size_t tracks) : old_(pycda::instance()) {
        album_state::reset_metadata_defaults();
        g.tracks.clear();
        for (std::size_t i = 0; i < tracks; ++i)
            g.tracks.push_back({{"track_index", i}, {"title", ""}, {"album", ""}, {"artist", ""},
                                {"genre", ""}, {"year", ""}, {"length_bytes", 1000}});
    }
    ~FakeDisc() {
        pycda::set_instance(old_);
        g.tracks.clear();
        album_state::reset_metadata_defaults();
    }
    void install(std::function<pycda::CdText(pycda::DWORD)> get_cdtext) {
        auto binding = std::make_shared<pycda::Binding>();
        binding->get_cdtext = std::move(get_cdtext);
        pycda::set_instance(binding);
    }

private:
    std::shared_ptr<const pycda::Binding> old_;
};

TEST(CdText, NoCallAFailingCallOrNoTagsGiveNothing) {
    FakeDisc disc(2);
    pycda::set_instance(nullptr);
    EXPECT_FALSE(cdtext::get_cdtext_metadata());
    disc.install(nullptr);  // a binding without the call
    EXPECT_FALSE(cdtext::get_cdtext_metadata());
    disc.install([](pycda::DWORD) -> pycda::CdText { throw std::runtime_error("drive gone"); });
    EXPECT_FALSE(cdtext::get_cdtext_metadata());
    disc.install([](pycda::DWORD) { return pycda::CdText{}; });
    EXPECT_FALSE(cdtext::get_cdtext_metadata());
    EXPECT_FALSE(cdtext::merge_cdtext_fill_blanks(std::nullopt));
    EXPECT_EQ(g.disctitle, "Unknown Album");
    EXPECT_EQ(g.tracks[0]["title"], "");
}

TEST(CdText, TagsAreReadForTheSelectedDrive) {
    FakeDisc disc(3);
    g.drive = 2;
    pycda::DWORD asked = 99;
    disc.install([&](pycda::DWORD drive) {
        asked = drive;
        return pycda::CdText{{"TITLE2", "Second"}, {"PERFORMER3", "Bad \xFF byte"}, {"TITLE9", "Beyond"}};
    });
    const auto record = cdtext::get_cdtext_metadata();
    g.drive = 0;
    EXPECT_EQ(asked, 2u);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->album.title, "");
    EXPECT_EQ(record->album.artist, "");
    EXPECT_EQ(record->album.genre, "");
    ASSERT_EQ(record->tracks.size(), 3u);
    EXPECT_EQ(record->tracks[0].title, "");
    EXPECT_EQ(record->tracks[1].title, "Second");
    EXPECT_EQ(record->tracks[2].artist, "Bad \xEF\xBF\xBD byte");
}

// CD-Text numbers the disc's tracks. A list that leaves one out (a mixed-mode disc's data track
// 1, a track whose length the drive cannot report) takes each record's tags by its physical
// track, never the tags of the track before it; a record without a usable index falls back to
// its list position.
TEST(CdText, EachRecordTakesTheTagsOfItsTrackOnTheDisc) {
    struct Case {
        const char* name;
        std::vector<nlohmann::json> indexes;  // track_index of each record (null: none)
        std::vector<std::string> titles;
    } cases[] = {
        {"data track 1 left out", {1, 2, 3}, {"Two", "Three", "Four"}},
        {"track 2 left out", {0, 2, 3}, {"One", "Three", "Four"}},
        {"no index, text, negative", {nullptr, "2", -1}, {"One", "Two", "Three"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisc disc(3);
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.indexes[i].is_null()) g.tracks[i].erase("track_index");
            else g.tracks[i]["track_index"] = c.indexes[i];
        }
        disc.install([](pycda::DWORD) {
            return pycda::CdText{{"TITLE1", "One"}, {"TITLE2", "Two"}, {"TITLE3", "Three"}, {"TITLE4", "Four"},
                                 {"PERFORMER3", "Third's"}};
        });
        const auto record = cdtext::get_cdtext_metadata();
        ASSERT_TRUE(record);
        ASSERT_EQ(record->tracks.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(record->tracks[i].title, c.titles[i]) << i;
        ASSERT_TRUE(cdtext::merge_cdtext_fill_blanks(record));
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(g.tracks[i]["title"], c.titles[i]) << i;
    }
}

TEST(CdText, AlbumFieldsAreFilledOnlyWhenBlankOrAPlaceholder) {
    struct Case {
        const char* title;
        const char* artist;
        const char* genre;
        const char* want_title;
        const char* want_artist;
        const char* want_genre;
    };
    const Case cases[] = {
        {"Unknown Album", "Unknown Artist", "", "CD Title", "CD Artist", "CD Genre"},
        {"UNKNOWN", "unknown", "Unknown", "CD Title", "CD Artist", "CD Genre"},
        {"uNknOwn aLbum", "Unknown Artists Collective", "unknown", "CD Title", "CD Artist", "CD Genre"},
        {"Real Title", "The Unknowns", "Jazz", "Real Title", "The Unknowns", "Jazz"},
        {"", "", "", "CD Title", "CD Artist", "CD Genre"},
        {"Unknown Albums", "Real", "Unknown Genre", "Unknown Albums", "Real", "Unknown Genre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FakeDisc disc(0);
        g.disctitle = c.title;
        g.discartist = c.artist;
        g.discgenre = c.genre;
        CdTextMetadata record;
        record.album = {"CD Title", "CD Artist", "CD Genre"};
        cdtext::merge_cdtext_fill_blanks(record);
        EXPECT_EQ(g.disctitle, c.want_title);
        EXPECT_EQ(g.discartist, c.want_artist);
        EXPECT_EQ(g.discgenre, c.want_genre);
    }

    // Empty CD-Text values leave even placeholders as they are.
    FakeDisc disc(0);
    cdtext::merge_cdtext_fill_blanks(CdTextMetadata{});
    EXPECT_EQ(g.disctitle, "Unknown Album");
    EXPECT_EQ(g.discartist, "Unknown Artist");
}

TEST(CdText, TrackFieldsAreFilledOnlyWhenEmpty) {
    FakeDisc disc(3);
    g.tracks[0]["title"] = "unknown";  // not empty: kept
    g.tracks[1].erase("artist");       // missing counts as empty
    CdTextMetadata record;
    record.album = {"", "CD Artist", ""};
    record.tracks = {{"One", "A1"}, {"", ""}, {"Three", ""}, {"Four", "A4"}};  // one beyond the list
    EXPECT_TRUE(cdtext::merge_cdtext_fill_blanks(record));
    EXPECT_EQ(g.tracks[0]["title"], "unknown");
    EXPECT_EQ(g.tracks[0]["artist"], "A1");
    EXPECT_EQ(g.tracks[1]["title"], "");
    EXPECT_EQ(g.tracks[1]["artist"], "CD Artist");  // the album artist as merged
    EXPECT_EQ(g.tracks[2]["title"], "Three");
    EXPECT_EQ(g.tracks[2]["artist"], "CD Artist");
    EXPECT_EQ(g.tracks.size(), 3u);

    // Titles that CD-Text did not supply are not reported as supplied.
    FakeDisc none(2);
    CdTextMetadata artists_only;
    artists_only.tracks = {{"", "A1"}, {"", "A2"}};
    EXPECT_FALSE(cdtext::merge_cdtext_fill_blanks(artists_only));
}

}  // namespace
