// Quick metadata edits in a real main frame: the "Disc." menu's album edits and the track
// list's context menu, opened from the keyboard.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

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

// Cancel ends an album edit: no question follows, nothing changes. Driven from the keyboard in
// the real prompt: Escape, the Cancel button, or the close box; a question box that still came
// would be answered with Enter (its default, Yes), as a hurried user would.
TEST_F(QuickEdits, ACancelledPromptEndsTheEditWithoutAQuestion) {
    struct Case {
        const char* item;
        const char* how;
    } cases[] = {
        {"Title", "Escape"}, {"Artist.", "Cancel button"}, {"Genre.", "close box"}, {"Year.", "Escape"},
    };
    // The drive set up for the test counts as a disc arrival: let its automatic refresh (due
    // 1.8 s later) pass before the records are put back, so that it does not replace them
    // half-way.
    gui_test::wait_until([&] { return false; }, 2500);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " / " + c.how);
        g.tracks = original;
        std::vector<std::string> later_dialogs;
        // The prompt: typed over, then cancelled.
        gui_test::ModalScript prompt([&](wxDialog* d) {
            wxUIActionSimulator sim;
            sim.Char('a', wxMOD_CONTROL);
            sim.Text("unknown");
            const std::string how = c.how;
            if (how == "Escape") {
                sim.Char(WXK_ESCAPE);
            } else if (how == "Cancel button") {
                sim.Char(WXK_TAB);  // field, Cancel, OK
                sim.Char(WXK_RETURN);
            } else {
                // The close box, once the typing has reached the field.
                auto* field = static_cast<mkm*>(d)->input;
                EXPECT_TRUE(gui_test::wait_until([&] { return field->GetValue() == "unknown"; }));
                d->Close();
            }
        });
        {
            // Anything shown after the prompt is recorded and confirmed with its default.
            struct Later : wxModalDialogHook {
                std::vector<std::string>* seen;
                bool first = true;
                int Enter(wxDialog* dialog) override {
                    if (first) {
                        first = false;
                        return wxID_NONE;  // the prompt itself
                    }
                    seen->push_back(dialog->GetTitle().utf8_string());
                    return wxID_YES;
                }
                void Exit(wxDialog*) override {}
            } later;
            later.seen = &later_dialogs;
            later.Register();
            run_menu(frame.frame.get(), "Disc.", c.item);
            later.Unregister();
        }
        EXPECT_TRUE(prompt.ran());
        EXPECT_EQ(prompt.failure(), "");
        EXPECT_TRUE(later_dialogs.empty()) << later_dialogs.front();
        EXPECT_EQ(g.tracks, original);
        EXPECT_EQ(g.disctitle, "Old Album");
        EXPECT_EQ(g.discartist, "Old Artist");
        EXPECT_EQ(g.discgenre, "Jazz");
        EXPECT_EQ(g.discyear, "1999");
    }
}

TEST_F(QuickEdits, WithoutTracksTheAlbumFieldIsStillStored) {
    g.tracks.clear();
    DialogScript script({type("  Spaced  "), yes()});
    run_menu(frame.frame.get(), "Disc.", "Title");
    EXPECT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(g.disctitle, "  Spaced  ");  // not trimmed
    EXPECT_TRUE(g.tracks.empty());
}

// ---- The context menu, from the keyboard ----

// Opens the track list's context menu with `open` (keys sent to the focused list), waits for the
// popup, and chooses its item at `position` (0 = "Title") with the arrow keys and Enter. Returns
// the labels the popup offered.
std::vector<std::string> choose_from_context_menu(Mywin* frame, const std::function<void(wxUIActionSimulator&)>& open,
                                                  int position) {
    std::vector<std::string> labels;
    bool opened = false;
    int popups = 0;
    auto on_open = [&](wxMenuEvent& event) {
        event.Skip();
        if (!event.GetMenu()) return;
        ++popups;
        if (opened) return;
        opened = true;
        for (wxMenuItem* item : event.GetMenu()->GetMenuItems()) labels.push_back(item->GetItemLabelText().utf8_string());
        // Inside the popup's own loop: move to the item and choose it.
        frame->CallAfter([position] {
            wxUIActionSimulator keys;
            keys.Char(WXK_HOME);
            for (int i = 0; i < position; ++i) keys.Char(WXK_DOWN);
            keys.Char(WXK_RETURN);
        });
    };
    frame->Bind(wxEVT_MENU_OPEN, on_open);
    wxUIActionSimulator sim;
    open(sim);
    EXPECT_TRUE(gui_test::wait_until([&] { return opened; }, 10000)) << "no context menu opened";
    gui_test::flush_events();
    EXPECT_EQ(popups, 1) << "one request, one menu";
    frame->Unbind(wxEVT_MENU_OPEN, on_open);
    return labels;
}

class ContextMenu : public QuickEdits {
protected:
    void SetUp() override {
        QuickEdits::SetUp();
        ASSERT_TRUE(gui_test::activate(frame.frame.get()));
        frame->tracks->SetFocus();
        frame->tracks->SelectRow(2);
        frame->tracks->SetCurrentItem(frame->tracks->RowToItem(2));
        gui_test::flush_events();
    }
};

TEST_F(ContextMenu, ShiftF10AndTheMenuKeyEditTheFocusedTrack) {
    struct Case {
        const char* name;
        std::function<void(wxUIActionSimulator&)> open;
        int position;
        const char* key;
        std::string prompt;
    } cases[] = {
        {"Shift+F10, Title", [](wxUIActionSimulator& s) { s.Char(WXK_F10, wxMOD_SHIFT); }, 0, "title",
         "Please enter the new track title for track 3"},
        {"Menu key, Artist", [](wxUIActionSimulator& s) { s.Char(WXK_MENU); }, 2, "artist",
         "Please enter the new track artist for track 3"},
        {"Menu key, Year", [](wxUIActionSimulator& s) { s.Char(WXK_MENU); }, 4, "year",
         "Please enter the new track year for track 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.tracks = original;
        DialogScript script({type("Edited")});
        const auto labels = choose_from_context_menu(frame.frame.get(), c.open, c.position);
        EXPECT_EQ(labels, (std::vector<std::string>{"Title", "Album", "Artist", "Genre", "Year"}));
        ASSERT_TRUE(gui_test::wait_until([&] { return !script.seen.empty(); }, 10000));
        EXPECT_EQ(script.seen[0].title, c.prompt);
        EXPECT_EQ(script.seen[0].value, original[2].value(c.key, ""));

        wxg::TrackRecord expected = original[2];
        expected[c.key] = "Edited";
        EXPECT_EQ(g.tracks[2], expected);  // metadata_source untouched
        EXPECT_EQ(g.tracks[0], original[0]);
        EXPECT_EQ(g.tracks[1], original[1]);
        EXPECT_EQ(mywin_test::rows_of(frame->tracks),
                  (std::vector<std::string>{"Track 1", "Track 2", std::string(c.key) == "title" ? "Edited" : "Track 3"}));
        frame->tracks->SetTextValue("Track 3", 2, 0);
    }
}

// The texts of the track list's rows as the accessibility layer has them: the names of the tree
// view's ATK table cells, which the AT-SPI bridge serves to a screen reader.
std::vector<std::string> accessible_rows(wxDataViewListCtrl* list) {
    AtkObject* table = gtk_widget_get_accessible(list->GtkGetTreeView());
    std::vector<std::string> rows;
    for (int r = 0; r < atk_table_get_n_rows(ATK_TABLE(table)); ++r) {
        AtkObject* cell = atk_table_ref_at(ATK_TABLE(table), r, 0);
        const char* name = cell ? atk_object_get_name(cell) : nullptr;
        rows.push_back(name ? name : "");
        if (cell) g_object_unref(cell);
    }
    return rows;
}

// After a quick title edit the screen reader reads the new title, not "Track 3": the
// accessibility layer is told that the row changed.
TEST_F(ContextMenu, ARenamedTrackIsReadWithItsNewTitle) {
    // The screen reader has read the list before the edit (its cells exist).
    ASSERT_EQ(accessible_rows(frame->tracks), (std::vector<std::string>{"Track 1", "Track 2", "Track 3"}));
    DialogScript script({type("Blue in Green")});
    choose_from_context_menu(frame.frame.get(), [](wxUIActionSimulator& s) { s.Char(WXK_MENU); }, 0);
    ASSERT_TRUE(gui_test::wait_until([&] { return !script.seen.empty(); }, 10000));
    gui_test::flush_events();
    EXPECT_EQ(mywin_test::rows_of(frame->tracks)[2], "Blue in Green");
    EXPECT_EQ(accessible_rows(frame->tracks), (std::vector<std::string>{"Track 1", "Track 2", "Blue in Green"}));
}

TEST_F(ContextMenu, AnEmptyAnswerOrAnEmptyListChangesNothing) {
    {
        DialogScript script({type("")});
        choose_from_context_menu(frame.frame.get(), [](wxUIActionSimulator& s) { s.Char(WXK_MENU); }, 0);
        ASSERT_TRUE(gui_test::wait_until([&] { return !script.seen.empty(); }, 10000));
        EXPECT_EQ(g.tracks, original);
        EXPECT_EQ(mywin_test::rows_of(frame->tracks)[2], "Track 3");
    }
    // An emptied list (the disc was removed): choosing an item asks nothing.
    frame->_show_idle_drive_state();
    frame->tracks->SetFocus();
    gui_test::flush_events();
    DialogScript script;
    wxCommandEvent event;
    frame->tracktitle(event);
    frame->yeartitle(event);
    EXPECT_TRUE(script.seen.empty());
    EXPECT_EQ(g.tracks, original);
}

}  // namespace
