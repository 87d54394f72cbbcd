// Quick metadata edits in a real main frame: the "Disc." menu's album edits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;
using nlohmann::json;

// A main frame with a refreshed three-track disc whose records carry looked-up metadata.
class QuickEdits : public testing::Test {
protected:
    void SetUp() override {
        drives.set({mywin_test::drive_with(drives.disc("album", 3))});
        frame->refreshh(nullptr);
        ASSERT_EQ(g.tracks.size(), 3u);
        for (size_t i = 0; i < g.tracks.size(); ++i) {
            g.tracks[i]["title"] = "Song " + std::to_string(i + 1);
            g.tracks[i]["album"] = "Old Album";
            g.tracks[i]["artist"] = "Old Artist";
            g.tracks[i]["genre"] = "Jazz";
            g.tracks[i]["year"] = "1999";
            g.tracks[i]["metadata_source"] = "MusicBrainz";
        }
        g.disctitle = "Old Album";
        g.discartist = "Old Artist";
        g.discgenre = "Jazz";
        g.discyear = "1999";
        g.metadata_source = "MusicBrainz";
        original = g.tracks;
    }

    // The field of every track.
    static std::vector<std::string> field(const char* key) {
        std::vector<std::string> values;
        for (const auto& t : g.tracks) values.push_back(t.value(key, ""));
        return values;
    }

    mywin_test::Drives drives;
    mywin_test::Frame frame;
    std::vector<wxg::TrackRecord> original;
};

TEST_F(QuickEdits, AlbumEditsStoreTheFieldAndOfferItToEveryTrack) {
    struct Case {
        const char* item;
        std::string wxg::SharedState::*field;
        std::string prompt;
        std::string question_title;
        std::string question;
        const char* track_key;
        bool manual;
    } cases[] = {
        {"Title", &wxg::SharedState::disctitle, "Please enter the new disc title.", "Sure?",
         "Would you like to apply this to all the tracks as album?", "album", false},
        {"Artist.", &wxg::SharedState::discartist, "Please enter the new disc artist.", "Apply artist?",
         "Would you like to apply this artist to all tracks?", "artist", true},
        {"Genre.", &wxg::SharedState::discgenre, "Please enter the new disc genre.", "Apply genre?",
         "Would you like to apply this genre to all tracks?", "genre", true},
        {"Year.", &wxg::SharedState::discyear, "Please enter the new disc year.", "Apply year?",
         "Would you like to apply this year to all tracks?", "year", true},
    };
    for (const auto& c : cases) {
        for (bool apply : {true, false}) {
            SCOPED_TRACE(std::string(c.item) + (apply ? " / Yes" : " / No"));
            g.tracks = original;
            const std::string before = g.*c.field;
            DialogScript script({type("New value"), apply ? yes() : no()});
            run_menu(frame.frame.get(), "Disc.", c.item);
            ASSERT_EQ(script.seen.size(), 2u);
            EXPECT_EQ(script.seen[0].title, c.prompt);
            EXPECT_EQ(script.seen[0].value, before);
            EXPECT_EQ(script.seen[1].title, c.question_title);
            EXPECT_EQ(script.seen[1].message, c.question);
            EXPECT_TRUE(script.seen[1].style & wxYES_NO);
            EXPECT_TRUE(script.seen[1].style & wxICON_QUESTION);

            EXPECT_EQ(g.*c.field, "New value");
            for (size_t i = 0; i < g.tracks.size(); ++i) {
                wxg::TrackRecord expected = original[i];
                if (apply) {
                    expected[c.track_key] = "New value";
                    if (c.manual) expected["metadata_source"] = "manual edit";
                }
                EXPECT_EQ(g.tracks[i], expected) << "track " << i + 1;
            }
            EXPECT_EQ(g.metadata_source, std::optional<std::string>("MusicBrainz"));
            g.*c.field = before;
        }
    }
}

TEST_F(QuickEdits, AnEmptyAnswerChangesNothingAndAsksNothing) {
    DialogScript script({type("")});
    run_menu(frame.frame.get(), "Disc.", "Artist.");
    EXPECT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(g.discartist, "Old Artist");
    EXPECT_EQ(g.tracks, original);
}

TEST_F(QuickEdits, ACancelledPromptStoresTheCurrentValueAgainAndStillAsks) {
    DialogScript script({cancel(), yes()});
    run_menu(frame.frame.get(), "Disc.", "Genre.");
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[1].title, "Apply genre?");
    EXPECT_EQ(g.discgenre, "Jazz");
    EXPECT_EQ(field("metadata_source"), std::vector<std::string>(3, "manual edit"));
}

TEST_F(QuickEdits, WithoutTracksTheAlbumFieldIsStillStored) {
    g.tracks.clear();
    DialogScript script({type("  Spaced  "), yes()});
    run_menu(frame.frame.get(), "Disc.", "Title");
    EXPECT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(g.disctitle, "  Spaced  ");  // not trimmed
    EXPECT_TRUE(g.tracks.empty());
}

}  // namespace
