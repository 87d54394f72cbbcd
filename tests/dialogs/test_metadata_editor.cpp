// The metadata editor in a real window: its fields and rows from the shared record, the names
// of its controls, the keyboard (Tab, arrows, Alt+S, Enter, Escape), what a row switch, Save
// and Cancel write into `g`, and hostile text.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include "core/wxg.h"
#include "dialog_test_util.h"
#include "dialogs/dialog_util.h"
#include "dialogs/metadata_editor.h"
#include "gui/accessibility.h"

namespace {

using dialog_test::press;
using json = nlohmann::ordered_json;
using Rows = std::vector<std::vector<std::string>>;

// An album of five tracks as a lookup leaves it: the album from MusicBrainz, one track's values
// from CD-Text, some values missing.
void set_album() {
    g.disctitle = "Northern Lights";
    g.discartist = "The Aurora Quartet";
    g.discyear = "1998";
    g.discgenre = "Jazz";
    g.metadata_source = "MusicBrainz";
    g.tracks = {
        {{"track_index", 0}, {"title", "Polar Night"}, {"artist", "Guest Singer"}, {"album", "Other Album"}},
        {{"track_index", 1}, {"title", "Aurora"}, {"artist", "The Aurora Quartet"}, {"metadata_source", "CD-Text"}},
        {{"track_index", 2}, {"title", "Solstice"}, {"artist", nullptr}, {"year", 1997}},
        {{"track_index", 3}, {"title", ""}, {"metadata_source", ""}},
        {{"track_index", 5}, {"title", "Dawn"}, {"artist", "Fifth Artist"}, {"genre", "Vocal"}},
    };
}

// Everything the editor may write.
json snapshot() {
    json tracks = json::array();
    for (const auto& t : g.tracks) tracks.push_back(t);
    return {{"disctitle", g.disctitle},
            {"discartist", g.discartist},
            {"discyear", g.discyear},
            {"discgenre", g.discgenre},
            {"metadata_source", g.metadata_source ? json(*g.metadata_source) : json()},
            {"tracks", tracks}};
}

Rows rows_of(wxDataViewListCtrl* list) {
    Rows rows;
    for (unsigned r = 0; r < static_cast<unsigned>(list->GetItemCount()); ++r) {
        std::vector<std::string> row;
        for (unsigned c = 0; c < list->GetColumnCount(); ++c) row.push_back(list->GetTextValue(r, c).utf8_string());
        rows.push_back(row);
    }
    return rows;
}

std::string value(wxTextCtrl* text) { return text->GetValue().utf8_string(); }

MetadataEditorDialog* editor_of(wxDialog* d) { return static_cast<MetadataEditorDialog*>(d); }

// Replaces the text of the focused field by typing: select all, then the keys of `text`.
void retype(const std::string& text) {
    press('a', wxMOD_CONTROL);
    wxUIActionSimulator sim;
    sim.Text(text.c_str());
    gui_test::flush_events();
}

void type_keys(const std::string& text) {
    wxUIActionSimulator sim;
    sim.Text(text.c_str());
    gui_test::flush_events();
}

class MetadataEditor : public ::testing::Test {
protected:
    void SetUp() override { set_album(); }
    void TearDown() override {
        g.tracks.clear();
        g.reset_album_fields();
        g.metadata_source.reset();
    }
    dialog_test::Parent parent;
};

TEST_F(MetadataEditor, ShowsTheAlbumFieldsAndEveryTrackWithItsSource) {
    const json before = snapshot();
    MetadataEditorDialog editor(parent.frame);
    EXPECT_EQ(editor.GetTitle(), "Edit album metadata");
    EXPECT_EQ(editor.GetParent(), parent.frame);
    EXPECT_TRUE(editor.HasFlag(wxRESIZE_BORDER));
    EXPECT_EQ(editor.GetMinSize(), wxSize(900, 560));
    EXPECT_EQ(editor.GetSize(), wxSize(1050, 650));

    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [key, text] : editor.album_fields) fields.push_back({key, value(text)});
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"disctitle", "Northern Lights"},
                                                                         {"discartist", "The Aurora Quartet"},
                                                                         {"discyear", "1998"},
                                                                         {"discgenre", "Jazz"}}));
    EXPECT_EQ(static_cast<wxStaticText*>(editor.provenance_line())->GetLabel(), "Album metadata source: MusicBrainz");

    editor.Show();
    gui_test::flush_events();
    ASSERT_EQ(editor.list->GetColumnCount(), 4u);
    const std::vector<std::pair<std::string, int>> columns = {{"Track", 60}, {"Title", 300}, {"Artist", 250}, {"Source", 160}};
    for (unsigned c = 0; c < 4; ++c) {
        EXPECT_EQ(editor.list->GetColumn(c)->GetTitle().utf8_string(), columns[c].first);
        // GTK gives the last column the rest of the list's width.
        if (c < 3) {
            EXPECT_EQ(editor.list->GetColumn(c)->GetWidth(), columns[c].second);
        } else {
            EXPECT_GE(editor.list->GetColumn(c)->GetWidth(), columns[c].second);
        }
    }
    // No fallbacks but the source's: the track's own, else the album's.
    EXPECT_EQ(rows_of(editor.list), (Rows{{"01", "Polar Night", "Guest Singer", "MusicBrainz"},
                                          {"02", "Aurora", "The Aurora Quartet", "CD-Text"},
                                          {"03", "Solstice", "", "MusicBrainz"},
                                          {"04", "", "", "MusicBrainz"},
                                          {"05", "Dawn", "Fifth Artist", "MusicBrainz"}}));
    // Row 0 is selected, carries the cursor and is loaded into the two track fields.
    EXPECT_EQ(editor.list->GetSelectedRow(), 0);
    EXPECT_EQ(dialogs::cursor_row(editor.list), 0);
    EXPECT_EQ(editor._editing_index, 0);
    EXPECT_EQ(value(editor.track_title), "Polar Night");
    EXPECT_EQ(value(editor.track_artist), "Guest Singer");
    // Building writes nothing.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MetadataEditor, WithoutAnAlbumSourceTheSourceIsManualAndWithoutTracksNothingIsLoaded) {
    for (const bool empty_text : {false, true}) {
        SCOPED_TRACE(empty_text ? "empty source" : "no source");
        if (empty_text) g.metadata_source = "";
        else g.metadata_source.reset();
        g.tracks = {{{"title", "Only"}}, json::array({"not a record"})};
        MetadataEditorDialog editor(parent.frame);
        EXPECT_EQ(static_cast<wxStaticText*>(editor.provenance_line())->GetLabel(), "Album metadata source: manual");
        EXPECT_EQ(rows_of(editor.list), (Rows{{"01", "Only", "", "manual"}, {"02", "", "", "manual"}}));
    }
    g.tracks.clear();
    MetadataEditorDialog editor(parent.frame);
    EXPECT_EQ(editor.list->GetItemCount(), 0);
    EXPECT_FALSE(editor._editing_index.has_value());
    EXPECT_FALSE(editor._selected().has_value());
    EXPECT_EQ(value(editor.track_title), "");
}

TEST_F(MetadataEditor, EveryControlCarriesItsAccessibleName) {
    MetadataEditorDialog editor(parent.frame);
    std::vector<std::string> names;
    for (const auto& [key, text] : editor.album_fields) names.push_back(accessible_name(text).utf8_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Album title", "Album artist", "Year", "Genre"}));
    std::vector<std::string> statics, labels;
    for (wxWindow* child : editor.GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child)) {
            statics.push_back(accessible_name(text).utf8_string());
            labels.push_back(text->GetLabel().utf8_string());
        }
    EXPECT_EQ(statics, (std::vector<std::string>{"Metadata editor instructions", "Album title:", "Album artist:",
                                                 "Year:", "Genre:", "Album metadata provenance",
                                                 "Selected track title:", "Artist:"}));
    EXPECT_EQ(labels[0],
              "Edit album fields or select a track to edit its title and artist. Source tells you where Kerv "
              "obtained the value. Alt+S saves changes.");
    EXPECT_EQ(accessible_name(editor.list), "Track metadata and provenance");
    EXPECT_EQ(accessible_name(editor.track_title), "Selected track title");
    EXPECT_EQ(accessible_name(editor.track_artist), "Selected track artist");
    auto* save = static_cast<wxButton*>(editor.FindWindow(wxID_OK));
    EXPECT_EQ(accessible_name(save), "Save changes");
    EXPECT_EQ(save->GetLabel(), "&Save changes");  // Alt+S
    EXPECT_EQ(editor.GetDefaultItem(), save);
    EXPECT_EQ(accessible_name(editor.FindWindow(wxID_CANCEL)), "Cancel");
    // On screen in the Tab order.
    EXPECT_EQ(dialog_test::button_row(&editor), (std::vector<std::string>{"Save changes", "Cancel"}));
}

TEST_F(MetadataEditor, TabVisitsTheFieldsTheListTheTrackFieldsAndTheButtonsInOrder) {
    MetadataEditorDialog editor(parent.frame);
    wxWindow* start = nullptr;
    std::vector<wxWindow*> stops;
    EXPECT_EQ(dialog_test::run_modal(&editor,
                                     [&](wxDialog* d) {
                                         start = dialog_test::focus_owner();
                                         stops = dialog_test::tab_stops(9);
                                         d->EndModal(wxID_CANCEL);
                                     }),
              wxID_CANCEL);
    const auto& f = editor.album_fields;
    EXPECT_EQ(start, f[0].second);
    EXPECT_EQ(stops, (std::vector<wxWindow*>{f[1].second, f[2].second, f[3].second, editor.list, editor.track_title,
                                              editor.track_artist, editor.FindWindow(wxID_OK),
                                              editor.FindWindow(wxID_CANCEL), f[0].second}));
}

// Keyboard only: a new album title, then the third track's title, then Alt+S.
TEST_F(MetadataEditor, SaveWritesTheEditedFieldsTheProvenanceAndTheAlbumValuesOfEveryTrack) {
    const json before = snapshot();
    MetadataEditorDialog editor(parent.frame);
    EXPECT_EQ(dialog_test::run_modal(&editor,
                                     [&](wxDialog*) {
                                         retype("Southern Lights");
                                         dialog_test::tab_stops(4);  // to the list
                                         press(WXK_DOWN);
                                         press(WXK_DOWN);
                                         press(WXK_TAB);
                                         retype("Solstice (live)");
                                         press('s', wxMOD_ALT);
                                     }),
              wxID_OK);
    json expected = before;
    expected["disctitle"] = "Southern Lights";
    expected["metadata_source"] = "manual edit";
    json& tracks = expected["tracks"];
    // The rows passed on the way were written back as they stood: a missing artist becomes an
    // empty one, and their sources stay.
    tracks[1]["title"] = "Aurora";
    tracks[0]["artist"] = "Guest Singer";
    tracks[2]["title"] = "Solstice (live)";
    tracks[2]["artist"] = "";
    tracks[2]["metadata_source"] = "manual edit";
    for (auto& t : tracks) {
        t["album"] = "Southern Lights";
        t["year"] = "1998";
        t["genre"] = "Jazz";
    }
    EXPECT_EQ(snapshot(), expected);
    EXPECT_EQ(rows_of(editor.list)[2], (std::vector<std::string>{"03", "Solstice (live)", "", "manual edit"}));
}

// Every way the editor can be answered, each in a modal run of its own after "X" was typed at
// the end of the album title: the ways to save store it, the ways to cancel change nothing.
TEST_F(MetadataEditor, AltSEnterAndSaveChangesSaveEscapeCancelAndTheCloseBoxChangeNothing) {
    struct Case {
        const char* how;
        std::function<void(wxDialog*)> act;
        int expected;
    };
    auto focus = [](wxWindow* w) {
        w->SetFocus();
        gui_test::flush_events();
    };
    const std::vector<Case> cases = {
        {"Alt+S", [](wxDialog*) { press('s', wxMOD_ALT); }, wxID_OK},
        {"Enter in the album title", [](wxDialog*) { press(WXK_RETURN); }, wxID_OK},
        {"Enter in the track artist",
         [&](wxDialog* d) {
             focus(editor_of(d)->track_artist);
             press(WXK_RETURN);
         },
         wxID_OK},
        {"a click on Save changes", [](wxDialog* d) { dialog_test::click(d->FindWindow(wxID_OK)); }, wxID_OK},
        {"Escape", [](wxDialog*) { press(WXK_ESCAPE); }, wxID_CANCEL},
        {"Escape in the list",
         [&](wxDialog* d) {
             focus(editor_of(d)->list);
             press(WXK_ESCAPE);
         },
         wxID_CANCEL},
        {"a click on Cancel", [](wxDialog* d) { dialog_test::click(d->FindWindow(wxID_CANCEL)); }, wxID_CANCEL},
        {"Enter on Cancel",
         [&](wxDialog* d) {
             focus(d->FindWindow(wxID_CANCEL));
             press(WXK_RETURN);
         },
         wxID_CANCEL},
        {"the close box", [](wxDialog* d) { d->Close(); }, wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        set_album();
        const json before = snapshot();
        MetadataEditorDialog editor(parent.frame);
        EXPECT_EQ(dialog_test::run_modal(&editor,
                                         [&](wxDialog* d) {
                                             press(WXK_END);
                                             type_keys("X");
                                             ASSERT_EQ(value(editor.album_fields[0].second), "Northern LightsX");
                                             c.act(d);
                                         }),
                  c.expected);
        if (c.expected == wxID_OK) {
            EXPECT_EQ(g.disctitle, "Northern LightsX");
            EXPECT_EQ(g.metadata_source, "manual edit");
            EXPECT_EQ(g.tracks[4]["album"], "Northern LightsX");
        } else {
            EXPECT_EQ(snapshot(), before);
        }
    }
}

// Row 3 edited, then row 5 chosen: the switch writes row 3's title but not its source; Cancel
// then keeps that write and drops the album title typed meanwhile.
TEST_F(MetadataEditor, ARowSwitchWritesTheRowLeftAndCancelKeepsWhatItWrote) {
    MetadataEditorDialog editor(parent.frame);
    std::vector<std::string> fields_on_row_5;
    EXPECT_EQ(dialog_test::run_modal(&editor,
                                     [&](wxDialog*) {
                                         retype("Not kept");
                                         dialog_test::tab_stops(4);
                                         press(WXK_DOWN);
                                         press(WXK_DOWN);
                                         press(WXK_TAB);
                                         retype("Solstice (edit)");
                                         press(WXK_TAB, wxMOD_SHIFT);
                                         press(WXK_DOWN);
                                         press(WXK_DOWN);
                                         fields_on_row_5 = {value(editor.track_title), value(editor.track_artist)};
                                         press(WXK_TAB);
                                         retype("Dropped on cancel");
                                         press(WXK_ESCAPE);
                                     }),
              wxID_CANCEL);
    EXPECT_EQ(fields_on_row_5, (std::vector<std::string>{"Dawn", "Fifth Artist"}));
    EXPECT_EQ(editor._editing_index, 4);
    EXPECT_EQ(g.tracks[2]["title"], "Solstice (edit)");
    EXPECT_FALSE(g.tracks[2].contains("metadata_source"));
    EXPECT_EQ(rows_of(editor.list)[2], (std::vector<std::string>{"03", "Solstice (edit)", "", "MusicBrainz"}));
    EXPECT_EQ(g.tracks[4]["title"], "Dawn");
    EXPECT_EQ(g.disctitle, "Northern Lights");
    EXPECT_EQ(g.metadata_source, "MusicBrainz");
    EXPECT_FALSE(g.tracks[4].contains("album"));
}

// Ctrl+Space takes the selection off the row being edited: typing then writes nothing,
// choosing the row again loads its stored values, and a Save without a selection changes no
// track's title or artist while the album values still apply.
TEST_F(MetadataEditor, WithoutASelectionNothingIsWrittenToATrackAndReselectingReloadsIt) {
    MetadataEditorDialog editor(parent.frame);
    std::vector<std::string> after_reselect;
    std::optional<int> selected_after_clear = 0;
    EXPECT_EQ(dialog_test::run_modal(&editor,
                                     [&](wxDialog*) {
                                         dialog_test::tab_stops(4);
                                         press(WXK_DOWN);  // row 1
                                         press(WXK_SPACE, wxMOD_CONTROL);
                                         selected_after_clear = editor._selected();
                                         press(WXK_TAB);
                                         retype("Typed, not written");
                                         press(WXK_TAB, wxMOD_SHIFT);
                                         press(WXK_SPACE, wxMOD_CONTROL);
                                         after_reselect = {value(editor.track_title), value(editor.track_artist)};
                                         press(WXK_SPACE, wxMOD_CONTROL);
                                         press(WXK_TAB);
                                         retype("Typed again");
                                         press('s', wxMOD_ALT);
                                     }),
              wxID_OK);
    EXPECT_FALSE(selected_after_clear.has_value());
    EXPECT_EQ(after_reselect, (std::vector<std::string>{"Aurora", "The Aurora Quartet"}));
    EXPECT_EQ(g.tracks[1]["title"], "Aurora");
    EXPECT_EQ(g.tracks[1]["metadata_source"], "CD-Text");
    EXPECT_EQ(g.tracks[1]["album"], "Northern Lights");
    EXPECT_EQ(g.metadata_source, "manual edit");
}

// Save copies the album title, year and genre into every track also when they are empty, and
// no track's artist.
TEST_F(MetadataEditor, SaveCopiesEmptyAlbumValuesAndLeavesTheTrackArtists) {
    MetadataEditorDialog editor(parent.frame);
    for (const auto& [key, text] : editor.album_fields) text->ChangeValue("");
    wxCommandEvent event;
    editor._save(event);
    EXPECT_EQ(g.disctitle, "");
    EXPECT_EQ(g.discartist, "");
    for (std::size_t i = 0; i < g.tracks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g.tracks[i]["album"], "");
        EXPECT_EQ(g.tracks[i]["year"], "");
        EXPECT_EQ(g.tracks[i]["genre"], "");
    }
    EXPECT_EQ(g.tracks[4]["artist"], "Fifth Artist");
    EXPECT_EQ(g.tracks[1]["metadata_source"], "CD-Text");
    EXPECT_EQ(g.tracks[0]["metadata_source"], "manual edit");  // the selected row
}

// A drive refresh may shorten `g.tracks` while the editor is open: a row beyond it is neither
// loaded nor written, and a record that is not a record is left as it is.
TEST_F(MetadataEditor, RowsBeyondTheCurrentTracksAreNeitherLoadedNorWritten) {
    MetadataEditorDialog editor(parent.frame);
    // The list's selection event for a row, as a click or a key sends it.
    auto select = [&](int row) {
        dialogs::set_cursor_row(editor.list, row);
        wxDataViewEvent event(wxEVT_DATAVIEW_SELECTION_CHANGED, editor.list, editor.list->RowToItem(row));
        editor._select_track(event);
    };
    select(4);
    ASSERT_EQ(editor._editing_index, 4);
    g.tracks.resize(2);
    g.tracks[1] = json::array({"not a record"});
    editor.track_title->ChangeValue("Stale");
    editor._load_track(4);
    EXPECT_EQ(value(editor.track_title), "Stale");
    select(1);  // leaves row 4: nothing to write
    EXPECT_EQ(g.tracks.size(), 2u);
    EXPECT_EQ(value(editor.track_title), "");
    wxCommandEvent event;
    editor._save(event);  // row 1 is not a record: left alone
    EXPECT_EQ(g.tracks[1], json::array({"not a record"}));
    EXPECT_EQ(g.tracks[0]["album"], "Northern Lights");
}

// Text no lookup should bring but a cache or a disc can: line breaks, a 300-character title,
// bytes that are not UTF-8. Shown and saved untouched, except that what is not UTF-8 is stored
// as the replacement characters the user saw; the window keeps its size.
TEST_F(MetadataEditor, HostileTextIsShownAndSavedAsItStands) {
    const std::string long_title(300, 'L');
    g.disctitle = "Line one\nLine two\r\n\tTabbed";
    g.discgenre = "Bad \xC3\x28 byte";
    g.tracks[0]["title"] = long_title;
    g.tracks[0]["artist"] = "Bj\xF6rk";
    g.tracks[1]["title"] = "Two\nlines";
    MetadataEditorDialog editor(parent.frame);
    EXPECT_EQ(editor.GetSize(), wxSize(1050, 650));
    EXPECT_EQ(value(editor.album_fields[0].second), "Line one\nLine two\r\n\tTabbed");
    EXPECT_EQ(value(editor.album_fields[3].second), "Bad \xEF\xBF\xBD( byte");
    EXPECT_EQ(value(editor.track_title), long_title);
    EXPECT_EQ(value(editor.track_artist), "Bj\xEF\xBF\xBDrk");
    EXPECT_EQ(rows_of(editor.list)[0][2], "Bj\xEF\xBF\xBDrk");
    EXPECT_EQ(dialog_test::run_modal(&editor,
                                     [&](wxDialog*) {
                                         dialog_test::tab_stops(4);
                                         press(WXK_DOWN);
                                         press(WXK_DOWN);
                                         press('s', wxMOD_ALT);
                                     }),
              wxID_OK);
    EXPECT_EQ(editor.GetSize(), wxSize(1050, 650));
    EXPECT_EQ(g.disctitle, "Line one\nLine two\r\n\tTabbed");
    EXPECT_EQ(g.discgenre, "Bad \xEF\xBF\xBD( byte");
    EXPECT_EQ(g.tracks[0]["title"], long_title);
    EXPECT_EQ(g.tracks[0]["artist"], "Bj\xEF\xBF\xBDrk");
    EXPECT_EQ(g.tracks[1]["title"], "Two\nlines");
    EXPECT_EQ(g.tracks[3]["genre"], "Bad \xEF\xBF\xBD( byte");
    // Everything stored is valid UTF-8 again, so the cache and the manifest can write it.
    EXPECT_NO_THROW(snapshot().dump());
}

TEST(MetadataEditorRows, TheSourceIsTheTracksOwnElseTheAlbumsElseManual) {
    struct Case {
        const char* what;
        json record;
        std::optional<std::string> album_source;
        std::vector<std::string> cells;
    };
    const std::vector<Case> cases = {
        {"own source", {{"title", "A"}, {"artist", "B"}, {"metadata_source", "CD-Text"}}, "MusicBrainz",
         {"01", "A", "B", "CD-Text"}},
        {"empty own source", {{"title", "A"}, {"metadata_source", ""}}, "gnudb", {"01", "A", "", "gnudb"}},
        {"no source at all", {{"title", 7}, {"artist", nullptr}}, std::nullopt, {"01", "7", "", "manual"}},
        {"empty album source", {{"title", "A"}}, "", {"01", "A", "", "manual"}},
        {"not a record", json::array({1, 2}), "gnudb", {"01", "", "", "gnudb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g.metadata_source = c.album_source;
        EXPECT_EQ(metadata_editor::row_cells(0, c.record), c.cells);
    }
    EXPECT_EQ(metadata_editor::row_cells(99, json::object())[0], "100");
    g.metadata_source.reset();
}

}  // namespace
