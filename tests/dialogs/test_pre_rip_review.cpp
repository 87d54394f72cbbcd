// The pre-rip review in a real window: its summary and rows from the shared record, the names
// of its controls, the keyboard (Enter, Alt+R, Escape, Tab), and the metadata editor's round
// trip.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/stattext.h>

#include "core/wxg.h"
#include "dialog_test_util.h"
#include "dialogs/dialog_util.h"
#include "dialogs/pre_rip_review.h"
#include "gui/accessibility.h"

namespace {

using dialog_test::press;
using Rows = std::vector<std::vector<std::string>>;

// The shared record as a disc in hand leaves it: an album and four tracks, some of whose
// values are missing and fall back to the album's.
void set_album() {
    // Each album value here differs from what track 0 carries for the same field, so a cell in the
    // list shows whether it came from the track or fell back to the album.
    g.disctitle = "Northern Lights";
    g.discartist = "The Aurora Quartet";
    g.discyear = "1998";
    g.discgenre = "Jazz";
    g.discnumber = 2;
    g.disctotal = 3;
    g.outputformat = "mp3 (320)";
    g.outputdir = "/home/user/Music";
    // The doubled backslashes are C++ escapes: the record holds single ones. The summary shows
    // this pattern as it stands, with no placeholder filled in.
    g.outputname = "%albumartist\\%album\\%discdir%tracknum - %name";
    // Four kinds of gap are covered: an empty title, a null artist, keys that are absent, and a
    // year stored as a number. The last track has index 4 but stands fourth, and its row is
    // expected to read "04": the number shown follows the position in the list, not the stored
    // index plus one, which would give "05".
    g.tracks = {
        {{"track_index", 0}, {"title", "Polar Night"}, {"artist", "Guest Singer"}, {"album", "Other Album"},
         {"year", "1997"}, {"genre", "Vocal"}},
        {{"track_index", 1}, {"title", ""}, {"artist", nullptr}},
        {{"track_index", 2}, {"title", "Solstice"}},
        {{"track_index", 4}, {"title", "Dawn"}, {"year", 2001}},
    };
}

// Reads the cells back from the control, so the tests compare what the list holds rather than the
// record it was filled from. A list without items gives an empty result.
Rows rows_of(wxDataViewListCtrl* list) {
    Rows rows;
    for (unsigned r = 0; r < static_cast<unsigned>(list->GetItemCount()); ++r) {
        std::vector<std::string> row;
        for (unsigned c = 0; c < list->GetColumnCount(); ++c) row.push_back(list->GetTextValue(r, c).utf8_string());
        rows.push_back(row);
    }
    return rows;
}

// The editor installed for one test; the default comes back afterwards.
struct ScopedEditor {
    // The runner usually holds references to locals of the test. Declare those locals before the
    // ScopedEditor, so that it is destroyed first and the runner is gone before they are.
    explicit ScopedEditor(pre_rip_review::MetadataEditorRunner runner) {
        pre_rip_review::set_metadata_editor_runner(std::move(runner));
    }
    ~ScopedEditor() { pre_rip_review::set_metadata_editor_runner(nullptr); }
};

// The dialog reads the global record g, so the fixture fills it before a test body runs and clears
// it afterwards. A test that needs other values must change g before it builds its dialog.
class PreRipReview : public ::testing::Test {
protected:
    void SetUp() override { set_album(); }
    void TearDown() override {
        // The record outlives the fixture, so tracks left here would be seen by the test that runs
        // next.
        g.tracks.clear();
        g.reset_album_fields();
    }
    // The parent lives in the fixture and the dialogs are locals of the test bodies, so a dialog
    // is gone before the frame it belongs to.
    dialog_test::Parent parent;
};

TEST_F(PreRipReview, ShowsTheAlbumSummaryAndEveryTrackWithTheAlbumFallbacks) {
    PreRipReviewDialog review(parent.frame);
    EXPECT_EQ(review.GetTitle(), "Review album before ripping");
    EXPECT_EQ(review.GetParent(), parent.frame);
    EXPECT_TRUE(review.HasFlag(wxRESIZE_BORDER));
    // The summary is complete once the constructor has run, before the window is shown. Its lines
    // end in "\r\n", and the whole text is compared, so a line added, dropped or moved fails here.
    EXPECT_EQ(review.summary_box()->GetValue().utf8_string(),
              "Album: Northern Lights\r\nAlbum artist: The Aurora Quartet\r\nYear: 1998\r\nGenre: Jazz\r\n"
              "Disc: 2 of 3\r\nFormat: mp3 (320)\r\nDestination: /home/user/Music\r\n"
              "Naming: %albumartist\\%album\\%discdir%tracknum - %name\r\n"
              "Preservation notes: Physical disc flags will be checked when ripping.");
    EXPECT_FALSE(review.summary_box()->IsEditable());

    // Widths, cursor and focus are read after the window is shown and its pending events have been
    // handled.
    review.Show();
    gui_test::flush_events();
    // An ASSERT, because the loop below indexes six columns and would run past the end of a
    // shorter list.
    ASSERT_EQ(review.tracks->GetColumnCount(), 6u);
    const std::vector<std::pair<std::string, int>> columns = {{"Track", 60}, {"Title", 300}, {"Artist", 240},
                                                              {"Album", 240}, {"Year", 80},   {"Genre", 140}};
    for (unsigned c = 0; c < 6; ++c) {
        EXPECT_EQ(review.tracks->GetColumn(c)->GetTitle().utf8_string(), columns[c].first);
        EXPECT_EQ(review.tracks->GetColumn(c)->GetWidth(), columns[c].second);
    }
    // Track 2 has no usable value of its own: its title becomes "Track 02" from its position and
    // the other cells come from the album. Track 4 keeps its own year 2001, turned into text, and
    // borrows artist, album and genre.
    EXPECT_EQ(rows_of(review.tracks),
              (Rows{{"01", "Polar Night", "Guest Singer", "Other Album", "1997", "Vocal"},
                    {"02", "Track 02", "The Aurora Quartet", "Northern Lights", "1998", "Jazz"},
                    {"03", "Solstice", "The Aurora Quartet", "Northern Lights", "1998", "Jazz"},
                    {"04", "Dawn", "The Aurora Quartet", "Northern Lights", "2001", "Jazz"}}));
    // The first row is selected and carries the keyboard cursor; the list has the focus.
    EXPECT_EQ(dialogs::cursor_row(review.tracks), 0);
    EXPECT_EQ(review.tracks->GetSelectedRow(), 0);
    // The focus owner says something about this dialog only while its window is active, so the
    // test stops here if activation fails.
    ASSERT_TRUE(gui_test::activate(&review));
    EXPECT_EQ(dialog_test::focus_owner(), review.tracks);
}

TEST_F(PreRipReview, EmptyAlbumValuesAndNoDiscNumbersAsTheSummarySaysThem) {
    // The values go before the dialog is built, since the summary takes them at construction and
    // the list is filled then too.
    g.reset_album_fields();
    g.disctitle.clear();
    g.discartist.clear();
    g.tracks.clear();
    PreRipReviewDialog review(parent.frame);
    const std::string text = review.summary_box()->GetValue().utf8_string();
    // Compares the first five lines and leaves out the output settings. An empty title or artist
    // stays blank, while an empty year or genre reads "not set". If the "Format:" line were
    // missing, find would return npos, substr would give the whole text and the comparison would
    // fail.
    EXPECT_EQ(text.substr(0, text.find("\r\nFormat:")),
              "Album: \r\nAlbum artist: \r\nYear: not set\r\nGenre: not set\r\nDisc: 1 of 1");
    EXPECT_EQ(review.tracks->GetItemCount(), 0);
    EXPECT_EQ(review.tracks->GetSelectedRow(), wxNOT_FOUND);
}

TEST_F(PreRipReview, EveryControlCarriesItsAccessibleName) {
    PreRipReviewDialog review(parent.frame);
    // GetChildren gives the direct children in the order they were created, so the comparison
    // checks the order of the two texts as well as their names.
    std::vector<std::string> statics;
    for (wxWindow* child : review.GetChildren())
        if (dynamic_cast<wxStaticText*>(child)) statics.push_back(accessible_name(child).utf8_string());
    EXPECT_EQ(statics, (std::vector<std::string>{"Rip review instructions", "Review help"}));
    EXPECT_EQ(accessible_name(review.summary_box()), "Album rip settings");
    EXPECT_EQ(accessible_name(review.tracks), "Tracks to be ripped");
    EXPECT_EQ(accessible_name(dialog_test::button_labelled(&review, "Edit metadata")),
              "Edit album and track metadata");
    EXPECT_EQ(accessible_name(review.FindWindow(wxID_OK)), "Rip this CD");
    EXPECT_EQ(accessible_name(review.FindWindow(wxID_CANCEL)), "Go back");
    auto* rip = static_cast<wxButton*>(review.FindWindow(wxID_OK));
    // GetLabel keeps the "&" that makes the shortcut, whereas the accessible name above must be
    // free of it.
    EXPECT_EQ(rip->GetLabel(), "&Rip this CD");  // Alt+R
    // Being the default item is what lets Enter reach this button while the focus is in the list
    // or the summary.
    EXPECT_EQ(review.GetDefaultItem(), rip);
}

// Every way there is to answer the review, each in a modal run of its own.
TEST_F(PreRipReview, EnterAltRAndRipThisCdStartTheRipEscapeGoBackAndTheCloseBoxDoNot) {
    // The action runs inside the modal loop of the dialog it is given, and expected is the code
    // with which that loop must end.
    struct Case {
        const char* how;
        std::function<void(wxDialog*)> act;
        int expected;
    };
    const std::vector<Case> cases = {
        {"Enter in the list", [](wxDialog*) { press(WXK_RETURN); }, wxID_OK},
        {"Alt+R", [](wxDialog*) { press('r', wxMOD_ALT); }, wxID_OK},
        {"a click on Rip this CD", [](wxDialog* d) { dialog_test::click(d->FindWindow(wxID_OK)); }, wxID_OK},
        {"Enter in the summary",
         [](wxDialog* d) {
             // The events are flushed after the focus moves, so that the key press goes to the
             // summary and not to the list, which has the focus at the start.
             static_cast<PreRipReviewDialog*>(d)->summary_box()->SetFocus();
             gui_test::flush_events();
             press(WXK_RETURN);
         },
         wxID_OK},
        {"Escape", [](wxDialog*) { press(WXK_ESCAPE); }, wxID_CANCEL},
        {"a click on Go back", [](wxDialog* d) { dialog_test::click(d->FindWindow(wxID_CANCEL)); }, wxID_CANCEL},
        {"Enter on Go back",
         [](wxDialog* d) {
             // A focused button takes Enter for itself, ahead of the default button, so this ends
             // in cancel although "Rip this CD" is the default.
             d->FindWindow(wxID_CANCEL)->SetFocus();
             gui_test::flush_events();
             press(WXK_RETURN);
         },
         wxID_CANCEL},
        {"the close box", [](wxDialog* d) { d->Close(); }, wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // A new dialog for each case, so that neither the focus nor the return code of the last
        // run carries over.
        PreRipReviewDialog review(parent.frame);
        EXPECT_EQ(dialog_test::run_modal(&review, c.act), c.expected);
    }
}

TEST_F(PreRipReview, TabGoesFromTheListThroughTheButtonsAndTheSummaryBackToTheList) {
    PreRipReviewDialog review(parent.frame);
    std::vector<wxWindow*> stops;
    wxWindow* start = nullptr;
    EXPECT_EQ(dialog_test::run_modal(&review,
                                     [&](wxDialog* d) {
                                         // Must come before tab_stops, which moves the focus.
                                         start = dialog_test::focus_owner();
                                         // Five steps make one full circle: three buttons, the
                                         // summary, and the list again.
                                         stops = dialog_test::tab_stops(5);
                                         d->EndModal(wxID_CANCEL);
                                     }),
              wxID_CANCEL);
    EXPECT_EQ(start, review.tracks);
    // The pointers collected in the modal run are still valid here, because ending the loop does
    // not destroy a dialog that lives on the stack.
    EXPECT_EQ(stops, (std::vector<wxWindow*>{dialog_test::button_labelled(&review, "Edit metadata"),
                                              review.FindWindow(wxID_CANCEL), review.FindWindow(wxID_OK),
                                              review.summary_box(), review.tracks}));
}

TEST_F(PreRipReview, ASavedEditRefillsTheRowsWithTheRecordsOwnValuesButNotTheSummary) {
    wxWindow* editor_parent = nullptr;
    // Stands in for the editor: it changes the record directly and returns wxID_OK, which tells
    // the review that something was saved.
    ScopedEditor editor([&](wxWindow* p) {
        editor_parent = p;
        g.tracks[0]["title"] = "Polar Night (edited)";
        g.disctitle = "Changed Album";  // the summary keeps the values it was built with
        return static_cast<int>(wxID_OK);
    });
    PreRipReviewDialog review(parent.frame);
    // Taken before the edit. A summary built anew would start with "Album: Changed Album" and
    // differ from this copy.
    const wxString summary = review.summary_box()->GetValue();
    wxCommandEvent event;
    // Calls the button's handler directly, so no modal loop or key press is needed.
    review._edit_metadata(event);
    EXPECT_EQ(editor_parent, &review);
    // The refill differs from the first fill: it uses no album fallbacks. Row 2 goes from "Track
    // 02", "The Aurora Quartet" and so on to blank cells, and row 4 keeps just its title and its
    // own year.
    EXPECT_EQ(rows_of(review.tracks), (Rows{{"01", "Polar Night (edited)", "Guest Singer", "Other Album", "1997", "Vocal"},
                                            {"02", "", "", "", "", ""},
                                            {"03", "Solstice", "", "", "", ""},
                                            {"04", "Dawn", "", "", "2001", ""}}));
    EXPECT_EQ(review.summary_box()->GetValue(), summary);
    // Refilling replaces the rows, so the cursor and the selection have to be put back on the
    // first one.
    EXPECT_EQ(dialogs::cursor_row(review.tracks), 0);
    EXPECT_EQ(review.tracks->GetSelectedRow(), 0);
}

TEST_F(PreRipReview, ACancelledEditChangesNothingAndAFailedEditLeavesTheReviewAsItWas) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the editor fails" : "the editor is cancelled");
        ScopedEditor editor([fails](wxWindow*) -> int {
            // The record is changed before the editor gives up, so a refill by mistake would show:
            // row 2 would lose "Track 02" and read this text.
            g.tracks[1]["title"] = "Written on a row switch";
            if (fails) throw std::runtime_error("editor failed");
            return wxID_CANCEL;
        });
        PreRipReviewDialog review(parent.frame);
        const Rows before = rows_of(review.tracks);
        wxCommandEvent event;
        // The exception must be dealt with inside this call. If it came out, the test would fail
        // before the rows are compared.
        review._edit_metadata(event);
        EXPECT_EQ(rows_of(review.tracks), before);
        // Undoes the write to track 1. Otherwise the second pass would build its dialog with the
        // new title already in place, and a wrong refill of that cell would go unnoticed.
        set_album();
    }
}

// The editor run through the button in the modal review, by keyboard: Tab to "Edit metadata",
// Space; the focus comes back to the list and Enter then starts the rip.
TEST_F(PreRipReview, EditMetadataByKeyboardReturnsTheFocusToTheList) {
    int runs = 0;
    ScopedEditor editor([&](wxWindow*) {
        ++runs;
        return static_cast<int>(wxID_OK);
    });
    PreRipReviewDialog review(parent.frame);
    wxWindow* after = nullptr;
    EXPECT_EQ(dialog_test::run_modal(&review,
                                     [&](wxDialog*) {
                                         // One Tab is enough, because the list has the focus at
                                         // the start and "Edit metadata" is the next stop.
                                         press(WXK_TAB);
                                         press(WXK_SPACE);
                                         // Waits for the editor to have run before the focus is
                                         // read.
                                         gui_test::wait_until([&] { return runs == 1; });
                                         after = dialog_test::focus_owner();
                                         press(WXK_RETURN);
                                     }),
              wxID_OK);
    // Still one run after Enter: the key went from the list to the default button and did not
    // press "Edit metadata" again.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(after, review.tracks);
}

TEST_F(PreRipReview, WithoutAnEditorTheButtonSaysSoAndChangesNothing) {
    // Collects the message boxes, so that the test can read their title and text. No ScopedEditor
    // is set here, which leaves the default runner in place.
    dialog_test::MessageBoxes boxes;
    PreRipReviewDialog review(parent.frame);
    const Rows before = rows_of(review.tracks);
    wxCommandEvent event;
    review._edit_metadata(event);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Not available");
    EXPECT_EQ(boxes.shown[0].message, "The metadata editor is not available in this version of Kerv yet.");
    EXPECT_EQ(rows_of(review.tracks), before);
}

TEST(DialogSize, TheWantedSizeIsKeptWithinTheScreensWorkArea) {
    struct Case {
        wxSize wanted, area, expected;
    };
    // Width and height are limited separately: 1300 x 520 in an area of 1024 x 768 becomes 1024 x
    // 520. An area of 0 x 0 sets no limit and leaves the wanted size as it is.
    for (const auto& c : std::vector<Case>{{{1050, 650}, {1280, 1024}, {1050, 650}},
                                           {{1300, 520}, {1024, 768}, {1024, 520}},
                                           {{1050, 430}, {1024, 740}, {1024, 430}},
                                           {{1050, 650}, {800, 600}, {800, 600}},
                                           {{1050, 650}, {0, 0}, {1050, 650}}})
        EXPECT_EQ(dialogs::clamp_to(c.wanted, c.area), c.expected);
}

// Holds where the work area is at least 1050 x 650, since a smaller one would cut the size down.
TEST_F(PreRipReview, KeepsItsSizesOnALargeScreen) {
    PreRipReviewDialog review(parent.frame);
    EXPECT_EQ(review.GetMinSize(), wxSize(850, 520));
    EXPECT_EQ(review.GetSize(), wxSize(1050, 650));
}

}  // namespace

namespace {

// On a narrow screen the columns share the list's width: each keeps room for its header, and
// the rest is shared in proportion to the wanted widths.
TEST(DialogSize, ColumnsNarrowedToTheListKeepTheirHeaders) {
    // wanted holds the columns' own widths, least the room their headers need, and available the
    // width of the list.
    struct Case {
        const char* what;
        std::vector<int> wanted, least;
        int available;
        std::vector<int> expected;
    };
    // In the second case the headers take 200 of 400. The columns want 50, 250 and 100 beyond
    // them, 400 in all, so the 200 left give each half of that: 75, 175, 150. In the last case the
    // first column wants 40, less than its header's 80, so it gets 40 and the other takes the
    // remaining 160.
    const std::vector<Case> cases = {
        {"they fit", {60, 300, 240}, {50, 50, 50}, 600, {60, 300, 240}},
        {"shared beyond the headers", {100, 300, 200}, {50, 50, 100}, 400, {75, 175, 150}},
        {"no room beyond the headers", {100, 300, 200}, {50, 50, 100}, 150, {50, 50, 100}},
        {"a header wider than its column", {40, 300}, {80, 50}, 200, {40, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto widths = dialogs::fitted_widths(c.wanted, c.least, c.available);
        EXPECT_EQ(widths, c.expected);
        long sum = 0;
        for (int w : widths) sum += w;
        // The headers alone need 200 there and 150 are available, so that case may overrun the
        // list. Comparing with a std::string compares the text and not the two pointers.
        if (c.what != std::string("no room beyond the headers")) {
            EXPECT_LE(sum, c.available);
        }
    }
}

}  // namespace
